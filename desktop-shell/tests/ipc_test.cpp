// Reading the page's IPC messages and naming their methods.
#include "desktop-shell/ipc.hpp"

#include <gtest/gtest.h>

namespace kv::shell {
namespace {

TEST(IpcMessageTest, ObjectAndArrayFormsAndWhatMakesAMessageInvalid) {
    struct Case {
        const char* text;
        std::optional<std::string> method;
        const char* params = "{}";
    };
    const Case cases[] = {
        {R"({"method":"initialize","params":{}})", "initialize"},
        {" \t\r\n{\"method\": \"initialize\", \"params\": {}} \n", "initialize"},
        {R"(["browser_open",{"href":"https://example.org"}])", "browser_open",
         R"({"href":"https://example.org"})"},
        {R"({"params":[1,{"a":1,"a":2}],"method":"js_error","extra":true})", "js_error",
         R"([1,{"a":2}])"},
        {R"({"method":"initialize","params":{}}x)", std::nullopt},
        {R"({"method":"initialize"})", std::nullopt},
        {R"({"method":"a","params":1,"method":"b"})", std::nullopt},
        {R"({"method":5,"params":{}})", std::nullopt},
        {R"(["initialize"])", std::nullopt},
        {R"({"preventDefault":false})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto message = parse_ipc_message(c.text);
        ASSERT_EQ(message.has_value(), c.method.has_value()) << c.text;
        if (!message) continue;
        EXPECT_EQ(message->method, *c.method) << c.text;
        EXPECT_EQ(message->params, Json::parse(c.params)) << c.text;
    }
}

TEST(IpcMessageTest, MethodsAreComparedWithTheirLetterCase) {
    EXPECT_EQ(classify_ipc_method("user_event"), IpcMethodKind::UserEvent);
    EXPECT_EQ(classify_ipc_method("query"), IpcMethodKind::Query);
    EXPECT_EQ(classify_ipc_method("browser_open"), IpcMethodKind::BrowserOpen);
    EXPECT_EQ(classify_ipc_method("initialize"), IpcMethodKind::Initialize);
    EXPECT_EQ(classify_ipc_method("User_Event"), IpcMethodKind::Other);
    EXPECT_EQ(classify_ipc_method("js_error"), IpcMethodKind::Other);
}

}  // namespace
}  // namespace kv::shell
