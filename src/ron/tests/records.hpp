#pragma once
// Records and enums described only for the codec's own tests and fuzzing. Each one exercises
// a rule of the descriptions: required, optional and defaulted fields, fields written only when
// set, read-only fields, own field readers, nested records, lists, maps, fixed tuples, options,
// results, C++ enums with aliases, and enums with unit, newtype, struct and tuple variants.
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ron/ron.hpp"

namespace kv::ron::fixtures {

enum class Curve { Flat, LivePa };
enum class FilterKind { Butterworth, LinkwitzRiley, GalileoHp, GalileoLp, GalileoElliptic };
enum class ShapingModel { Galileo, Callisto };
enum class UiSize { Tiny, Small, Normal };

// Every field may be missing and then keeps the record's own default.
struct SetupRecord {
    float cycles = 0.0f;
    float coherence_threshold = 0.7f;
    float average_secs = 3.0f;
    std::optional<Curve> target = Curve::LivePa;
    float bass_db = 6.0f;
    bool operator==(const SetupRecord&) const = default;
};

// Required fields only.
struct Arrival {
    float ms = 0;
    float db = 0;
    bool operator==(const Arrival&) const = default;
};

struct Layer {
    std::uint64_t n = 0;
    float scale = 0;
    std::vector<std::int16_t> ir;
    bool operator==(const Layer&) const = default;
};

struct Filter {
    bool on = false;
    FilterKind kind = FilterKind::Butterworth;
    std::uint8_t slope_db = 0;
    float hz = 0;
    bool operator==(const Filter&) const = default;
};

// Required and defaulted fields, pairs, nested record lists, a field written only when true,
// and a field that is never written nor read.
struct Trace {
    std::string name;
    std::string source;
    std::string position;
    std::uint32_t fs = 0;
    std::uint64_t n = 0;
    float gate = 0;
    std::vector<std::pair<float, float>> h;
    std::vector<float> confidence;
    std::vector<Arrival> arrivals;
    std::vector<Layer> layers;
    bool visible = true;
    std::uint32_t id = 0;
    bool flipped = false;
    std::vector<float> windowed;  // computed, never in the text
    bool operator==(const Trace&) const = default;
};

// Fields written only when not empty / true; a nested record taking its default when missing.
struct Session {
    std::vector<std::string> sources;
    std::vector<Trace> traces;
    std::string position;
    SetupRecord setup;
    std::string name;
    bool dirty = false;
    bool operator==(const Session&) const = default;
};

// Fixed arrays, written as tuples.
struct Shaping {
    bool on = false;
    ShapingModel model = ShapingModel::Galileo;
    std::array<float, 5> gain_db{0, 0, 0, 0, 0};
    std::array<float, 4> hz{125, 500, 4000, 20000};
    std::array<std::uint8_t, 4> slope_db{6, 6, 6, 6};
    bool operator==(const Shaping&) const = default;
};

// The wider form a shaping is read in: sequences of any length, as lists or tuples.
struct ShapingFile {
    bool on = false;
    ShapingModel model = ShapingModel::Galileo;
    std::vector<float> gain_db;
    std::vector<float> hz;
    std::vector<std::uint8_t> slope_db;
};

struct Source {
    std::string name;
    Filter hp;
    Shaping shaping;
    std::optional<float> distance_m;
    bool operator==(const Source&) const = default;
};

// Integer widths, maps, pairs and fixed tuples.
struct Device {
    std::string id;
    std::uint16_t channels = 0;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> by_rate;
    std::map<std::uint32_t, std::uint16_t> rates;
    std::array<float, 3> spl_db{};
    std::tuple<std::int8_t, std::int32_t, std::int64_t> signed_values{};
    double precise = 0;
    bool operator==(const Device&) const = default;
};

// Pretty-written like the settings files.
struct Parts {
    bool eq = true;
    bool zone_eq = true;
    bool hp = true;
    bool operator==(const Parts&) const = default;
};

struct WindowSettings {
    bool dark_mode = true;
    UiSize ui_size = UiSize::Tiny;
    std::string wing_ip;
    Parts wing_parts;
    std::uint8_t spl_smoothing = 3;
    float spl_range_top_db = -20.0f;
    std::vector<std::string> recent_projects;
    std::optional<std::string> last_project;
    std::vector<std::string> folded;
    std::map<std::uint32_t, std::uint16_t> rates;
    std::pair<float, float> range{0, 0};
    std::optional<Parts> extra_parts;
    bool operator==(const WindowSettings&) const = default;
};

// A list that is empty when missing although the record's default holds one element, a legacy
// field that is read and never written, and a field written by its own function.
struct Output {
    std::vector<std::uint64_t> channels{0};
    std::uint64_t legacy_channel = std::numeric_limits<std::uint64_t>::max();
    std::vector<float> gains;
    std::vector<bool> muted;
    bool operator==(const Output&) const = default;
};

// A record without fields: `()`.
struct NoFields {
    bool operator==(const NoFields&) const = default;
};

// A newtype record that unwrap_newtypes lets stand bare.
struct Meters {
    float value = 0;
    bool operator==(const Meters&) const = default;
};

// Nested without bound, for the depth limit.
struct Tree {
    std::vector<Tree> children;
    bool operator==(const Tree&) const = default;
};

struct Hello {
    std::uint32_t version = 0;
    std::uint64_t exe_mtime = 0;
    std::uint32_t pid = 0;
    bool operator==(const Hello&) const = default;
};

// Enums with content.
struct Name {
    std::string text;
    bool operator==(const Name&) const = default;
};
struct Visible {
    bool on = false;
    bool operator==(const Visible&) const = default;
};
using TraceSet = std::variant<Name, Visible>;

struct AddSource {
    std::string name;
    bool operator==(const AddSource&) const = default;
};
struct TraceEdit {
    std::uint32_t id = 0;
    TraceSet set;
    bool operator==(const TraceEdit&) const = default;
};
struct DeleteTrace {
    std::uint32_t id = 0;
    bool operator==(const DeleteTrace&) const = default;
};
struct Range {
    std::pair<float, float> span;
    bool operator==(const Range&) const = default;
};
using Edit = std::variant<AddSource, TraceEdit, DeleteTrace, Range>;

struct Start {
    bool operator==(const Start&) const = default;
};
struct Stop {
    bool operator==(const Stop&) const = default;
};
struct SetDelay {
    float ms = 0;
    bool operator==(const SetDelay&) const = default;
};
struct Rename {
    std::string from;
    std::string to;
    bool operator==(const Rename&) const = default;
};
struct Move {
    std::uint32_t from = 0;
    std::int16_t by = 0;
    bool operator==(const Move&) const = default;
};
struct EditCommand {
    Edit edit;
    bool operator==(const EditCommand&) const = default;
};
struct Exported {
    std::string name;
    kv::Result<std::string> data{kv::Err{std::string()}};
    bool operator==(const Exported& o) const {
        return name == o.name && data.ok() == o.data.ok() &&
               (data.ok() ? data.value() == o.data.value() : data.error() == o.data.error());
    }
};
using Command =
    std::variant<Start, Stop, SetDelay, Rename, Move, SetupRecord, Hello, EditCommand, Exported>;

// Everything at once, for round trips and fuzzing.
struct Everything {
    Session session;
    std::vector<Source> sources;
    std::vector<Device> devices;
    std::vector<Command> commands;
    WindowSettings settings;
    std::vector<Meters> meters;
    Output output;
    bool operator==(const Everything&) const = default;
};

Shaping to_shaping(const ShapingFile& f);

}  // namespace kv::ron::fixtures

// ---- Descriptions ----

namespace kv::ron {

template <>
struct Codec<fixtures::Curve> : Enum<fixtures::Curve> {
    static constexpr std::string_view name = "Curve";
    static constexpr std::array variants{
        unit("Flat", fixtures::Curve::Flat),
        unit("LivePa", fixtures::Curve::LivePa),
        alias("LivePaB", fixtures::Curve::LivePa),
    };
};

template <>
struct Codec<fixtures::FilterKind> : Enum<fixtures::FilterKind> {
    using K = fixtures::FilterKind;
    static constexpr std::string_view name = "FilterKind";
    static constexpr std::array variants{
        unit("Butterworth", K::Butterworth), unit("LinkwitzRiley", K::LinkwitzRiley),
        alias("Galileo", K::GalileoHp),      unit("GalileoHp", K::GalileoHp),
        unit("GalileoLp", K::GalileoLp),     unit("GalileoElliptic", K::GalileoElliptic),
    };
};

template <>
struct Codec<fixtures::ShapingModel> : Enum<fixtures::ShapingModel> {
    static constexpr std::string_view name = "ShapingModel";
    static constexpr std::array variants{
        unit("Galileo", fixtures::ShapingModel::Galileo),
        unit("Callisto", fixtures::ShapingModel::Callisto),
    };
};

template <>
struct Codec<fixtures::UiSize> : Enum<fixtures::UiSize> {
    static constexpr std::string_view name = "UiSize";
    static constexpr std::array variants{
        unit("Tiny", fixtures::UiSize::Tiny),
        unit("Small", fixtures::UiSize::Small),
        unit("Normal", fixtures::UiSize::Normal),
    };
};

template <>
struct Codec<fixtures::SetupRecord> : Record<fixtures::SetupRecord> {
    using T = fixtures::SetupRecord;
    static constexpr std::string_view name = "Setup";
    static inline const auto fields = std::tuple{
        field("cycles", &T::cycles).optional(),
        field("coherence_threshold", &T::coherence_threshold).optional(),
        field("average_secs", &T::average_secs).optional(),
        field("target", &T::target).optional(),
        field("bass_db", &T::bass_db).optional(),
    };
};

template <>
struct Codec<fixtures::Arrival> : Record<fixtures::Arrival> {
    using T = fixtures::Arrival;
    static constexpr std::string_view name = "Arrival";
    static inline const auto fields = std::tuple{field("ms", &T::ms), field("db", &T::db)};
};

template <>
struct Codec<fixtures::Layer> : Record<fixtures::Layer> {
    using T = fixtures::Layer;
    static constexpr std::string_view name = "Layer";
    static inline const auto fields =
        std::tuple{field("n", &T::n), field("scale", &T::scale), field("ir", &T::ir)};
};

template <>
struct Codec<fixtures::Filter> : Record<fixtures::Filter> {
    using T = fixtures::Filter;
    static constexpr std::string_view name = "Filter";
    static inline const auto fields = std::tuple{
        field("on", &T::on),
        field("kind", &T::kind),
        field("slope_db", &T::slope_db),
        field("hz", &T::hz),
    };
};

template <>
struct Codec<fixtures::Trace> : Record<fixtures::Trace> {
    using T = fixtures::Trace;
    static constexpr std::string_view name = "Trace";
    static inline const auto fields = std::tuple{
        field("name", &T::name).or_zero(),
        field("source", &T::source).or_zero(),
        field("position", &T::position).or_value("Position 1"),
        field("fs", &T::fs),
        field("n", &T::n).or_zero(),
        field("gate", &T::gate).or_zero(),
        field("h", &T::h),
        field("confidence", &T::confidence),
        field("arrivals", &T::arrivals).or_zero(),
        field("layers", &T::layers).or_zero(),
        field("visible", &T::visible).or_value(true),
        field("id", &T::id).or_zero(),
        field("flipped", &T::flipped).or_zero().write_if([](bool v) { return v; }),
    };
};

template <>
struct Codec<fixtures::Session> : Record<fixtures::Session> {
    using T = fixtures::Session;
    static constexpr std::string_view name = "Session";
    static inline const auto fields = std::tuple{
        field("sources", &T::sources).optional(),
        field("traces", &T::traces).optional(),
        field("position", &T::position).optional(),
        field("setup", &T::setup).optional(),
        field("name", &T::name).optional().write_if([](const std::string& s) {
            return !s.empty();
        }),
        field("dirty", &T::dirty).optional().write_if([](const T& s) { return s.dirty; }),
    };
};

template <>
struct Codec<fixtures::Shaping> : Record<fixtures::Shaping> {
    using T = fixtures::Shaping;
    static constexpr std::string_view name = "Shaping";
    static inline const auto fields = std::tuple{
        field("on", &T::on), field("model", &T::model),       field("gain_db", &T::gain_db),
        field("hz", &T::hz), field("slope_db", &T::slope_db),
    };
};

template <>
struct Codec<fixtures::ShapingFile> : Record<fixtures::ShapingFile> {
    using T = fixtures::ShapingFile;
    static constexpr std::string_view name = "ShapingFile";
    // A list or a tuple of any length.
    template <class E>
    static void any_sequence(Reader& r, std::vector<E>& v) {
        r.sequence([&] { r.read(v.emplace_back()); });
    }
    static inline const auto fields = std::tuple{
        field("on", &T::on),
        field("model", &T::model).optional(),
        field("gain_db", &T::gain_db).read_with(any_sequence<float>),
        field("hz", &T::hz).read_with(any_sequence<float>),
        field("slope_db", &T::slope_db).optional().read_with(any_sequence<std::uint8_t>),
    };
};

template <>
struct Codec<fixtures::Source> : Record<fixtures::Source> {
    using T = fixtures::Source;
    static constexpr std::string_view name = "Source";
    static inline const auto fields = std::tuple{
        field("name", &T::name),
        field("hp", &T::hp),
        field("shaping", &T::shaping).optional().read_with([](Reader& r, fixtures::Shaping& s) {
            s = fixtures::to_shaping(r.read<fixtures::ShapingFile>());
        }),
        field("distance_m", &T::distance_m).optional(),
    };
};

template <>
struct Codec<fixtures::Device> : Record<fixtures::Device> {
    using T = fixtures::Device;
    static constexpr std::string_view name = "Device";
    static inline const auto fields = std::tuple{
        field("id", &T::id),
        field("channels", &T::channels),
        field("by_rate", &T::by_rate),
        field("rates", &T::rates).or_zero(),
        field("spl_db", &T::spl_db).or_zero(),
        field("signed_values", &T::signed_values).or_zero(),
        field("precise", &T::precise).or_zero(),
    };
};

template <>
struct Codec<fixtures::Parts> : Record<fixtures::Parts> {
    using T = fixtures::Parts;
    static constexpr std::string_view name = "Parts";
    static inline const auto fields = std::tuple{
        field("eq", &T::eq),
        field("zone_eq", &T::zone_eq).or_value(true),
        field("hp", &T::hp),
    };
};

template <>
struct Codec<fixtures::WindowSettings> : Record<fixtures::WindowSettings> {
    using T = fixtures::WindowSettings;
    static constexpr std::string_view name = "Settings";
    static inline const auto fields = std::tuple{
        field("dark_mode", &T::dark_mode).optional(),
        field("ui_size", &T::ui_size).optional(),
        field("wing_ip", &T::wing_ip).optional(),
        field("wing_parts", &T::wing_parts).optional(),
        field("spl_smoothing", &T::spl_smoothing).optional(),
        field("spl_range_top_db", &T::spl_range_top_db).optional(),
        field("recent_projects", &T::recent_projects).optional(),
        field("last_project", &T::last_project).optional(),
        field("folded", &T::folded).optional(),
        field("rates", &T::rates).optional(),
        field("range", &T::range).optional(),
        field("extra_parts", &T::extra_parts).optional(),
    };
};

template <>
struct Codec<fixtures::Output> : Record<fixtures::Output> {
    using T = fixtures::Output;
    static constexpr std::string_view name = "Output";
    static inline const auto fields = std::tuple{
        field("channels", &T::channels).or_value(std::vector<std::uint64_t>{}),
        field("channel", &T::legacy_channel)
            .or_value(std::numeric_limits<std::uint64_t>::max())
            .read_only(),
        // Written as a tuple, read as a list or a tuple.
        field("gains", &T::gains)
            .or_zero()
            .write_with([](Writer& w, const std::vector<float>& g) {
                if (!w.open_tuple()) return;
                for (float x : g) {
                    w.item();
                    w.write_f32(x);
                }
                w.close_tuple();
            })
            .read_with(Codec<fixtures::ShapingFile>::any_sequence<float>),
        field("muted", &T::muted).or_zero(),
    };
};

template <>
struct Codec<fixtures::NoFields> : Record<fixtures::NoFields> {
    static constexpr std::string_view name = "NoFields";
    static inline const auto fields = std::tuple<>{};
};

template <>
struct Codec<fixtures::Meters> : Newtype<fixtures::Meters> {
    static constexpr std::string_view name = "Meters";
    static constexpr auto member = &fixtures::Meters::value;
};

template <>
struct Codec<fixtures::Tree> : Record<fixtures::Tree> {
    static constexpr std::string_view name = "Tree";
    static inline const auto fields =
        std::tuple{field("children", &fixtures::Tree::children).or_zero()};
};

template <>
struct Codec<fixtures::Hello> : Record<fixtures::Hello> {
    using T = fixtures::Hello;
    static constexpr std::string_view name = "Hello";
    static inline const auto fields = std::tuple{
        field("version", &T::version),
        field("exe_mtime", &T::exe_mtime),
        field("pid", &T::pid),
    };
};

template <>
struct Codec<fixtures::TraceSet> : Variant<fixtures::TraceSet> {
    static constexpr std::string_view name = "TraceSet";
    static inline const auto variants = std::tuple{
        newtype("Name", &fixtures::Name::text),
        newtype("Visible", &fixtures::Visible::on),
    };
};

template <>
struct Codec<fixtures::Edit> : Variant<fixtures::Edit> {
    using TE = fixtures::TraceEdit;
    static constexpr std::string_view name = "Edit";
    static inline const auto variants = std::tuple{
        newtype("AddSource", &fixtures::AddSource::name),
        struct_variant<TE>("Trace", field("id", &TE::id), field("set", &TE::set)),
        newtype("DeleteTrace", &fixtures::DeleteTrace::id),
        newtype("Range", &fixtures::Range::span),
    };
};

template <>
struct Codec<fixtures::Command> : Variant<fixtures::Command> {
    using R = fixtures::Rename;
    using X = fixtures::Exported;
    static constexpr std::string_view name = "Command";
    static inline const auto variants = std::tuple{
        unit<fixtures::Start>("Start"),
        unit<fixtures::Start>("Begin").alias(),
        unit<fixtures::Stop>("Stop"),
        newtype("SetDelay", &fixtures::SetDelay::ms),
        struct_variant<R>("Rename", field("from", &R::from), field("to", &R::to)),
        tuple_variant("Move", &fixtures::Move::from, &fixtures::Move::by),
        newtype<fixtures::SetupRecord>("SetSetup"),
        newtype<fixtures::Hello>("Hello"),
        newtype("Edit", &fixtures::EditCommand::edit),
        struct_variant<X>("Exported", field("name", &X::name), field("data", &X::data)),
    };
};

template <>
struct Codec<fixtures::Everything> : Record<fixtures::Everything> {
    using T = fixtures::Everything;
    static constexpr std::string_view name = "Everything";
    static inline const auto fields = std::tuple{
        field("session", &T::session).optional(),   field("sources", &T::sources).optional(),
        field("devices", &T::devices).optional(),   field("commands", &T::commands).optional(),
        field("settings", &T::settings).optional(), field("meters", &T::meters).optional(),
        field("output", &T::output).optional(),
    };
};

}  // namespace kv::ron

namespace kv::ron::fixtures {

inline Shaping to_shaping(const ShapingFile& f) {
    Shaping s;
    s.on = f.on;
    s.model = f.model;
    if (f.model == ShapingModel::Callisto) {
        s.hz = {62, 250, 1000, 4000};
        s.slope_db = {12, 12, 12, 12};
    }
    for (std::size_t i = 0; i < f.gain_db.size() && i < s.gain_db.size(); ++i)
        s.gain_db[i] = f.gain_db[i];
    for (std::size_t i = 0; i < f.hz.size() && i < s.hz.size(); ++i)
        s.hz[i] = f.hz[i];
    for (std::size_t i = 0; i < f.slope_db.size() && i < s.slope_db.size(); ++i)
        s.slope_db[i] = f.slope_db[i];
    return s;
}

}  // namespace kv::ron::fixtures
