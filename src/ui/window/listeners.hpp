#pragma once
// The root's page listeners: the stepper's Enter script and two instances of the page-wide key
// and pointer listeners, one read by the keyboard handling and one by the pane splitters. Each
// instance keeps its random key; at a new page generation (the shell made the page again after
// its web content died) both are evaluated again under the same keys with new readers, and so is
// the stepper script. Interface thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "dravik/document.hpp"
#include "dravik/task.hpp"
#include "ui/state/window_state.hpp"

namespace kv::ui::window {

// One message of the key and pointer script.
struct PageMessage {
    enum class Type : std::uint8_t { KeyDown, KeyUp, MouseUp, MouseMove, PointerCancel };
    Type type = Type::KeyDown;
    std::string code;  // key messages
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool meta = false;
    bool typing = false;
    int button = 0;  // mouseup
    double page_x = 0;
    double page_y = 0;
    std::optional<std::int64_t> pointer_id;  // pen and touch
    std::string pointer_type;
    bool operator==(const PageMessage&) const = default;
};

// None for anything that is not one of the script's messages.
std::optional<PageMessage> read_page_message(const dravik::Json& value);

// Where each instance's messages go, in order; the keyboard and splitter handling set them.
struct PageInput {
    state::Cell<std::function<void(const PageMessage&)>> keys;
    state::Cell<std::function<void(const PageMessage&)>> splitter;
};

// Reads one instance's channel until it fails, handing each message to the handler that `sink`
// holds at that moment.
dravik::Task<void> read_page_messages(dravik::Eval channel,
                                      state::Cell<std::function<void(const PageMessage&)>> sink);

// The two instances; each returns its key.
const std::string& use_key_listener(const PageInput& input);
const std::string& use_pane_resize_listener(const PageInput& input);

}  // namespace kv::ui::window
