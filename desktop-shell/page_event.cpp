#include "desktop-shell/page_event.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace kv::shell {

namespace {

using namespace dravik;

// What a value is, in the reader's complaints.
std::string found(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.dump());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", v.dump());
        case Json::value_t::string:
            return "string " + v.dump();
        case Json::value_t::array:
            return "sequence";
        default:
            return "map";
    }
}

// A whole number that is not negative, however the value holds it.
std::optional<std::uint64_t> unsigned_value(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

std::string invalid(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found(v), expected);
}

// Reads the members of one object; the first complaint stays.
class Fields {
  public:
    Fields(const Json& value, std::string_view record, std::string& error)
        : value_(value), error_(error) {
        if (error_.empty() && !value.is_object())
            error_ = invalid(value, fmt::format("struct {}", record));
    }

    bool ok() const { return error_.empty(); }

    // The member, or none: then a required one is a complaint.
    const Json* member(const char* name, bool required = true) {
        if (!ok()) return nullptr;
        auto it = value_.find(name);
        if (it == value_.end()) {
            if (required) error_ = fmt::format("missing field `{}`", name);
            return nullptr;
        }
        return &*it;
    }

    void get(const char* name, double& out) {
        if (const Json* v = member(name)) {
            if (v->is_number())
                out = v->get<double>();
            else
                error_ = invalid(*v, "f64");
        }
    }
    void get(const char* name, std::int64_t& out) {
        if (const Json* v = member(name)) {
            if (v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX)
                error_ = fmt::format("invalid value: integer `{}`, expected i64", v->dump());
            else if (v->is_number_integer())
                out = v->get<std::int64_t>();
            else
                error_ = invalid(*v, "i64");
        }
    }
    void get(const char* name, std::uint64_t& out) {
        if (const Json* v = member(name)) {
            if (auto u = unsigned_value(*v))
                out = *u;
            else if (v->is_number_integer())
                error_ = fmt::format("invalid value: integer `{}`, expected u64", v->dump());
            else
                error_ = invalid(*v, "u64");
        }
    }
    void get(const char* name, bool& out, bool required = true) {
        if (const Json* v = member(name, required)) {
            if (v->is_boolean())
                out = v->get<bool>();
            else
                error_ = invalid(*v, "a boolean");
        }
    }
    void get(const char* name, std::string& out, bool required = true) {
        if (const Json* v = member(name, required)) {
            if (v->is_string())
                out = v->get<std::string>();
            else
                error_ = invalid(*v, "a string");
        }
    }
    template <class T, class Read>
    void list(const char* name, std::vector<T>& out, Read read, bool required = true) {
        const Json* v = member(name, required);
        if (!v) return;
        if (!v->is_array()) {
            error_ = invalid(*v, "a sequence");
            return;
        }
        for (const Json& item : *v) {
            T t{};
            read(item, t, error_);
            if (!ok()) return;
            out.push_back(std::move(t));
        }
    }
    template <class T, class Read>
    void record(const char* name, T& out, Read read) {
        if (const Json* v = member(name)) read(*v, out, error_);
    }

  private:
    const Json& value_;
    std::string& error_;
};

void pointer_members(Fields& f, PointerPosition& p) {
    f.get("alt_key", p.alt_key);
    f.get("button", p.button);
    f.get("buttons", p.buttons);
    f.get("client_x", p.client_x);
    f.get("client_y", p.client_y);
    f.get("ctrl_key", p.ctrl_key);
    f.get("meta_key", p.meta_key);
    f.get("offset_x", p.offset_x);
    f.get("offset_y", p.offset_y);
    f.get("page_x", p.page_x);
    f.get("page_y", p.page_y);
    f.get("screen_x", p.screen_x);
    f.get("screen_y", p.screen_y);
    f.get("shift_key", p.shift_key);
}

void read_position(const Json& v, PointerPosition& p, std::string& error) {
    Fields f(v, "PointerPosition", error);
    pointer_members(f, p);
}

void read_touch_point(const Json& v, TouchPoint& t, std::string& error) {
    Fields f(v, "TouchPoint", error);
    f.get("identifier", t.identifier);
    f.get("client_x", t.client_x);
    f.get("client_y", t.client_y);
    f.get("page_x", t.page_x);
    f.get("page_y", t.page_y);
    f.get("screen_x", t.screen_x);
    f.get("screen_y", t.screen_y);
    f.get("radius_x", t.radius_x);
    f.get("radius_y", t.radius_y);
    f.get("rotation_angle", t.rotation_angle);
    f.get("force", t.force);
}

void read_rect(const Json& v, RectData& r, std::string& error) {
    Fields f(v, "RectData", error);
    f.get("x", r.x);
    f.get("y", r.y);
    f.get("width", r.width);
    f.get("height", r.height);
    f.get("top", r.top);
    f.get("right", r.right);
    f.get("bottom", r.bottom);
    f.get("left", r.left);
}

// A pair of numbers, width first.
void read_size(const Json& v, SizePair& s, std::string& error) {
    if (!v.is_array()) {
        error = invalid(v, "a tuple of size 2");
        return;
    }
    if (v.size() != 2) {
        error = fmt::format("invalid length {}, expected a tuple of size 2", v.size());
        return;
    }
    for (int i = 0; i < 2; ++i) {
        if (!v[i].is_number()) {
            error = invalid(v[i], "f64");
            return;
        }
    }
    s.width = v[0].get<double>();
    s.height = v[1].get<double>();
}

void read_file(const Json& v, FileInfo& file, std::string& error) {
    Fields f(v, "FileInfo", error);
    f.get("path", file.path);
    f.get("size", file.size);
    f.get("last_modified", file.last_modified);
    f.get("content_type", file.content_type);
    if (const Json* c = f.member("contents", false); c && !c->is_null()) {
        if (!c->is_array()) {
            error = invalid(*c, "a sequence");
            return;
        }
        std::vector<std::uint8_t> bytes;
        for (const Json& b : *c) {
            const auto byte = unsigned_value(b);
            if (!byte || *byte > 255) {
                error = b.is_number_integer()
                            ? fmt::format("invalid value: integer `{}`, expected u8", b.dump())
                            : invalid(b, "u8");
                return;
            }
            bytes.push_back(static_cast<std::uint8_t>(*byte));
        }
        file.contents = std::move(bytes);
    }
}

void read_drag_item(const Json& v, DragItem& item, std::string& error) {
    Fields f(v, "DragItem", error);
    f.get("kind", item.kind);
    f.get("type_", item.type_);
    f.get("data", item.data);
}

void read_form_value(const Json& v, FormValue& value, std::string& error) {
    Fields f(v, "FormValue", error);
    f.get("key", value.key);
    // Text, a file, or neither (empty text). A file without a path gets no handle here; the
    // shell gives handles only to paths the user chose.
    if (const Json* text = f.member("text", false); text && !text->is_null()) {
        std::string t;
        f.get("text", t);
        value.value = std::move(t);
        return;
    }
    if (const Json* file = f.member("file", false); file && !file->is_null()) {
        FileInfo info;
        read_file(*file, info, error);
        value.value =
            FormFile{info.path.empty() ? nullptr : std::make_shared<PageNamedFile>(info.path)};
        return;
    }
    value.value = std::string();
}

template <class T>
EventPayload empty_kind(const Json& v, std::string& error, std::string_view record) {
    Fields f(v, record, error);
    return T{};
}

EventPayload read_kind(EventKind kind, const Json& v, std::string& error) {
    switch (kind) {
        case EventKind::Animation: {
            AnimationData d;
            Fields f(v, "AnimationData", error);
            f.get("animation_name", d.animation_name);
            f.get("pseudo_element", d.pseudo_element);
            f.get("elapsed_time", d.elapsed_time);
            return d;
        }
        case EventKind::Cancel:
            return empty_kind<CancelData>(v, error, "CancelData");
        case EventKind::Clipboard:
            return empty_kind<ClipboardData>(v, error, "ClipboardData");
        case EventKind::Composition: {
            CompositionData d;
            Fields f(v, "CompositionData", error);
            f.get("data", d.data);
            return d;
        }
        case EventKind::Drag: {
            DragData d;
            Fields f(v, "DragData", error);
            f.record("mouse", d.mouse, read_position);
            f.record("data_transfer", d.data_transfer,
                     [](const Json& t, DataTransfer& out, std::string& e) {
                         Fields g(t, "DataTransfer", e);
                         g.list("items", out.items, read_drag_item);
                         g.list("files", out.files, read_file);
                         g.get("effect_allowed", out.effect_allowed);
                         g.get("drop_effect", out.drop_effect);
                     });
            return d;
        }
        case EventKind::Focus:
            return empty_kind<FocusData>(v, error, "FocusData");
        case EventKind::Form: {
            FormData d;
            Fields f(v, "FormData", error);
            f.get("value", d.value, false);
            f.list("values", d.entries, read_form_value, false);
            f.get("valid", d.valid, false);
            return d;
        }
        case EventKind::Image: {
            ImageData d;
            Fields f(v, "ImageData", error);
            f.get("load_error", d.load_error, false);
            return d;
        }
        case EventKind::Keyboard: {
            KeyboardData d;
            Fields f(v, "KeyboardData", error);
            f.get("char_code", d.char_code);
            f.get("is_composing", d.is_composing);
            f.get("key", d.key);
            f.get("alt_key", d.alt_key);
            f.get("ctrl_key", d.ctrl_key);
            f.get("meta_key", d.meta_key);
            f.get("shift_key", d.shift_key);
            f.get("key_code", d.key_code);
            f.get("location", d.location);
            f.get("repeat", d.repeat);
            f.get("which", d.which);
            f.get("code", d.code);
            return d;
        }
        case EventKind::Media:
            return empty_kind<MediaData>(v, error, "MediaData");
        case EventKind::Mounted:
            return MountedData{};  // its data are not read
        case EventKind::Mouse: {
            MouseData d;
            Fields f(v, "MouseData", error);
            pointer_members(f, d);
            return d;
        }
        case EventKind::Pointer: {
            PointerData d;
            Fields f(v, "PointerData", error);
            pointer_members(f, d);
            f.get("pointer_id", d.pointer_id);
            f.get("width", d.width);
            f.get("height", d.height);
            f.get("pressure", d.pressure);
            f.get("tangential_pressure", d.tangential_pressure);
            f.get("tilt_x", d.tilt_x);
            f.get("tilt_y", d.tilt_y);
            f.get("twist", d.twist);
            f.get("pointer_type", d.pointer_type);
            f.get("is_primary", d.is_primary);
            return d;
        }
        case EventKind::Resize: {
            ResizeData d;
            Fields f(v, "ResizeData", error);
            f.record("border_box_size", d.border_box_size, read_size);
            f.record("content_box_size", d.content_box_size, read_size);
            return d;
        }
        case EventKind::Scroll: {
            ScrollData d;
            Fields f(v, "ScrollData", error);
            f.get("scroll_top", d.scroll_top);
            f.get("scroll_left", d.scroll_left);
            f.get("scroll_width", d.scroll_width);
            f.get("scroll_height", d.scroll_height);
            f.get("client_width", d.client_width);
            f.get("client_height", d.client_height);
            return d;
        }
        case EventKind::Selection:
            return empty_kind<SelectionData>(v, error, "SelectionData");
        case EventKind::Toggle:
            return empty_kind<ToggleData>(v, error, "ToggleData");
        case EventKind::Touch: {
            TouchData d;
            Fields f(v, "TouchData", error);
            f.get("alt_key", d.alt_key);
            f.get("ctrl_key", d.ctrl_key);
            f.get("meta_key", d.meta_key);
            f.get("shift_key", d.shift_key);
            f.list("touches", d.touches, read_touch_point);
            f.list("changed_touches", d.changed_touches, read_touch_point);
            f.list("target_touches", d.target_touches, read_touch_point);
            return d;
        }
        case EventKind::Transition: {
            TransitionData d;
            Fields f(v, "TransitionData", error);
            f.get("property_name", d.property_name);
            f.get("pseudo_element", d.pseudo_element);
            f.get("elapsed_time", d.elapsed_time);
            return d;
        }
        case EventKind::Visible: {
            VisibleData d;
            Fields f(v, "VisibleData", error);
            f.record("bounding_client_rect", d.bounding_client_rect, read_rect);
            f.record("intersection_rect", d.intersection_rect, read_rect);
            f.record("root_bounds", d.root_bounds, read_rect);
            f.get("intersection_ratio", d.intersection_ratio);
            f.get("is_intersecting", d.is_intersecting);
            f.get("time_ms", d.time_ms);
            return d;
        }
        case EventKind::Wheel: {
            WheelData d;
            Fields f(v, "WheelData", error);
            pointer_members(f, d);
            f.get("delta_x", d.delta_x);
            f.get("delta_y", d.delta_y);
            f.get("delta_z", d.delta_z);
            f.get("delta_mode", d.delta_mode);
            return d;
        }
    }
    error = "unknown kind";
    return CancelData{};
}

void debug_into(const Json& v, int depth, std::string& out) {
    const std::string inner(static_cast<std::size_t>(depth + 1) * 4, ' ');
    const std::string closing(static_cast<std::size_t>(depth) * 4, ' ');
    switch (v.type()) {
        case Json::value_t::null:
            out += "Null";
            return;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "Bool(true)" : "Bool(false)";
            return;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            out += "Number(" + v.dump() + ")";
            return;
        case Json::value_t::string:
            out += "String(" + v.dump() + ")";
            return;
        case Json::value_t::array:
            if (v.empty()) {
                out += "Array []";
                return;
            }
            out += "Array [\n";
            for (const Json& item : v) {
                out += inner;
                debug_into(item, depth + 1, out);
                out += ",\n";
            }
            out += closing + "]";
            return;
        default:
            if (v.empty()) {
                out += "Object {}";
                return;
            }
            out += "Object {\n";
            for (auto it = v.begin(); it != v.end(); ++it) {
                out += inner + Json(it.key()).dump() + ": ";
                debug_into(it.value(), depth + 1, out);
                out += ",\n";
            }
            out += closing + "}";
            return;
    }
}

}  // namespace

dravik::Task<kv::Result<std::vector<std::uint8_t>>> PageNamedFile::read_bytes() const {
    co_return kv::Err{std::string("not a file the user chose")};
}
dravik::Task<kv::Result<std::string>> PageNamedFile::read_string() const {
    co_return kv::Err{std::string("not a file the user chose")};
}

namespace {
// The refusal as the first item, then the end.
class RefusedStream final : public dravik::ByteStream {
  public:
    dravik::Task<std::optional<kv::Result<std::vector<std::uint8_t>>>> next() override {
        if (std::exchange(ended_, true)) co_return std::nullopt;
        co_return kv::Result<std::vector<std::uint8_t>>(
            kv::Err{std::string("not a file the user chose")});
    }

  private:
    bool ended_ = false;
};
}  // namespace

std::unique_ptr<dravik::ByteStream> PageNamedFile::byte_stream() const {
    return std::make_unique<RefusedStream>();
}

kv::Result<Json> parse_strict_json(std::string_view text) {
    // One set of keys per open object.
    std::vector<std::set<std::string>> open;
    std::string doubled;
    auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                open.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                if (!open.empty()) open.pop_back();
                break;
            case Json::parse_event_t::key: {
                const auto& key = parsed.get_ref<const std::string&>();
                if (!open.empty() && !open.back().insert(key).second && doubled.empty())
                    doubled = key;
                break;
            }
            default:
                break;
        }
        return true;
    };
    try {
        Json value = Json::parse(text.begin(), text.end(), watch);
        if (!doubled.empty()) return kv::Err{fmt::format("duplicate field `{}`", doubled)};
        return value;
    } catch (const Json::parse_error& e) {
        return kv::Err{std::string(e.what())};
    }
}

kv::Result<dravik::EventPayload> read_event_data(std::string_view name, const Json& data) {
    const auto kind = dravik::event_kind(name);
    if (!kind) return kv::Err{fmt::format("Unknown event type: {}", name)};
    std::string error;
    auto payload = read_kind(*kind, data, error);
    if (!error.empty()) return kv::Err{std::move(error)};
    return payload;
}

kv::Result<PageEvent> read_page_event(const Json& value) {
    const Json *name = nullptr, *element = nullptr, *data = nullptr, *bubbles = nullptr;
    if (value.is_object()) {
        auto at = [&](const char* key) -> const Json* {
            auto it = value.find(key);
            return it == value.end() ? nullptr : &*it;
        };
        name = at("name");
        element = at("element");
        data = at("data");
        bubbles = at("bubbles");
        for (auto [key, member] : {std::pair{"name", name}, std::pair{"element", element},
                                   std::pair{"data", data}, std::pair{"bubbles", bubbles}})
            if (!member) return kv::Err{fmt::format("missing field `{}`", key)};
    } else if (value.is_array()) {
        if (value.size() != 4)
            return kv::Err{fmt::format(
                "invalid length {}, expected struct PageEvent with 4 elements", value.size())};
        name = &value[0];
        element = &value[1];
        data = &value[2];
        bubbles = &value[3];
    } else {
        return kv::Err{invalid(value, "struct PageEvent")};
    }
    if (!name->is_string()) return kv::Err{invalid(*name, "a string")};
    const auto element_id = unsigned_value(*element);
    if (!element_id)
        return kv::Err{
            element->is_number_integer()
                ? fmt::format("invalid value: integer `{}`, expected u64", element->dump())
                : invalid(*element, "u64")};
    if (!bubbles->is_boolean()) return kv::Err{invalid(*bubbles, "a boolean")};

    PageEvent event;
    event.name = name->get<std::string>();
    event.element = *element_id;
    event.bubbles = bubbles->get<bool>();
    auto payload = read_event_data(event.name, *data);
    if (!payload)
        return kv::Err{fmt::format("Failed to deserialize event data for event {}:  {}\n'{}'",
                                   event.name, payload.error(), json_debug(*data))};
    event.data = std::move(*payload);
    return event;
}

std::string json_debug(const Json& value) {
    std::string out;
    debug_into(value, 0, out);
    return out;
}

}  // namespace kv::shell
