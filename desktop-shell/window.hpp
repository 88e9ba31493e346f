#pragma once
// What the shell asks of the window layer: a native window, the web view in it, and the making
// of both. The GTK layer implements these (gtk_window.hpp); tests use fakes. Main thread only.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop-shell/config.hpp"
#include "desktop-shell/events.hpp"
#include "desktop-shell/native_files.hpp"
#include "util/result.hpp"

namespace kv::shell {

class NativeWindow {
  public:
    virtual ~NativeWindow() = default;
    virtual std::string title() const = 0;
    virtual void set_title(const std::string& title) = 0;
    virtual bool visible() const = 0;
    virtual void set_visible(bool visible) = 0;
    // Visible, and brought to the front.
    virtual void present() = 0;
    virtual void set_always_on_top(bool on_top) = 0;
};

class PageView {
  public:
    virtual ~PageView() = default;
    // The shell's own load of the start address, which the navigation rule always lets through.
    virtual kv::Status<> load_start_page() = 0;
    // Runs `body` as the body of an async function in the page. `done` gets what it returned, as
    // JSON, or the page's error text; it is called later on the main thread, never from inside
    // this call, and never once the view is gone.
    virtual void run_script(std::string body, std::function<void(kv::Result<Json>)> done) = 0;
    virtual void open_devtools() = 0;
    // What the view shows where the page paints nothing, as while a new page loads.
    virtual void set_background(Rgba) {}
};

// What the window layer tells the shell about one window, on the main thread.
struct WindowCallbacks {
    // A request to the "dravik" scheme.
    std::function<void(const Request&, Responder)> serve;
    // A text the page posted through window.ipc.
    std::function<void(std::string text)> ipc;
    // The page's web content process died.
    std::function<void()> crashed;
    // A native window event (close request, resize, focus; destroyed only when the window layer
    // destroyed the window itself).
    std::function<void(WindowEvent event)> window_event;
    // A navigation of the page that is not the shell's own load: true lets it happen.
    std::function<bool(std::string_view address)> navigation;
    // A request for a new window: always refused; the address, if the page gave one.
    std::function<void(std::string_view address)> new_window;
    // A drag of files from outside the window (none: such drags stay the web view's).
    std::function<void(NativeDragEvent event)> native_drag;
};

struct NativeParts {
    std::unique_ptr<NativeWindow> window;
    std::unique_ptr<PageView> view;
};

class WindowLayer {
  public:
    virtual ~WindowLayer() = default;
    // Makes the window with `attributes` (hidden when they say so) and its web view as the
    // configuration says, and starts the page's load. Failures are fatal.
    virtual NativeParts create(WindowId id, const Config& config,
                               const WindowAttributes& attributes, WindowCallbacks callbacks) = 0;
};

}  // namespace kv::shell
