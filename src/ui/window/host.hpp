#pragma once
// What the window's root asks of the native window around its page, and the options it starts
// with. The web-view shell implements the host; tests give their own or none. Both reach the root
// as root contexts, set before its first render.
//
// Interface thread only: the host is called from the root's render, effects and tasks.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dravik/task.hpp"
#include "ui/link/link_task.hpp"
#include "ui/panels/save_dialog.hpp"
#include "ui/window/file_dialogs.hpp"
#include "ui/window/update_flow.hpp"

namespace kv::ui::window {

class WindowHost {
  public:
    virtual ~WindowHost() = default;

    // Shows the window once its page carries the theme class and its style sheets, or at the
    // limit when the page never says so; true when the page said so.
    virtual dravik::Task<bool> reveal_when_styled() = 0;

    // While the page is being made again after its web content process died: the root then
    // renders nothing, and the whole tree once the new page is there.
    virtual bool page_recovering() const = 0;

    // The native menu: `handler` gets the id of each item picked. The id removes it again.
    virtual std::uint64_t add_menu_handler(std::function<void(const std::string& id)> handler) = 0;
    virtual void remove_menu_handler(std::uint64_t id) = 0;

    // Asked on every close request of the window; false keeps it open. An empty handler lets
    // every request through.
    virtual void set_close_handler(std::function<bool()> handler) = 0;

    // The window's own flows. Each has a default for hosts that have no such thing (tests).
    // The native file dialogs; none: every dialog counts as cancelled.
    virtual std::shared_ptr<OpenFileChooser> open_chooser() { return nullptr; }
    virtual std::shared_ptr<panels::SaveFileChooser> save_chooser() { return nullptr; }
    // Asks the window to close as its close button does: the close handler decides.
    virtual void request_close() {}
    // Ends the window's process with `code` once the log is flushed, without the destructors
    // (WebKit's threads still run). Returns only where the host does not end the process.
    virtual void exit_process(int code) = 0;
    virtual void open_logs_folder() = 0;
    // The colour the native view shows where its page paints nothing (0xRRGGBB), so that a page
    // made again after a crash comes up on the theme's ground.
    virtual void set_page_background(std::uint32_t) {}
};

struct Root;

// The root's start: its link's settings (tests point it at their engine), the process's
// arguments (program first) and the native window, when there is one.
struct AppOptions {
    link::LinkConfig link;
    std::vector<std::string> args;
    std::shared_ptr<WindowHost> host;
    // The update check and install; none: this build's against the release server.
    std::optional<UpdateClient> update;
    // Called on every render once the root's state is made (tests look at it here).
    std::function<void(const Root&)> on_render;
    // Asks whether the web remote answers and lists its page addresses (blocking); the local
    // remote's probe when empty.
    std::function<std::vector<std::string>()> remote_probe;
};

}  // namespace kv::ui::window
