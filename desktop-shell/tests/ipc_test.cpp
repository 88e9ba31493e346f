// Reading the page's IPC messages and naming their methods.
#include "desktop-shell/ipc.hpp"

#include <gtest/gtest.h>

namespace kv::shell {
namespace {

TEST(IpcMessageTest, ObjectAndArrayFormsAndWhatMakesAMessageInvalid) {
    struct Case {
        const char* text;
        std::optional<std::string> method;
        const char* params = "{}";  // or, for an invalid message, the start of its error
    };
    const Case cases[] = {
        {R"({"method":"initialize","params":{}})", "initialize"},
        {" \t\r\n{\"method\": \"initialize\", \"params\": {}} \n", "initialize"},
        {R"(["browser_open",{"href":"https://example.org"}])", "browser_open",
         R"({"href":"https://example.org"})"},
        {R"({"params":[1,{"a":1}],"method":"js_error","extra":true})", "js_error",
         R"([1,{"a":1}])"},
        {R"({"params":[1,{"a":1,"a":2}],"method":"js_error"})", std::nullopt,
         "duplicate field `a`"},
        {R"({"method":"a","params":1,"method":"b"})", std::nullopt, "duplicate field `method`"},
        {R"({"method":"initialize","params":{}}x)", std::nullopt, "[json.exception.parse_error"},
        {R"({"method":"initialize"})", std::nullopt, "missing field `params`"},
        {R"({"method":5,"params":{}})", std::nullopt, "`method` is not a string"},
        {R"(["initialize"])", std::nullopt, "not an IPC message"},
        {R"({"preventDefault":false})", std::nullopt, "missing field `method`"},
        {"not json", std::nullopt, "[json.exception.parse_error"},
    };
    for (const auto& c : cases) {
        const auto message = parse_ipc_message(c.text);
        ASSERT_EQ(message.ok(), c.method.has_value()) << c.text;
        if (!message) {
            EXPECT_TRUE(message.error().starts_with(c.params)) << message.error();
            continue;
        }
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
