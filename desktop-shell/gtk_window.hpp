#pragma once
// The window layer on GTK 3 and WebKitGTK 4.1: a GtkWindow with an optional menu bar and the
// web view filling the rest, the "dravik" scheme on the web view's own context, the "ipc"
// message handler behind window.ipc.postMessage, the navigation rule and the crash report.
// Main thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "desktop-shell/window.hpp"

namespace kv::shell {

class GtkNativeWindow final : public NativeWindow {
  public:
    explicit GtkNativeWindow(GtkWidget* window) : window_(window) {}
    ~GtkNativeWindow() override;
    std::string title() const override;
    void set_title(const std::string& title) override;
    bool visible() const override;
    void set_visible(bool visible) override;
    void present() override;
    void set_always_on_top(bool on_top) override;
    GtkWindow* gtk() const { return GTK_WINDOW(window_); }
    // Called as the shell lets the window go, before it is destroyed: its handlers fall quiet.
    std::function<void()> released;

  private:
    GtkWidget* window_;
};

class GtkPageView final : public PageView {
  public:
    explicit GtkPageView(WebKitWebView* view);
    ~GtkPageView() override;
    kv::Status<> load_start_page() override;
    void run_script(std::string body, std::function<void(kv::Result<Json>)> done) override;
    void open_devtools() override;
    void set_background(Rgba colour) override;
    WebKitWebView* webkit() const { return view_; }
    // The shell's own load of the start address is under way: the next navigation to it passes.
    bool own_load_pending = false;
    std::function<void()> released;

  private:
    WebKitWebView* view_;
    GCancellable* cancellable_;
};

// The built-in window icon: 460 × 460 RGBA.
WindowIcon builtin_icon();

// The folder of the web view's user data: `data_dir`, else the executable's stem under
// $XDG_DATA_HOME (else ~/.local/share); none when neither can be formed.
std::optional<std::filesystem::path> web_data_folder(const Config& config);

class GtkWindowLayer final : public WindowLayer {
  public:
    // `post` carries menu activations to the loop.
    explicit GtkWindowLayer(std::function<bool(ShellEvent)> post) : post_(std::move(post)) {}
    NativeParts create(WindowId id, const Config& config, const WindowAttributes& attributes,
                       WindowCallbacks callbacks) override;

  private:
    std::function<bool(ShellEvent)> post_;
};

}  // namespace kv::shell
