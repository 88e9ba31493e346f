#include "desktop-shell/dispatch.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "desktop-shell/element.hpp"
#include "desktop-shell/native_files.hpp"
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
        drag->native_paths = service->native_files.native_drag_paths;
        drag->open_file = [](const std::filesystem::path& p) {
            return std::make_shared<PathFile>(p);
        };
        // Each dragged path serves one of the page's files: two files of one name do not both
        // take the first path.
        std::vector<std::filesystem::path> unused = drag->native_paths;
        for (auto& file : drag->data_transfer.files)
            if (auto native = native_path_for(unused, file.path)) {
                file.path = native->string();
                unused.erase(std::find(unused.begin(), unused.end(), *native));
            }
    } else if (std::holds_alternative<dravik::MountedData>(event.data)) {
        event.data = dravik::MountedData{
            std::make_shared<ElementHandle>(event.element, std::weak_ptr(service))};
    } else if (auto* form = std::get_if<dravik::FormData>(&event.data)) {
        // A form value names a path; only one the user chose in this window's dialogs or
        // dropped on it becomes a file to open, or the page could read any file it names.
        for (auto& entry : form->entries) {
            auto* file = std::get_if<dravik::FormFile>(&entry.value);
            auto* named = file ? dynamic_cast<PageNamedFile*>(file->file.get()) : nullptr;
            if (!named) continue;
            const std::filesystem::path path(named->page_path());
            if (service->native_files.granted.contains(path)) {
                file->file = std::make_shared<PathFile>(path);
            } else {
                webview_log().warn("a form value names a file the user did not choose: {}",
                                   log::escape_control(named->page_path()));
                file->file = nullptr;
            }
        }
    }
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
