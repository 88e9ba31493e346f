#pragma once
// The shell's event handling: its shared state, its windows, and the one handler every event of
// the loop goes through (window events, the shell's own events, the start of the loop). The
// handler asks the window layer for windows and posts its own events through the proxy it is
// given; it runs on the main thread, one event at a time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop-shell/config.hpp"
#include "desktop-shell/desktop.hpp"
#include "desktop-shell/edit_queue.hpp"
#include "desktop-shell/edits.hpp"
#include "desktop-shell/events.hpp"
#include "desktop-shell/file_dialog.hpp"
#include "desktop-shell/handlers.hpp"
#include "desktop-shell/links.hpp"
#include "desktop-shell/protocol.hpp"
#include "desktop-shell/window.hpp"
#include "dravik/channels.hpp"
#include "dravik/runtime.hpp"

namespace kv::shell {

struct PendingWindow {
    std::unique_ptr<dravik::VirtualDom> dom;
    Config config;
    dravik::OneshotSender<std::shared_ptr<DesktopService>> reply;
};

// Shared by every window of the process; main thread only, apart from `post`.
struct ShellShared {
    // Posts an event to the loop from any thread; false once the loop is gone.
    std::function<bool(ShellEvent)> post;
    // Asks the loop to post `Poll` for the window at the deadline (none: no timer).
    std::function<void(WindowId, std::optional<dravik::TimePoint>)> schedule_poll;
    std::shared_ptr<EditSocket> edit_socket;
    WindowEventHandlers handlers;
    HotKeys hotkeys;
    std::vector<PendingWindow> pending_windows;
    BrowserOpener open_in_browser = open_with_xdg_open;
    // The native dialog of file inputs; none: their requests are not found (404).
    std::shared_ptr<FileChooser> file_chooser;
    // Where registered asset files are served from.
    std::filesystem::path assets_folder;
};

// One window with its web view and its interface.
struct WebviewInstance {
    WindowId id = 0;
    std::unique_ptr<dravik::VirtualDom> dom;
    std::unique_ptr<EditQueue> edits;
    std::shared_ptr<DesktopService> desktop;
    NativeParts native;
    // The window's poll requests are posted once until the poll runs.
    std::shared_ptr<std::atomic<bool>> poll_posted = std::make_shared<std::atomic<bool>>(false);
    std::function<void()> wake;  // posts Poll for this window, once until it runs
    // The visibility the window takes when its first page initialises.
    std::optional<bool> visible_on_initialize;
    // The page settings the scheme serves the index page with.
    IndexParams page;

    ~WebviewInstance();
};

enum class ControlFlow : std::uint8_t { Wait, Exit };

class ShellApp {
  public:
    ShellApp(std::shared_ptr<ShellShared> shared, WindowLayer& layer,
             std::unique_ptr<dravik::VirtualDom> dom, Config config);
    ~ShellApp();

    // The one handler of every event of the loop.
    void handle(const LoopEvent& event);
    // Called after every event handled (the loop layer ends the loop when asked to).
    std::function<void()> after_event;
    ControlFlow control_flow() const { return control_flow_; }
    int exit_code() const { return exit_code_; }

    WebviewInstance* find_webview(WindowId id);
    std::size_t window_count() const { return webviews_.size(); }
    const std::shared_ptr<ShellShared>& shared() const { return shared_; }

    // ---- The handlers (public for tests)
    void poll_vdom(WindowId id);
    void handle_initialize(WindowId id);
    void recover_webview(WindowId id);
    void handle_close_requested(WindowId id);
    void handle_close_window(WindowId id);
    void handle_new_window();
    void handle_menu_event(const std::string& id);
    void handle_tray_icon_event(const ev::TrayIconEvent& event);
    void open_in_browser(const Json& params);

  private:
    void handle_shell_event(const ShellEvent& event);
    void handle_window_event(const WindowEvent& event);
    void handle_ipc(WindowId id, const IpcMessage& message);
    WebviewInstance& make_window(std::unique_ptr<dravik::VirtualDom> dom, Config config,
                                 bool visible_on_initialize);
    void serve(WindowId id, const Request& request, Responder responder);
    bool allow_navigation(WindowId id, std::string_view address);
    void remove_webview(WindowId id);
    void exit_if_last();
    void reattach(WebviewInstance& w);

    std::shared_ptr<ShellShared> shared_;
    WindowLayer& layer_;
    std::map<WindowId, std::unique_ptr<WebviewInstance>> webviews_;
    std::unique_ptr<dravik::VirtualDom> pending_dom_;
    std::optional<Config> pending_config_;
    std::function<void(const LoopEvent&)> custom_event_handler_;
    ControlFlow control_flow_ = ControlFlow::Wait;
    int exit_code_ = 0;
    bool exit_on_last_window_close_ = true;
    bool show_windows_on_tray_click_ = true;
    bool all_on_top_ = false;
    bool devtools_shown_ = false;
    WindowId next_window_ = 1;
    // Navigation rules of the windows, taken out of their configurations.
    std::map<WindowId, std::function<bool(std::string_view)>> navigation_rules_;
};

}  // namespace kv::shell
