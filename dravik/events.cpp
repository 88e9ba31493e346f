#include "dravik/events.hpp"

#include <array>
#include <unordered_map>

namespace dravik {

namespace {
struct KindNames {
    EventKind kind;
    std::initializer_list<std::string_view> names;
};

const std::unordered_map<std::string_view, EventKind>& kind_table() {
    static const auto table = [] {
        const KindNames groups[] = {
            {EventKind::Cancel, {"cancel"}},
            {EventKind::Mouse,
             {"click", "contextmenu", "dblclick", "doubleclick", "mousedown", "mouseenter",
              "mouseleave", "mousemove", "mouseout", "mouseover", "mouseup"}},
            {EventKind::Clipboard, {"copy", "cut", "paste"}},
            {EventKind::Composition, {"compositionend", "compositionstart", "compositionupdate"}},
            {EventKind::Keyboard, {"keydown", "keypress", "keyup"}},
            {EventKind::Focus, {"blur", "focus", "focusin", "focusout"}},
            {EventKind::Form, {"change", "input", "invalid", "reset", "submit"}},
            {EventKind::Drag,
             {"drag", "dragend", "dragenter", "dragexit", "dragleave", "dragover", "dragstart",
              "drop"}},
            {EventKind::Pointer,
             {"auxclick", "gotpointercapture", "lostpointercapture", "pointercancel", "pointerdown",
              "pointerenter", "pointerleave", "pointerlockchange", "pointerlockerror",
              "pointermove", "pointerout", "pointerover", "pointerup"}},
            {EventKind::Selection, {"select", "selectionchange", "selectstart"}},
            {EventKind::Touch, {"touchcancel", "touchend", "touchmove", "touchstart"}},
            {EventKind::Resize, {"resize"}},
            {EventKind::Scroll, {"scroll", "scrollend"}},
            {EventKind::Visible, {"visible"}},
            {EventKind::Wheel, {"wheel"}},
            {EventKind::Media,
             {"abort",          "canplay",  "canplaythrough", "durationchange", "emptied",
              "encrypted",      "ended",    "interruptbegin", "interruptend",   "loadeddata",
              "loadedmetadata", "loadend",  "loadstart",      "pause",          "play",
              "playing",        "progress", "ratechange",     "seeked",         "seeking",
              "stalled",        "suspend",  "timeout",        "timeupdate",     "volumechange",
              "waiting"}},
            {EventKind::Animation, {"animationend", "animationiteration", "animationstart"}},
            {EventKind::Transition, {"transitionend"}},
            {EventKind::Toggle, {"beforetoggle", "toggle"}},
            {EventKind::Image, {"error", "load"}},
            {EventKind::Mounted, {"mounted"}},
        };
        std::unordered_map<std::string_view, EventKind> t;
        for (const auto& g : groups)
            for (auto n : g.names)
                t.emplace(n, g.kind);
        return t;
    }();
    return table;
}
}  // namespace

std::optional<EventKind> event_kind(std::string_view name) {
    const auto& t = kind_table();
    auto it = t.find(name);
    if (it == t.end()) return std::nullopt;
    return it->second;
}

std::string_view kind_name(EventKind kind) {
    static constexpr std::array<std::string_view, 21> names = {
        "Animation", "Cancel",    "Clipboard", "Composition", "Drag",       "Focus",   "Form",
        "Image",     "Keyboard",  "Media",     "Mounted",     "Mouse",      "Pointer", "Resize",
        "Scroll",    "Selection", "Toggle",    "Touch",       "Transition", "Visible", "Wheel"};
    return names[static_cast<std::size_t>(kind)];
}

std::vector<std::shared_ptr<NativeFile>> DragData::files() const {
    std::vector<std::shared_ptr<NativeFile>> out;
    if (!open_file) return out;
    for (const auto& p : native_paths)
        out.push_back(open_file(p));
    return out;
}

std::vector<std::shared_ptr<NativeFile>> FormData::files() const {
    std::vector<std::shared_ptr<NativeFile>> out;
    for (const auto& v : entries)
        if (const auto* f = std::get_if<FormFile>(&v.value); f && f->file) out.push_back(f->file);
    return out;
}

Event::Event(EventPayload data, bool bubbles)
    : payload_(std::make_shared<const EventPayload>(std::move(data))),
      flags_(std::make_shared<Flags>(Flags{bubbles, false})) {}

void Event::wrong_kind(const std::type_info& asked) const {
    fail("a listener asked for " + type_name_of(asked) + " of a " + std::string(kind_name(kind())) +
         " event; listen to a name of that kind");
}

}  // namespace dravik
