#pragma once
// Small records and enums described only for the codec's own tests and fuzzing; they stand for
// no record of the program. Each one exercises a rule of the descriptions: required, optional
// and defaulted fields, fields written only when set, read-only fields, own field readers and
// writers, nested records, lists, maps, pairs, fixed tuples, options, results, newtype records,
// C++ enums with aliases, and enums with unit, newtype, struct and tuple variants.
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "ron/ron.hpp"

namespace kv::ron::fixtures {

enum class Colour { Red, Green };
enum class Shape { Square, Circle, Triangle };
enum class Mode { Plain, Fancy };
enum class Size { Small, Medium, Large };

// Every field may be missing and then keeps the record's own default.
struct Defaults {
    float ratio = 0.0f;
    std::optional<Colour> colour = Colour::Green;
    std::uint32_t count = 2;
    std::string label = "none";
    bool operator==(const Defaults&) const = default;
};

// Required fields only.
struct Point {
    float x = 0;
    float y = 0;
    bool operator==(const Point&) const = default;
};

// A list of small integers between two required scalars.
struct Sample {
    std::uint64_t id = 0;
    std::vector<std::int16_t> values;
    float gain = 0;
    bool operator==(const Sample&) const = default;
};

struct Pen {
    Shape shape = Shape::Square;
    std::uint8_t width = 0;
    bool filled = false;
    bool operator==(const Pen&) const = default;
};

// Required and defaulted fields, pairs, lists of records, a field written only when true, and a
// field that is never written nor read.
struct Drawing {
    std::string title;
    std::string layer;
    std::uint32_t scale = 0;
    std::vector<std::pair<float, float>> path;
    std::vector<float> weights;
    std::vector<Point> marks;
    std::vector<Sample> samples;
    bool shown = true;
    bool locked = false;
    std::vector<float> cache;  // worked out, never in the text
    bool operator==(const Drawing&) const = default;
};

// Every field optional; one written only when not empty, one only when the whole record says
// so; a nested record taking its default when missing.
struct Folder {
    std::string owner;
    std::vector<std::string> tags;
    Defaults defaults;
    std::vector<Drawing> drawings;
    std::string note;
    bool pinned = false;
    bool operator==(const Folder&) const = default;
};

// Fixed arrays, written as tuples.
struct Stamp {
    Mode mode = Mode::Plain;
    std::array<float, 3> rgb{1, 1, 1};
    std::array<std::uint8_t, 2> size{8, 8};
    bool on = false;
    bool operator==(const Stamp&) const = default;
};

// The wider form a stamp is read in: sequences of any length, as lists or tuples.
struct StampFile {
    Mode mode = Mode::Plain;
    std::vector<float> rgb;
    std::vector<std::uint8_t> size;
    bool on = false;
};

// A field read through its own reader (a stamp through its wider form) and an optional number.
struct Card {
    std::string name;
    Pen pen;
    Stamp stamp;
    std::optional<float> weight;
    bool operator==(const Card&) const = default;
};

// Integer widths, a map, pairs, a fixed array and a tuple of mixed types, a double.
struct Table {
    std::string key;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> cells;
    std::uint16_t width = 0;
    std::map<std::uint32_t, std::uint16_t> index;
    double exact = 0;
    std::array<float, 3> corners{};
    std::tuple<std::int8_t, std::int32_t, std::int64_t> widths{};
    bool operator==(const Table&) const = default;
};

// Written pretty in the tests, like a preferences file.
struct Flags {
    bool bold = true;
    bool italic = true;
    bool underline = true;
    bool operator==(const Flags&) const = default;
};

struct Prefs {
    std::string host;
    bool dark = true;
    Size size = Size::Small;
    std::uint8_t level = 3;
    Flags flags;
    std::vector<std::string> recent;
    float top = -20.0f;
    std::optional<std::string> last;
    std::map<std::uint32_t, std::uint16_t> index;
    std::vector<std::string> hidden;
    std::pair<float, float> range{0, 0};
    std::optional<Flags> extra;
    bool operator==(const Prefs&) const = default;
};

// A list that is empty when missing although the record's default holds one element, a legacy
// field that is read and never written, and a field written by its own function.
struct Shelf {
    std::vector<std::uint64_t> boxes{0};
    std::uint64_t legacy_box = std::numeric_limits<std::uint64_t>::max();
    std::vector<float> weights;
    std::vector<bool> full;
    bool operator==(const Shelf&) const = default;
};

// A record without fields: `()`.
struct Empty {
    bool operator==(const Empty&) const = default;
};

// A newtype record that unwrap_newtypes lets stand bare.
struct Length {
    float value = 0;
    bool operator==(const Length&) const = default;
};

// Nested without bound, for the depth limit.
struct Tree {
    std::vector<Tree> children;
    bool operator==(const Tree&) const = default;
};

struct Release {
    std::uint32_t major = 0;
    std::uint64_t build = 0;
    std::uint32_t minor = 0;
    bool operator==(const Release&) const = default;
};

// Enums with content.
struct Label {
    std::string text;
    bool operator==(const Label&) const = default;
};
struct Shown {
    bool on = false;
    bool operator==(const Shown&) const = default;
};
using Property = std::variant<Label, Shown>;

struct Add {
    std::string name;
    bool operator==(const Add&) const = default;
};
struct ItemEdit {
    std::uint32_t id = 0;
    Property set;
    bool operator==(const ItemEdit&) const = default;
};
struct Remove {
    std::uint32_t id = 0;
    bool operator==(const Remove&) const = default;
};
struct Span {
    std::pair<float, float> range;
    bool operator==(const Span&) const = default;
};
using Change = std::variant<Add, ItemEdit, Remove, Span>;

struct Open {
    bool operator==(const Open&) const = default;
};
struct Close {
    bool operator==(const Close&) const = default;
};
struct Wait {
    float secs = 0;
    bool operator==(const Wait&) const = default;
};
struct Rename {
    std::string from;
    std::string to;
    bool operator==(const Rename&) const = default;
};
struct Shift {
    std::uint32_t from = 0;
    std::int16_t by = 0;
    bool operator==(const Shift&) const = default;
};
struct ChangeOf {
    Change change;
    bool operator==(const ChangeOf&) const = default;
};
struct Report {
    std::string name;
    kv::Result<std::string> data{kv::Err{std::string()}};
    bool operator==(const Report& o) const {
        return name == o.name && data.ok() == o.data.ok() &&
               (data.ok() ? data.value() == o.data.value() : data.error() == o.data.error());
    }
};
using Action = std::variant<Open, Close, Wait, Rename, Shift, Defaults, Release, ChangeOf, Report>;

// Everything at once, for round trips and fuzzing.
struct Everything {
    Folder folder;
    std::vector<Card> cards;
    std::vector<Table> tables;
    std::vector<Action> actions;
    Prefs prefs;
    std::vector<Length> lengths;
    Shelf shelf;
    bool operator==(const Everything&) const = default;
};

Stamp to_stamp(const StampFile& f);

}  // namespace kv::ron::fixtures

// ---- Descriptions ----

namespace kv::ron {

// An alias after the names.
template <>
struct Codec<fixtures::Colour> : Enum<fixtures::Colour> {
    static constexpr std::string_view name = "Colour";
    static constexpr std::array variants{
        unit("Red", fixtures::Colour::Red),
        unit("Green", fixtures::Colour::Green),
        alias("Verdant", fixtures::Colour::Green),
    };
};

// An alias before the name it stands for.
template <>
struct Codec<fixtures::Shape> : Enum<fixtures::Shape> {
    using S = fixtures::Shape;
    static constexpr std::string_view name = "Shape";
    static constexpr std::array variants{
        unit("Square", S::Square),
        alias("Ring", S::Circle),
        unit("Circle", S::Circle),
        unit("Triangle", S::Triangle),
    };
};

template <>
struct Codec<fixtures::Mode> : Enum<fixtures::Mode> {
    static constexpr std::string_view name = "Mode";
    static constexpr std::array variants{
        unit("Plain", fixtures::Mode::Plain),
        unit("Fancy", fixtures::Mode::Fancy),
    };
};

template <>
struct Codec<fixtures::Size> : Enum<fixtures::Size> {
    static constexpr std::string_view name = "Size";
    static constexpr std::array variants{
        unit("Small", fixtures::Size::Small),
        unit("Medium", fixtures::Size::Medium),
        unit("Large", fixtures::Size::Large),
    };
};

template <>
struct Codec<fixtures::Defaults> : Record<fixtures::Defaults> {
    using T = fixtures::Defaults;
    static constexpr std::string_view name = "Defaults";
    static inline const auto fields = std::tuple{
        field("ratio", &T::ratio).optional(),
        field("colour", &T::colour).optional(),
        field("count", &T::count).optional(),
        field("label", &T::label).optional(),
    };
};

template <>
struct Codec<fixtures::Point> : Record<fixtures::Point> {
    using T = fixtures::Point;
    static constexpr std::string_view name = "Point";
    static inline const auto fields = std::tuple{field("x", &T::x), field("y", &T::y)};
};

template <>
struct Codec<fixtures::Sample> : Record<fixtures::Sample> {
    using T = fixtures::Sample;
    static constexpr std::string_view name = "Sample";
    static inline const auto fields =
        std::tuple{field("id", &T::id), field("values", &T::values), field("gain", &T::gain)};
};

template <>
struct Codec<fixtures::Pen> : Record<fixtures::Pen> {
    using T = fixtures::Pen;
    static constexpr std::string_view name = "Pen";
    static inline const auto fields = std::tuple{
        field("shape", &T::shape),
        field("width", &T::width),
        field("filled", &T::filled),
    };
};

template <>
struct Codec<fixtures::Drawing> : Record<fixtures::Drawing> {
    using T = fixtures::Drawing;
    static constexpr std::string_view name = "Drawing";
    static inline const auto fields = std::tuple{
        field("title", &T::title).or_zero(),
        field("layer", &T::layer).or_value("Layer 1"),
        field("scale", &T::scale),
        field("path", &T::path),
        field("weights", &T::weights),
        field("marks", &T::marks).or_zero(),
        field("samples", &T::samples).or_zero(),
        field("shown", &T::shown).or_value(true),
        field("locked", &T::locked).or_zero().write_if([](bool v) { return v; }),
    };
};

template <>
struct Codec<fixtures::Folder> : Record<fixtures::Folder> {
    using T = fixtures::Folder;
    static constexpr std::string_view name = "Folder";
    static inline const auto fields = std::tuple{
        field("owner", &T::owner).optional(),
        field("tags", &T::tags).optional(),
        field("defaults", &T::defaults).optional(),
        field("drawings", &T::drawings).optional(),
        field("note", &T::note).optional().write_if([](const std::string& s) {
            return !s.empty();
        }),
        field("pinned", &T::pinned).optional().write_if([](const T& f) { return f.pinned; }),
    };
};

template <>
struct Codec<fixtures::Stamp> : Record<fixtures::Stamp> {
    using T = fixtures::Stamp;
    static constexpr std::string_view name = "Stamp";
    static inline const auto fields = std::tuple{
        field("mode", &T::mode),
        field("rgb", &T::rgb),
        field("size", &T::size),
        field("on", &T::on),
    };
};

template <>
struct Codec<fixtures::StampFile> : Record<fixtures::StampFile> {
    using T = fixtures::StampFile;
    static constexpr std::string_view name = "StampFile";
    // A list or a tuple of any length.
    template <class E>
    static void any_sequence(Reader& r, std::vector<E>& v) {
        r.sequence([&] { r.read(v.emplace_back()); });
    }
    static inline const auto fields = std::tuple{
        field("mode", &T::mode).optional(),
        field("rgb", &T::rgb).read_with(any_sequence<float>),
        field("size", &T::size).optional().read_with(any_sequence<std::uint8_t>),
        field("on", &T::on),
    };
};

template <>
struct Codec<fixtures::Card> : Record<fixtures::Card> {
    using T = fixtures::Card;
    static constexpr std::string_view name = "Card";
    static inline const auto fields = std::tuple{
        field("name", &T::name),
        field("pen", &T::pen),
        field("stamp", &T::stamp).optional().read_with([](Reader& r, fixtures::Stamp& s) {
            s = fixtures::to_stamp(r.read<fixtures::StampFile>());
        }),
        field("weight", &T::weight).optional(),
    };
};

template <>
struct Codec<fixtures::Table> : Record<fixtures::Table> {
    using T = fixtures::Table;
    static constexpr std::string_view name = "Table";
    static inline const auto fields = std::tuple{
        field("key", &T::key),
        field("cells", &T::cells),
        field("width", &T::width),
        field("index", &T::index).or_zero(),
        field("exact", &T::exact).or_zero(),
        field("corners", &T::corners).or_zero(),
        field("widths", &T::widths).or_zero(),
    };
};

template <>
struct Codec<fixtures::Flags> : Record<fixtures::Flags> {
    using T = fixtures::Flags;
    static constexpr std::string_view name = "Flags";
    static inline const auto fields = std::tuple{
        field("bold", &T::bold),
        field("italic", &T::italic).or_value(true),
        field("underline", &T::underline),
    };
};

template <>
struct Codec<fixtures::Prefs> : Record<fixtures::Prefs> {
    using T = fixtures::Prefs;
    static constexpr std::string_view name = "Prefs";
    static inline const auto fields = std::tuple{
        field("host", &T::host).optional(),   field("dark", &T::dark).optional(),
        field("size", &T::size).optional(),   field("level", &T::level).optional(),
        field("flags", &T::flags).optional(), field("recent", &T::recent).optional(),
        field("top", &T::top).optional(),     field("last", &T::last).optional(),
        field("index", &T::index).optional(), field("hidden", &T::hidden).optional(),
        field("range", &T::range).optional(), field("extra", &T::extra).optional(),
    };
};

template <>
struct Codec<fixtures::Shelf> : Record<fixtures::Shelf> {
    using T = fixtures::Shelf;
    static constexpr std::string_view name = "Shelf";
    static inline const auto fields = std::tuple{
        field("boxes", &T::boxes).or_value(std::vector<std::uint64_t>{}),
        field("box", &T::legacy_box)
            .or_value(std::numeric_limits<std::uint64_t>::max())
            .read_only(),
        // Written as a tuple, read as a list or a tuple.
        field("weights", &T::weights)
            .or_zero()
            .write_with([](Writer& w, const std::vector<float>& g) {
                if (!w.open_tuple()) return;
                for (float x : g) {
                    w.item();
                    w.write_f32(x);
                }
                w.close_tuple();
            })
            .read_with(Codec<fixtures::StampFile>::any_sequence<float>),
        field("full", &T::full).or_zero(),
    };
};

template <>
struct Codec<fixtures::Empty> : Record<fixtures::Empty> {
    static constexpr std::string_view name = "Empty";
    static inline const auto fields = std::tuple<>{};
};

template <>
struct Codec<fixtures::Length> : Newtype<fixtures::Length> {
    static constexpr std::string_view name = "Length";
    static constexpr auto member = &fixtures::Length::value;
};

template <>
struct Codec<fixtures::Tree> : Record<fixtures::Tree> {
    static constexpr std::string_view name = "Tree";
    static inline const auto fields =
        std::tuple{field("children", &fixtures::Tree::children).or_zero()};
};

template <>
struct Codec<fixtures::Release> : Record<fixtures::Release> {
    using T = fixtures::Release;
    static constexpr std::string_view name = "Release";
    static inline const auto fields = std::tuple{
        field("major", &T::major),
        field("build", &T::build),
        field("minor", &T::minor),
    };
};

template <>
struct Codec<fixtures::Property> : Variant<fixtures::Property> {
    static constexpr std::string_view name = "Property";
    static inline const auto variants = std::tuple{
        newtype("Label", &fixtures::Label::text),
        newtype("Shown", &fixtures::Shown::on),
    };
};

template <>
struct Codec<fixtures::Change> : Variant<fixtures::Change> {
    using IE = fixtures::ItemEdit;
    static constexpr std::string_view name = "Change";
    static inline const auto variants = std::tuple{
        newtype("Add", &fixtures::Add::name),
        struct_variant<IE>("Item", field("id", &IE::id), field("set", &IE::set)),
        newtype("Remove", &fixtures::Remove::id),
        newtype("Span", &fixtures::Span::range),
    };
};

template <>
struct Codec<fixtures::Action> : Variant<fixtures::Action> {
    using R = fixtures::Rename;
    using P = fixtures::Report;
    static constexpr std::string_view name = "Action";
    static inline const auto variants = std::tuple{
        unit<fixtures::Open>("Open"),
        unit<fixtures::Open>("Begin").alias(),
        unit<fixtures::Close>("Close"),
        newtype("Wait", &fixtures::Wait::secs),
        struct_variant<R>("Rename", field("from", &R::from), field("to", &R::to)),
        tuple_variant("Shift", &fixtures::Shift::from, &fixtures::Shift::by),
        newtype<fixtures::Defaults>("Configure"),
        newtype<fixtures::Release>("Release"),
        newtype("Change", &fixtures::ChangeOf::change),
        struct_variant<P>("Report", field("name", &P::name), field("data", &P::data)),
    };
};

template <>
struct Codec<fixtures::Everything> : Record<fixtures::Everything> {
    using T = fixtures::Everything;
    static constexpr std::string_view name = "Everything";
    static inline const auto fields = std::tuple{
        field("folder", &T::folder).optional(), field("cards", &T::cards).optional(),
        field("tables", &T::tables).optional(), field("actions", &T::actions).optional(),
        field("prefs", &T::prefs).optional(),   field("lengths", &T::lengths).optional(),
        field("shelf", &T::shelf).optional(),
    };
};

}  // namespace kv::ron

namespace kv::ron::fixtures {

// Missing values keep the mode's own: a fancy stamp starts grey and larger. Longer sequences
// are cut.
inline Stamp to_stamp(const StampFile& f) {
    Stamp s;
    s.mode = f.mode;
    s.on = f.on;
    if (f.mode == Mode::Fancy) {
        s.rgb = {0.5f, 0.5f, 0.5f};
        s.size = {16, 16};
    }
    for (std::size_t i = 0; i < f.rgb.size() && i < s.rgb.size(); ++i)
        s.rgb[i] = f.rgb[i];
    for (std::size_t i = 0; i < f.size.size() && i < s.size.size(); ++i)
        s.size[i] = f.size[i];
    return s;
}

}  // namespace kv::ron::fixtures
