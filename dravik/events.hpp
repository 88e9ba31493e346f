#pragma once
// Typed data of page events, one record per kind. Member names follow the page's JSON members,
// so a listener reads `data.client_x` where the page sent "client_x".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dravik/base.hpp"
#include "dravik/task.hpp"
#include "util/result.hpp"

namespace dravik {

enum class EventKind : std::uint8_t {
    Animation,
    Cancel,
    Clipboard,
    Composition,
    Drag,
    Focus,
    Form,
    Image,
    Keyboard,
    Media,
    Mounted,
    Mouse,
    Pointer,
    Resize,
    Scroll,
    Selection,
    Toggle,
    Touch,
    Transition,
    Visible,
    Wheel,
};

// The kind that a page event name selects; names are case-sensitive. None for a name that
// is not a page event.
std::optional<EventKind> event_kind(std::string_view name);
std::string_view kind_name(EventKind kind);

struct PointerPosition {
    bool alt_key = false;
    std::int64_t button = 0;
    std::int64_t buttons = 0;
    double client_x = 0, client_y = 0;
    bool ctrl_key = false;
    bool meta_key = false;
    double offset_x = 0, offset_y = 0;
    double page_x = 0, page_y = 0;
    double screen_x = 0, screen_y = 0;
    bool shift_key = false;
};

struct MouseData : PointerPosition {};

struct PointerData : PointerPosition {
    std::int64_t pointer_id = 0;
    double width = 0, height = 0, pressure = 0, tangential_pressure = 0;
    std::int64_t tilt_x = 0, tilt_y = 0, twist = 0;
    std::string pointer_type;
    bool is_primary = false;
};

struct WheelData : PointerPosition {
    double delta_x = 0, delta_y = 0, delta_z = 0;
    std::int64_t delta_mode = 0;
};

// A file's contents a chunk at a time, read as they are asked for. `next` gives the next chunk,
// or the reading's error (the stream then ends), or none once it has ended. One task of one
// runtime asks, one `next` at a time.
class ByteStream {
  public:
    virtual ~ByteStream() = default;
    virtual Task<std::optional<kv::Result<std::vector<std::uint8_t>>>> next() = 0;
};

// A file on the machine, read when asked. The shell implements it with native paths.
class NativeFile {
  public:
    virtual ~NativeFile() = default;
    virtual std::string name() const = 0;
    virtual std::uint64_t size() const = 0;
    virtual std::uint64_t last_modified() const = 0;
    virtual std::filesystem::path path() const = 0;
    virtual std::string content_type() const = 0;
    virtual Task<kv::Result<std::vector<std::uint8_t>>> read_bytes() const = 0;
    virtual std::unique_ptr<ByteStream> byte_stream() const = 0;
    virtual Task<kv::Result<std::string>> read_string() const = 0;
};

struct FileInfo {
    std::string path;
    std::uint64_t size = 0;
    std::uint64_t last_modified = 0;
    std::string content_type;
    std::optional<std::vector<std::uint8_t>> contents;
};

struct DragItem {
    std::string kind;
    std::string type_;
    std::string data;
};

struct DataTransfer {
    std::vector<DragItem> items;
    std::vector<FileInfo> files;
    std::string effect_allowed;
    std::string drop_effect;
};

struct DragData {
    PointerPosition mouse;
    DataTransfer data_transfer;
    // Paths of the most recent native drag and how to open them; set by the shell.
    std::vector<std::filesystem::path> native_paths;
    std::function<std::shared_ptr<NativeFile>(const std::filesystem::path&)> open_file;

    // One new file object per native path, in order.
    std::vector<std::shared_ptr<NativeFile>> files() const;
};

struct KeyboardData {
    std::int64_t char_code = 0;
    bool is_composing = false;
    std::string key;
    bool alt_key = false, ctrl_key = false, meta_key = false, shift_key = false;
    std::int64_t key_code = 0;
    std::int64_t location = 0;
    bool repeat = false;
    std::int64_t which = 0;
    std::string code;
};

struct CompositionData {
    std::string data;
};

// A form value: text, or a file that may carry a handle (none when the page gave no path).
struct FormFile {
    std::shared_ptr<NativeFile> file;
};
struct FormValue {
    std::string key;
    std::variant<std::string, FormFile> value;
};

struct FormData {
    std::string value;
    std::vector<FormValue> entries;
    bool valid = false;

    // The file objects of the values that hold one, shared, in order.
    std::vector<std::shared_ptr<NativeFile>> files() const;
    std::vector<FormValue> values() const { return entries; }
};

struct TouchPoint {
    std::int64_t identifier = 0;
    double client_x = 0, client_y = 0, page_x = 0, page_y = 0, screen_x = 0, screen_y = 0;
    double radius_x = 0, radius_y = 0, rotation_angle = 0, force = 0;
};

struct TouchData {
    bool alt_key = false, ctrl_key = false, meta_key = false, shift_key = false;
    std::vector<TouchPoint> touches, changed_touches, target_touches;
};

struct SizePair {
    double width = 0, height = 0;
    friend bool operator==(const SizePair&, const SizePair&) = default;
};

struct ResizeData {
    SizePair border_box_size;
    SizePair content_box_size;
};

struct ScrollData {
    double scroll_top = 0, scroll_left = 0;
    std::int64_t scroll_width = 0, scroll_height = 0, client_width = 0, client_height = 0;
};

struct RectData {
    double x = 0, y = 0, width = 0, height = 0, top = 0, right = 0, bottom = 0, left = 0;
};

struct VisibleData {
    RectData bounding_client_rect, intersection_rect, root_bounds;
    double intersection_ratio = 0;
    bool is_intersecting = false;
    std::int64_t time_ms = 0;
};

struct AnimationData {
    std::string animation_name, pseudo_element;
    double elapsed_time = 0;
};

struct TransitionData {
    std::string property_name, pseudo_element;
    double elapsed_time = 0;
};

struct ImageData {
    bool load_error = false;
};

struct CancelData {};
struct ClipboardData {};
struct FocusData {};
struct MediaData {};
struct SelectionData {};
struct ToggleData {};

// ---- Mounted elements: measuring and acting on an element that only the page knows.

struct ScrollOffset {
    double x = 0, y = 0;
};
struct Point2 {
    double x = 0, y = 0;
    friend bool operator==(const Point2&, const Point2&) = default;
};
struct Rect {
    Point2 origin;
    SizePair size;
    friend bool operator==(const Rect&, const Rect&) = default;
};
enum class ScrollBehavior : std::uint8_t { Instant, Smooth };
enum class ScrollAlignment : std::uint8_t { Start, Center, End, Nearest };
struct ScrollToOptions {
    ScrollBehavior behavior = ScrollBehavior::Instant;
    ScrollAlignment vertical = ScrollAlignment::Start;
    ScrollAlignment horizontal = ScrollAlignment::Center;
};

// Failure of an element operation: the page could not measure the element, or the query
// itself failed (its text says how).
struct MountedError {
    enum class Kind : std::uint8_t { FailedToQuery, Query };
    Kind kind = Kind::FailedToQuery;
    std::string query_error;
    std::string text() const {
        return kind == Kind::FailedToQuery ? "Failed to query the element" : query_error;
    }
};

template <class T>
using MountedResult = kv::Result<T, MountedError>;

// An element handed to an "onmounted" listener. Implementations send the page script during
// the call and return a task that waits for the answer, so an operation whose task is dropped
// at once still happens in the page.
class MountedElement {
  public:
    virtual ~MountedElement() = default;
    virtual ElementId id() const = 0;
    virtual Task<MountedResult<ScrollOffset>> scroll_offset() = 0;
    virtual Task<MountedResult<SizePair>> scroll_size() = 0;
    virtual Task<MountedResult<Rect>> client_rect() = 0;
    virtual Task<MountedResult<kv::Unit>> scroll_to(ScrollToOptions options) = 0;
    virtual Task<MountedResult<kv::Unit>> scroll(double x, double y, ScrollBehavior behavior) = 0;
    virtual Task<MountedResult<kv::Unit>> set_focus(bool focus) = 0;
};

struct MountedData {
    std::shared_ptr<MountedElement> element;
};

// The data of one page event; the alternatives follow the order of `EventKind`.
using EventPayload =
    std::variant<AnimationData, CancelData, ClipboardData, CompositionData, DragData, FocusData,
                 FormData, ImageData, KeyboardData, MediaData, MountedData, MouseData, PointerData,
                 ResizeData, ScrollData, SelectionData, ToggleData, TouchData, TransitionData,
                 VisibleData, WheelData>;

// One event as listeners see it. Copies share the data and the two flags, so a listener that
// stops propagation or prevents the default is seen by the dispatcher and by the caller.
class Event {
  public:
    Event(EventPayload data, bool bubbles);

    EventKind kind() const { return static_cast<EventKind>(payload_->index()); }
    // The data of the listener's kind. A listener registered for a name of another kind is a
    // programming error and stops the process.
    template <class K>
    const K& data() const {
        if (const K* d = std::get_if<K>(payload_.get())) return *d;
        wrong_kind(typeid(K));
    }
    const EventPayload& payload() const { return *payload_; }

    void stop_propagation() { flags_->propagating = false; }
    void prevent_default() { flags_->prevent_default = true; }
    bool propagates() const { return flags_->propagating; }
    bool default_prevented() const { return flags_->prevent_default; }

  private:
    [[noreturn]] void wrong_kind(const std::type_info& asked) const;
    struct Flags {
        bool propagating;
        bool prevent_default;
    };
    std::shared_ptr<const EventPayload> payload_;
    std::shared_ptr<Flags> flags_;
};

}  // namespace dravik
