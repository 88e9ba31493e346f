/*
 * Maps the project's enums and records to and from text, with one Codec specialisation per type
 * that pairs a type name with a table of strings or fields. A table may point at members whose
 * types have codecs of their own here, as Source does with Shaping and Zone with Air, so reading
 * descends from one codec to the next. Shaping differs: its read goes through the looser
 * ShapingFile and then fills fixed arrays. The tables only move fields, so the points of a trace,
 * which are not among them, have to be rebuilt after a read with refresh_points.
 */
#pragma once
// Text form of the project records: which fields are written and when, and what a missing field
// takes on reading. Every default is spelled out rather than kept from the target, because a
// record may be read over one that is not new (an air band starts off, a read band is on).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "project/records.hpp"
#include "project/strip_records.hpp"
#include "project/trace.hpp"
#include "ron/ron.hpp"

namespace kv::ron {

// ---- Strip parts and enums ----

template <>
struct Codec<kv::project::BandKind> : Enum<kv::project::BandKind> {
    using E = kv::project::BandKind;
    static constexpr std::string_view name = "BandKind";
    // These strings are what saved text holds, and they are separate from the enumerators. An
    // enumerator can be renamed without touching files, but a changed string no longer matches
    // text that carries the old one unless an alias is kept for it.
    static constexpr std::array variants{unit("Peak", E::Peak), unit("LowShelf", E::LowShelf),
                                         unit("HighShelf", E::HighShelf)};
};

template <>
struct Codec<kv::project::FilterKind> : Enum<kv::project::FilterKind> {
    using E = kv::project::FilterKind;
    static constexpr std::string_view name = "FilterKind";
    // Two strings lead to GalileoHp: its own name, entered as a unit, and Galileo, entered as an
    // alias. Both entries must name the same enumerator.
    static constexpr std::array variants{
        unit("Butterworth", E::Butterworth), unit("LinkwitzRiley", E::LinkwitzRiley),
        alias("Galileo", E::GalileoHp),      unit("GalileoHp", E::GalileoHp),
        unit("GalileoLp", E::GalileoLp),     unit("GalileoElliptic", E::GalileoElliptic)};
};

template <>
struct Codec<kv::project::QConv> : Enum<kv::project::QConv> {
    using E = kv::project::QConv;
    static constexpr std::string_view name = "QConv";
    // Galileo is an enumerator in its own right here, unlike in FilterKind, where the same string
    // is an alias for GalileoHp. Each table is looked up for its own type, so the two do not
    // clash.
    static constexpr std::array variants{unit("Rbj", E::Rbj), unit("Wing", E::Wing),
                                         unit("AllenHeath", E::AllenHeath),
                                         unit("Galileo", E::Galileo)};
};

template <>
struct Codec<kv::project::ShapingModel> : Enum<kv::project::ShapingModel> {
    using E = kv::project::ShapingModel;
    static constexpr std::string_view name = "ShapingModel";
    static constexpr std::array variants{unit("Galileo", E::Galileo),
                                         unit("Callisto", E::Callisto)};
};

template <>
struct Codec<kv::project::Curve> : Enum<kv::project::Curve> {
    using E = kv::project::Curve;
    static constexpr std::string_view name = "Curve";
    // LivePaB reads as LivePa and the difference is not kept, so a value read from either string
    // is the same afterwards.
    static constexpr std::array variants{unit("Flat", E::Flat), unit("LivePa", E::LivePa),
                                         alias("LivePaB", E::LivePa)};
};

template <>
struct Codec<kv::project::Band> : Record<kv::project::Band> {
    using T = kv::project::Band;
    static constexpr std::string_view name = "Band";
    // A band given only as hz, gain_db and q reads as a Peak that is on. Those three have no
    // fallback.
    static inline const auto fields = std::tuple{
        field("hz", &T::hz),
        field("gain_db", &T::gain_db),
        field("q", &T::q),
        field("on", &T::on).or_value(true),
        field("kind", &T::kind).or_value(kv::project::BandKind::Peak),
    };
};

template <>
struct Codec<kv::project::Filter> : Record<kv::project::Filter> {
    using T = kv::project::Filter;
    static constexpr std::string_view name = "Filter";
    // No field has a fallback or a write condition, so a filter that is off still carries its
    // kind, slope and frequency and gets them back when it is switched on again.
    static inline const auto fields = std::tuple{
        field("on", &T::on),
        field("kind", &T::kind),
        field("slope_db", &T::slope_db),
        field("hz", &T::hz),
    };
};

template <>
struct Codec<kv::project::Parts> : Record<kv::project::Parts> {
    using T = kv::project::Parts;
    static constexpr std::string_view name = "Parts";
    // Parts that leave out zone_eq or air read with that part switched on. The other five fields
    // have no fallback.
    static inline const auto fields = std::tuple{
        field("eq", &T::eq),
        field("zone_eq", &T::zone_eq).or_value(true),
        field("air", &T::air).or_value(true),
        field("hp", &T::hp),
        field("lp", &T::lp),
        field("delay", &T::delay),
        field("polarity", &T::polarity),
    };
};

// ---- Source strip ----

// The shaping as files have held it: sequences of any length (as a list or a tuple), the model
// and the slopes optional. What is given replaces the model's nominal values in order.
struct ShapingFile {
    bool on = false;
    kv::project::ShapingModel model = kv::project::ShapingModel::Galileo;
    // Vectors rather than arrays, so the number of entries in the text is not enforced here. The
    // position of an entry decides which nominal value it replaces.
    std::vector<float> gain_db;
    std::vector<float> hz;
    // Stays empty when the text has no slopes, which leaves all the slopes of the model in place.
    std::vector<std::uint8_t> slope_db;
};

namespace project_detail {
// Reads a sequence of any length into a vector by appending a zero element for each entry and
// reading into it in place. The reference from emplace_back is used only within that one step, so
// the vector is free to reallocate as it grows.
template <class E>
void read_sequence(Reader& r, std::vector<E>& out) {
    // The vector may hold entries from an earlier read; without this the new ones would be
    // appended after them and land at the wrong positions.
    out.clear();
    r.sequence([&] { r.read(out.emplace_back()); });
}
}  // namespace project_detail

template <>
struct Codec<ShapingFile> : Record<ShapingFile> {
    using T = ShapingFile;
    static constexpr std::string_view name = "ShapingFile";
    // A missing slope_db becomes an empty vector, which the Shaping read treats as nothing to
    // replace. gain_db and hz have no such fallback, though an empty sequence given for either has
    // the same effect.
    static inline const auto fields = std::tuple{
        field("on", &T::on),
        field("model", &T::model).or_value(kv::project::ShapingModel::Galileo),
        field("gain_db", &T::gain_db).read_with(project_detail::read_sequence<float>),
        field("hz", &T::hz).read_with(project_detail::read_sequence<float>),
        field("slope_db", &T::slope_db)
            .or_zero()
            .read_with(project_detail::read_sequence<std::uint8_t>),
    };
};

template <>
struct Codec<kv::project::Shaping> : Record<kv::project::Shaping> {
    using T = kv::project::Shaping;
    // Equal to the name in the ShapingFile codec, because text written from this table is read
    // back through that codec. Change both together.
    static constexpr std::string_view name = "ShapingFile";
    // No defaults appear here because the read below replaces the one from Record and takes its
    // defaults from the ShapingFile table. A field added here has to be added there and copied in
    // read as well.
    static inline const auto fields = std::tuple{
        field("on", &T::on), field("model", &T::model),       field("gain_db", &T::gain_db),
        field("hz", &T::hz), field("slope_db", &T::slope_db),
    };
    // Builds the shaping in layers: nominal values, then those of the model, then what the text
    // gave. For example, Callisto with hz of 80 and 200 and no slopes gives hz 80, 200, 1000, 4000
    // and four slopes of 12.
    static void read(Reader& r, kv::project::Shaping& v) {
        ShapingFile file;
        r.read(file);
        // Starts from a new Shaping so that entries the text leaves out take nominal values and
        // not those of the record being read over.
        v = kv::project::Shaping{};
        v.on = file.on;
        v.model = file.model;
        // Callisto has its own nominal hz and slopes, while its gains stay those of a new Shaping.
        // This must come before the copies below, or it would overwrite the values from the text.
        if (file.model == kv::project::ShapingModel::Callisto) {
            v.hz = {62.0f, 250.0f, 1000.0f, 4000.0f};
            v.slope_db = {12, 12, 12, 12};
        }
        // Entries past the array's length are dropped; missing ones stay nominal.
        auto take = [](auto& dst, const auto& src) {
            // Bounded by the shorter of the two sizes, so neither a short nor a long sequence is
            // indexed past its end.
            for (std::size_t i = 0; i < dst.size() && i < src.size(); ++i)
                dst[i] = src[i];
        };
        take(v.gain_db, file.gain_db);
        take(v.hz, file.hz);
        take(v.slope_db, file.slope_db);
    }
};

template <>
struct Codec<kv::project::Air> : Record<kv::project::Air> {
    using T = kv::project::Air;
    static constexpr std::string_view name = "Air";
    // Only distance_m has a fallback, which is zero.
    static inline const auto fields = std::tuple{
        field("on", &T::on),
        field("strength_pct", &T::strength_pct),
        field("distance_m", &T::distance_m).or_zero(),
        field("band", &T::band),
    };
};

template <>
struct Codec<kv::project::Zone> : Record<kv::project::Zone> {
    using T = kv::project::Zone;
    static constexpr std::string_view name = "Zone";
    // A zone without air takes a new Air, whose band starts off. A zone that has air reads its
    // band through the Band codec, where a missing on means true, so the two cases differ.
    static inline const auto fields = std::tuple{
        field("position", &T::position),
        field("bands", &T::bands),
        field("peq", &T::peq).or_value(true),
        field("air", &T::air).or_value(kv::project::Air{}),
    };
};

template <>
struct Codec<kv::project::Dest> : Variant<kv::project::Dest> {
    static constexpr std::string_view name = "Dest";
    // The text holds the value of target directly inside Wing, with no field name around it. A
    // further alternative in Dest needs its own entry here.
    static inline const auto variants = std::tuple{newtype("Wing", &kv::project::WingDest::target)};
};

template <>
struct Codec<kv::project::Route> : Record<kv::project::Route> {
    using T = kv::project::Route;
    static constexpr std::string_view name = "Route";
    static inline const auto fields = std::tuple{
        field("zone", &T::zone),
        field("parts", &T::parts),
        field("dest", &T::dest),
    };
};

template <>
struct Codec<kv::project::Source> : Record<kv::project::Source> {
    using T = kv::project::Source;
    static constexpr std::string_view name = "Source";
    // The fields from name to lp have no fallback. Of the rest, missing lists become empty and
    // missing switches become true. A missing shaping is a new Shaping, while one that is present
    // goes through the read above and its model's nominal values.
    static inline const auto fields = std::tuple{
        field("name", &T::name),
        field("gain_db", &T::gain_db),
        field("delay_ms", &T::delay_ms),
        field("invert", &T::invert),
        field("hp", &T::hp),
        field("lp", &T::lp),
        field("shaping", &T::shaping).or_value(kv::project::Shaping{}),
        field("bands", &T::bands).or_zero(),
        field("q_as", &T::q_as).or_value(kv::project::QConv::Rbj),
        field("shelves", &T::shelves).or_value(true),
        field("peq", &T::peq).or_value(true),
        field("zones", &T::zones).or_zero(),
        field("split_hz", &T::split_hz).or_value(1000.0f),
        field("routes", &T::routes).or_zero(),
        field("reflect_trust", &T::reflect_trust).or_value(1.0f),
        field("reflect_shown", &T::reflect_shown).or_value(true),
    };
};

// ---- Trace ----

template <>
struct Codec<kv::tf::Arrival> : Record<kv::tf::Arrival> {
    using T = kv::tf::Arrival;
    static constexpr std::string_view name = "Arrival";
    static inline const auto fields = std::tuple{
        field("ms", &T::ms),
        field("db", &T::db),
    };
};

template <>
struct Codec<kv::project::Layer> : Record<kv::project::Layer> {
    using T = kv::project::Layer;
    static constexpr std::string_view name = "Layer";
    // The three belong together: to_frame multiplies the integers in ir by scale and uses n to
    // place them in the frame, so none has a fallback.
    static inline const auto fields = std::tuple{
        field("n", &T::n),
        field("scale", &T::scale),
        field("ir", &T::ir),
    };
};

// A season's project holds thousands of traces, each a few kilobytes of numbers.
template <>
inline constexpr bool read_in_parts<kv::project::Trace> = true;

// A missing n reads as zero, which is a meaningful value: Trace::check then expects one value per
// point of the fixed grid. The flipped flag is a record of state and not an instruction, since
// set_flipped has already negated h and the layers that are written. A reader must therefore not
// negate them again.
template <>
struct Codec<kv::project::Trace> : Record<kv::project::Trace> {
    using T = kv::project::Trace;
    static constexpr std::string_view name = "Trace";
    // `windowed` and `points` are derived: never written, and a field of those names is skipped.
    static inline const auto fields = std::tuple{
        field("name", &T::name).or_zero(),
        field("source", &T::source).or_zero(),
        field("position", &T::position).or_value(std::string("Position 1")),
        field("fs", &T::fs),
        field("n", &T::n).or_zero(),
        field("delay_samples", &T::delay_samples).or_zero(),
        field("gate", &T::gate).or_zero(),
        field("h", &T::h),
        field("confidence", &T::confidence),
        field("ir", &T::ir).or_zero(),
        field("ir_ms", &T::ir_ms).or_zero(),
        field("arrivals", &T::arrivals).or_zero(),
        field("layers", &T::layers).or_zero(),
        field("cal", &T::cal).or_zero(),
        field("visible", &T::visible).or_value(true),
        field("used", &T::used).or_value(true),
        field("id", &T::id).or_zero(),
        field("frame_size", &T::frame_size).or_zero(),
        field("flipped", &T::flipped).or_zero().write_if([](bool v) { return v; }),
    };
};

// ---- Session and project ----

template <>
struct Codec<kv::project::Design> : Record<kv::project::Design> {
    using T = kv::project::Design;
    static constexpr std::string_view name = "Design";
    static inline const auto fields = std::tuple{field("sources", &T::sources)};
};

template <>
struct Codec<kv::project::Setup> : Record<kv::project::Setup> {
    using T = kv::project::Setup;
    static constexpr std::string_view name = "Setup";
    // Fallbacks come from Setup::defaults() and not from a new Setup, the same source Session uses
    // when the whole setup is missing. A partial setup and an absent one therefore agree.
    static inline const auto fields = std::tuple{
        field("cycles", &T::cycles).or_value(kv::project::Setup::defaults().cycles),
        field("coherence_threshold", &T::coherence_threshold)
            .or_value(kv::project::Setup::defaults().coherence_threshold),
        field("average_secs", &T::average_secs)
            .or_value(kv::project::Setup::defaults().average_secs),
        field("target", &T::target).or_value(kv::project::Setup::defaults().target),
        field("bass_db", &T::bass_db).or_value(kv::project::Setup::defaults().bass_db),
    };
};

template <>
struct Codec<kv::project::Session> : Record<kv::project::Session> {
    using T = kv::project::Session;
    // Apart from name and dirty, which have a write condition, the fields are written whatever
    // their value. Every field has a fallback, so a session with none of them still reads.
    static constexpr std::string_view name = "Session";
    // `name` and `dirty` are the autosave's: a project saved under its own name has neither.
    static inline const auto fields = std::tuple{
        field("sources", &T::sources).or_zero(),
        field("traces", &T::traces).or_zero(),
        field("design", &T::design).or_zero(),
        field("position", &T::position).or_zero(),
        field("setup", &T::setup).or_value(kv::project::Setup::defaults()),
        field("name", &T::name).or_zero().write_if([](const std::string& v) { return !v.empty(); }),
        field("dirty", &T::dirty).or_zero().write_if([](bool v) { return v; }),
    };
};

template <>
struct Codec<kv::project::Project> : Record<kv::project::Project> {
    using T = kv::project::Project;
    static constexpr std::string_view name = "Project";
    // These four names also open the Session table, where each has a fallback; here none has one.
    static inline const auto fields = std::tuple{
        field("sources", &T::sources),
        field("traces", &T::traces),
        field("design", &T::design),
        field("position", &T::position),
    };
};

template <>
struct Codec<kv::project::ProjectFile> : Record<kv::project::ProjectFile> {
    using T = kv::project::ProjectFile;
    static constexpr std::string_view name = "ProjectFile";
    // The same two names that Session writes only when set. Here they have neither a write
    // condition nor a fallback.
    static inline const auto fields = std::tuple{
        field("name", &T::name),
        field("dirty", &T::dirty),
    };
};

}  // namespace kv::ron
