#pragma once
// The shell's launch configuration: the one window it opens, the web view in it and the index
// page it serves. Made with its defaults by the constructor, adjusted by the window process's
// main, and consumed by the launch when the first window is made. A plain value; one thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "desktop-shell/events.hpp"

namespace kv::shell {

struct Size {
    int width = 0;  // logical pixels
    int height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

// An RGBA image, 4 bytes a pixel, rows top to bottom.
struct WindowIcon {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

struct WindowAttributes {
    std::string title = "dravik | \u26FA";
    std::string class_name = "Window Class";
    std::optional<Size> inner_size;  // none: 800 × 600
    std::optional<Size> min_inner_size;
    // Set: on a monitor whose work area is smaller than these sizes, the first size fits the
    // work area and the minimum shrinks to it, never below this floor.
    std::optional<Size> min_inner_floor;
    bool visible = true;
    bool decorations = true;
    bool resizable = true;
    bool transparent = false;
    bool always_on_top = false;
    std::optional<WindowIcon> icon;  // none: the built-in icon
};

// A menu bar the program builds; activating an item posts its id as a menu event.
struct MenuItem {
    enum class Kind : std::uint8_t { Item, Separator };
    Kind kind = Kind::Item;
    std::string id;
    std::string text;
    std::string accelerator;  // GTK accelerator text ("<Control>s"), empty for none
    bool enabled = true;
};
struct Submenu {
    std::string title;
    std::vector<MenuItem> items;
};
struct MenuBar {
    std::vector<Submenu> submenus;
};

// The shell's own "Window" and "Edit" menus, a given bar, or none.
struct DefaultMenu {};
struct NoMenu {};
using MenuChoice = std::variant<DefaultMenu, MenuBar, NoMenu>;

enum class CloseBehaviour : std::uint8_t { Close, Hide };

// ---- Requests of a page to the shell's schemes

using Header = std::pair<std::string, std::string>;

struct Request {
    std::string method;
    std::string uri;
    std::string path;  // without the query; "/" when empty
    std::vector<Header> headers;
    std::vector<std::uint8_t> body;
};

struct Response {
    unsigned status = 200;
    std::vector<Header> headers;
    std::vector<std::uint8_t> body;
    static Response text(unsigned status, std::string_view body);
};

// The answer to one request, given once, now or later, on the main thread. One that is dropped
// unanswered answers 500, so no request is left pending for ever.
class Responder {
  public:
    using Sink = std::function<void(Response)>;
    Responder() = default;
    explicit Responder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&&) noexcept = default;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    void respond(Response response);
    bool answered() const { return !state_ || !state_->sink; }

  private:
    struct State {
        explicit State(Sink s) : sink(std::move(s)) {}
        ~State();
        Sink sink;
    };
    std::shared_ptr<State> state_;
};

using ProtocolHandler = std::function<void(const Request&, Responder)>;

struct Protocol {
    std::string scheme;
    ProtocolHandler handler;
};

class NativeWindow;

class Config {
  public:
    // The defaults; DRAVIK_ALWAYS_ON_TOP is read and its value discarded.
    Config();

    const WindowAttributes& window() const { return window_; }
    // Attributes without decorations turn a menu that is still the default into none.
    Config& set_window(WindowAttributes attributes);
    const MenuChoice& menu() const { return menu_; }
    // Taken only while the held attributes have decorations; otherwise dropped.
    Config& set_menu(MenuChoice menu);

    std::optional<std::string> custom_head;
    std::optional<std::string> custom_index;
    std::string root_id = "main";
    std::optional<std::filesystem::path> data_dir;
    bool disable_context_menu = true;
    bool disable_drag_drop_handler = false;
    std::optional<Rgba> background_color;
    std::vector<Protocol> protocols;
    std::vector<Protocol> asynchronous_protocols;
    // Given every event of the loop before the shell's own handling.
    std::function<void(const LoopEvent&)> custom_event_handler;
    bool exit_on_last_window_close = true;
    bool show_windows_on_tray_click = true;
    CloseBehaviour close_behaviour = CloseBehaviour::Close;
    // Asked for a page navigation the shell would refuse; true lets it happen.
    std::function<bool(std::string_view address)> navigation_rule;
    // Called with the new window before its web view is made.
    std::function<void(NativeWindow&)> on_window_created;
    // Kept for callers that set them; WebKitGTK has no use for either.
    std::optional<std::string> browser_arguments;
    bool child_webview = false;

  private:
    WindowAttributes window_;
    MenuChoice menu_ = DefaultMenu{};
};

}  // namespace kv::shell
