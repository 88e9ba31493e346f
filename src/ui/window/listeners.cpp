/*
 * Turns the messages of the page's key and pointer script into PageMessage values and passes them
 * on. The two listener functions hand shared-ui a reader that runs read_page_messages on its
 * channel, with the sink taken from PageInput. The loop waits for a value, decodes it and calls
 * the handler in the sink, so the handler runs inside the reading coroutine and holds up the next
 * message until it returns.
 */
#include "ui/window/listeners.hpp"

#include <utility>

#include "dravik/runtime.hpp"
#include "shared-ui/window_listeners.hpp"

namespace kv::ui::window {

namespace {

// A member that is missing or of another type reads as false; number and text fall back to 0 and
// an empty string in the same way.
bool flag(const dravik::Json& v, const char* name) {
    auto it = v.find(name);
    return it != v.end() && it->is_boolean() && it->get<bool>();
}

double number(const dravik::Json& v, const char* name) {
    auto it = v.find(name);
    return it != v.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string text(const dravik::Json& v, const char* name) {
    auto it = v.find(name);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<PageMessage> read_page_message(const dravik::Json& value) {
    if (!value.is_object()) return std::nullopt;
    const std::string type = text(value, "type");
    PageMessage m;
    if (type == "keydown") {
        m.type = PageMessage::Type::KeyDown;
    } else if (type == "keyup") {
        m.type = PageMessage::Type::KeyUp;
    } else if (type == "mouseup") {
        m.type = PageMessage::Type::MouseUp;
    } else if (type == "mousemove") {
        m.type = PageMessage::Type::MouseMove;
    } else if (type == "pointercancel") {
        m.type = PageMessage::Type::PointerCancel;
    } else {
        return std::nullopt;
    }
    m.code = text(value, "code");
    m.ctrl = flag(value, "ctrl");
    m.shift = flag(value, "shift");
    m.alt = flag(value, "alt");
    m.meta = flag(value, "meta");
    m.typing = flag(value, "typing");
    m.button = static_cast<int>(number(value, "button"));
    m.page_x = number(value, "pageX");
    m.page_y = number(value, "pageY");
    // Left empty when absent, unlike the numbers above, so that an id of 0 stays distinct from no
    // id.
    if (auto it = value.find("pointerId"); it != value.end() && it->is_number())
        m.pointer_id = it->get<std::int64_t>();
    m.pointer_type = text(value, "pointerType");
    return m;
}

dravik::Task<void> read_page_messages(dravik::Eval channel,
                                      state::Cell<std::function<void(const PageMessage&)>> sink) {
    for (;;) {
        auto value = co_await channel.recv();
        if (!value) co_return;
        const auto message = read_page_message(*value);
        // An unknown message or an empty sink drops that message and the loop goes on; an empty
        // receive is what ends it.
        if (message && sink.get()) sink.get()(*message);
    }
}

const std::string& use_key_listener(const PageInput& input) {
    return shared_ui::use_window_listeners(
        [sink = input.keys](dravik::Eval channel) { return read_page_messages(channel, sink); });
}

const std::string& use_pane_resize_listener(const PageInput& input) {
    return shared_ui::use_window_listeners([sink = input.splitter](dravik::Eval channel) {
        return read_page_messages(channel, sink);
    });
}

}  // namespace kv::ui::window
