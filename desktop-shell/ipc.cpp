#include "desktop-shell/ipc.hpp"

namespace kv::shell {

std::optional<IpcMessage> parse_ipc_message(std::string_view text) {
    // Doubled keys of the message object make it invalid; nested objects are the params' own.
    bool doubled = false;
    std::vector<std::string> top_keys;
    auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::key && depth == 1) {
            const auto& key = parsed.get_ref<const std::string&>();
            for (const auto& k : top_keys)
                doubled = doubled || k == key;
            top_keys.push_back(key);
        }
        return true;
    };
    Json value = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    if (value.is_discarded() || doubled) return std::nullopt;
    IpcMessage message;
    if (value.is_object()) {
        auto method = value.find("method");
        auto params = value.find("params");
        if (method == value.end() || params == value.end() || !method->is_string())
            return std::nullopt;
        message.method = method->get<std::string>();
        message.params = std::move(*params);
    } else if (value.is_array() && value.size() == 2 && value[0].is_string()) {
        message.method = value[0].get<std::string>();
        message.params = std::move(value[1]);
    } else {
        return std::nullopt;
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
