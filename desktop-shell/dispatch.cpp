#include "desktop-shell/dispatch.hpp"

#include <fmt/format.h>

#include "desktop-shell/element.hpp"
#include "log/log.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace kv::shell {

namespace {

thread_local bool dispatch_active = false;

spdlog::logger& webview_log() {
    static spdlog::logger& logger = log::log_target("dravik_desktop::webview");
    return logger;
}

std::string_view header(const Request& request, std::string_view name) {
    for (const auto& [key, value] : request.headers) {
        if (key.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; same && i < key.size(); ++i)
            same = std::tolower(static_cast<unsigned char>(key[i])) == name[i];
        if (same) return value;
    }
    return {};
}

bool has_header(const Request& request, std::string_view name) {
    for (const auto& [key, value] : request.headers) {
        if (key.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; same && i < key.size(); ++i)
            same = std::tolower(static_cast<unsigned char>(key[i])) == name[i];
        if (same) return true;
    }
    return false;
}

kv::Result<PageEvent> read_sync_event(const Request& request) {
    if (!has_header(request, "dravik-data"))
        return kv::Err{std::string("dravik-data header not set")};
    const std::string_view value = header(request, "dravik-data");
    if (!utf8::valid(value))
        return kv::Err{std::string("dravik-data header is not a valid (utf-8) string")};
    auto bytes = base64::decode(value);
    if (!bytes) return kv::Err{std::string("dravik-data header is not a base64 string")};
    auto json = parse_strict_json(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!json) return kv::Err{json.error()};
    return read_page_event(*json);
}

void answer(Responder& responder, bool prevent_default) {
    Response response;
    const std::string body =
        prevent_default ? R"({"preventDefault":true})" : R"({"preventDefault":false})";
    response.body.assign(body.begin(), body.end());
    responder.respond(std::move(response));
}

}  // namespace

bool event_dispatch_active() {
    return dispatch_active;
}

std::optional<std::filesystem::path> native_path_for(
    const std::vector<std::filesystem::path>& native, std::string_view page_path) {
    const std::filesystem::path wanted(page_path);
    if (wanted.empty()) return std::nullopt;
    for (const auto& path : native) {
        // Component by component from the end.
        auto p = path.end();
        auto w = wanted.end();
        bool ends = true;
        while (w != wanted.begin()) {
            --w;
            if (p == path.begin() || *--p != *w) {
                ends = false;
                break;
            }
        }
        if (ends) return path;
    }
    return std::nullopt;
}

bool dispatch_user_event(WebviewInstance& window, PageEvent event) {
    std::shared_ptr<DesktopService> service = window.desktop;
    if (!service) {
        webview_log().error(
            "Tried to handle event before setting the desktop context on the event handler");
        return false;
    }
    if (auto* drag = std::get_if<dravik::DragData>(&event.data)) {
        drag->native_paths = service->native_drag_paths;
        for (auto& file : drag->data_transfer.files)
            if (auto native = native_path_for(drag->native_paths, file.path))
                file.path = native->string();
    } else if (std::holds_alternative<dravik::MountedData>(event.data)) {
        event.data = dravik::MountedData{
            std::make_shared<ElementHandle>(event.element, std::weak_ptr(service))};
    }
    // Form files keep no handle: the shell opens only files the user chose in its own dialogs
    // or dropped on the window, which the page's form cannot prove.
    dravik::Event dom_event(std::move(event.data), event.bubbles);
    const bool was_active = dispatch_active;
    dispatch_active = true;
    window.dom->handle_event(event.name, event.element, dom_event);
    dispatch_active = was_active;
    return dom_event.default_prevented();
}

std::string request_for_log(const Request& request) {
    std::string headers;
    for (const auto& [key, value] : request.headers)
        headers += fmt::format("\n        {:?}: <{} bytes>,", key, value.size());
    return fmt::format(
        "Request {{\n    method: {},\n    uri: {},\n    headers: {{{}\n    }},\n    "
        "body: <{} bytes>,\n}}",
        request.method, log::escape_control(request.uri), headers, request.body.size());
}

void handle_sync_event_request(WebviewInstance& window, const Request& request,
                               Responder responder) {
    auto event = read_sync_event(request);
    if (!event) {
        webview_log().error("Error parsing user_event: {:?}. \n Contents: Ok(\"\"), \nraw: {}",
                            event.error(), request_for_log(request));
        answer(responder, false);
        return;
    }
    answer(responder, dispatch_user_event(window, std::move(*event)));
}

void handle_user_event_message(WebviewInstance& window, const IpcMessage& message,
                               std::string_view log_target) {
    auto event = read_page_event(message.params);
    if (!event) {
        log::log_target(std::string(log_target))
            .error("Failed to parse async user_event: {}", event.error());
        return;
    }
    (void)dispatch_user_event(window, std::move(*event));
}

}  // namespace kv::shell
