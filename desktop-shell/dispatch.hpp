#pragma once
// Page events into the interface: the synchronous road (a blocking request of the page to
// "__events", answered with whether a listener prevented the default action) and the IPC road
// ("user_event" messages of the events that fire every frame). Both end in
// `dispatch_user_event`, which puts the desktop's knowledge into the data (dragged files' full
// paths, handles of mounted elements) and has the virtual DOM run the listeners. Main thread.
#include <filesystem>
#include <string>
#include <vector>

#include "desktop-shell/app.hpp"
#include "desktop-shell/page_event.hpp"

namespace kv::shell {

// True on this thread while a dispatch runs: a "user_event" arriving from inside a listener is
// not dispatched inside it.
bool event_dispatch_active();

// Runs the listeners of the event; true when one prevented the default action.
bool dispatch_user_event(WebviewInstance& window, PageEvent event);

// The page's blocking request with the event in its "dravik-data" header; always answered, 200
// with {"preventDefault":…}. An event that does not read is logged and answered false.
void handle_sync_event_request(WebviewInstance& window, const Request& request,
                               Responder responder);

// A "user_event" message: read and dispatched, or logged (under `log_target`) when it does not
// read. The caller has checked that no dispatch runs.
void handle_user_event_message(WebviewInstance& window, const IpcMessage& message,
                               std::string_view log_target);

// The first of `native` that ends with `page_path`, compared component by component from the
// end (so a bare name matches a path whose last component it is); none when no path does.
std::optional<std::filesystem::path> native_path_for(
    const std::vector<std::filesystem::path>& native, std::string_view page_path);

// The request as a log line shows it: method, address, header names and sizes, body size. The
// event header holds what the user typed, so no header value is shown.
std::string request_for_log(const Request& request);

}  // namespace kv::shell
