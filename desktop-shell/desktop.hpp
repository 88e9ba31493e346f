#pragma once
// The per-window service the interface reaches its window and page through, provided to the
// root component as a context (`std::shared_ptr<DesktopService>`), and the document that runs
// components' scripts in the page. Main thread only; the service outlives its window harmlessly
// (what needs the window then does nothing).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop-shell/config.hpp"
#include "desktop-shell/events.hpp"
#include "desktop-shell/native_files.hpp"
#include "desktop-shell/query.hpp"
#include "dravik/document.hpp"
#include "util/result.hpp"

namespace kv::shell {

struct ShellShared;
struct WebviewInstance;
class NativeWindow;

class DesktopService {
  public:
    DesktopService(std::shared_ptr<ShellShared> shared, WindowId window,
                   CloseBehaviour close_behaviour);

    WindowId window_id() const { return window_; }
    const std::shared_ptr<ShellShared>& shared() const { return shared_; }

    // ---- The window
    std::string title() const;
    bool visible() const;
    void set_visible(bool visible);
    // Shows the window and brings it to the front.
    void focus();
    // Asks to close the window as its close button does (the close handler is asked).
    void request_close();
    // Closes the window without asking anyone.
    void close();
    // Asked before a close request is honoured; false keeps the window.
    void set_close_request_handler(std::function<bool()> handler);
    // The native window, none once it is gone: the parent of the window's own dialogs.
    NativeWindow* native_window() const;
    // The web view's own background, shown before a page paints (after a crash, too).
    void set_page_background(Rgba colour);
    CloseBehaviour close_behaviour = CloseBehaviour::Close;

    // ---- The page
    // Counts the page loads after crashes of the web content process.
    std::uint32_t page_generation() const { return page_generation_; }
    bool uses_page_generation() const { return uses_page_generation_; }
    // Set from a crash of the page until the new page is attached.
    std::optional<std::chrono::steady_clock::time_point> recovering_since() const {
        return recovering_since_;
    }
    // Runs a script body in the page once the edit batches sent before it are applied, so it
    // finds the elements they made. `done` gets its value or the page's error text; a script
    // whose page goes away first fails.
    void run_script(std::string body, std::function<void(kv::Result<Json>)> done = {});

    // The window's queries: page scripts that talk with the interface while they run.
    const std::shared_ptr<QueryRegistry>& queries() const { return queries_; }

    // ---- Native files: the window's drag state and the paths its user granted.
    NativeFileState native_files;
    // Paths chosen in the window's dialogs: their form values may be opened as files.
    void grant_paths(const std::vector<std::filesystem::path>& paths) {
        native_files.granted.insert(paths.begin(), paths.end());
    }

    // ---- Named asset handlers: requests "/<name>/…" of the scheme go to the handler.
    // Registering a name again replaces the handler; the id removes it.
    std::uint64_t register_asset_handler(std::string name, ProtocolHandler handler);
    void remove_asset_handler(std::uint64_t id);
    const ProtocolHandler* asset_handler(std::string_view name) const;

  private:
    friend class ShellApp;
    friend struct WebviewInstance;
    friend class ShellDocument;
    friend std::uint32_t use_page_generation();
    std::shared_ptr<ShellShared> shared_;
    WindowId window_;
    WebviewInstance* instance_ = nullptr;  // none once the window is gone
    std::function<bool()> close_request_handler_;
    struct NamedHandler {
        std::string name;
        ProtocolHandler handler;
    };
    std::map<std::uint64_t, NamedHandler> asset_handlers_;
    std::uint64_t next_asset_handler_ = 1;
    std::shared_ptr<QueryRegistry> queries_ = std::make_shared<QueryRegistry>();
    std::uint32_t page_generation_ = 0;
    bool uses_page_generation_ = false;
    std::optional<std::chrono::steady_clock::time_point> recovering_since_;
};

// The hook the root component calls: the page generation, which rises each time a crashed page
// is attached again; the root renders again then and re-runs the scripts it keeps in the page.
std::uint32_t use_page_generation();

// The window's service, from the component's context; none outside a shell window.
std::shared_ptr<DesktopService> desktop_service();

// The framework's document for a shell window: each evaluation is a query, run in order with the
// edits, that talks with the component through `dravik.send` and `dravik.recv`.
class ShellDocument final : public dravik::Document {
  public:
    explicit ShellDocument(std::weak_ptr<DesktopService> service) : service_(std::move(service)) {}
    dravik::Eval evaluate(std::string script) override;
    void set_title(std::string title) override;

  private:
    std::weak_ptr<DesktopService> service_;
};

}  // namespace kv::shell
