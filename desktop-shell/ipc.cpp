#include "desktop-shell/ipc.hpp"

#include "desktop-shell/page_event.hpp"

namespace kv::shell {

kv::Result<IpcMessage> parse_ipc_message(std::string_view text) {
    // A doubled key anywhere, the params' own included, is an error: the reader would keep one
    // of the values without saying which.
    auto value = parse_strict_json(text);
    if (!value) return kv::Err{value.error()};
    IpcMessage message;
    if (value->is_object()) {
        auto method = value->find("method");
        auto params = value->find("params");
        if (method == value->end()) return kv::Err{std::string("missing field `method`")};
        if (params == value->end()) return kv::Err{std::string("missing field `params`")};
        if (!method->is_string()) return kv::Err{std::string("`method` is not a string")};
        message.method = method->get<std::string>();
        message.params = std::move(*params);
    } else if (value->is_array() && value->size() == 2 && (*value)[0].is_string()) {
        message.method = (*value)[0].get<std::string>();
        message.params = std::move((*value)[1]);
    } else {
        return kv::Err{std::string("not an IPC message")};
    }
    return message;
}

IpcMethodKind classify_ipc_method(std::string_view method) {
    if (method == "user_event") return IpcMethodKind::UserEvent;
    if (method == "query") return IpcMethodKind::Query;
    if (method == "browser_open") return IpcMethodKind::BrowserOpen;
    if (method == "initialize") return IpcMethodKind::Initialize;
    return IpcMethodKind::Other;
}

}  // namespace kv::shell
