#pragma once
// Text form of the protocol's records and enums. Every field of the protocol's own records is
// required on reading, except the two parts of Frames and `found_delay`, which read as absent
// when missing; names must match exactly.
#include <string_view>
#include <tuple>

#include "project/snapshot.hpp"
#include "project/text_form.hpp"
#include "proto/command.hpp"
#include "proto/edit.hpp"
#include "proto/records.hpp"
#include "proto/to_ui.hpp"
#include "ron/ron.hpp"
#include "settings/text_form.hpp"
#include "tf/grid.hpp"

namespace kv::ron {

// ---- Frames ----

template <>
struct Codec<kv::tf::Point> : Record<kv::tf::Point> {
    using T = kv::tf::Point;
    static constexpr std::string_view name = "Point";
    static inline const auto fields = std::tuple{
        field("freq", &T::freq),
        field("mag_db", &T::mag_db),
        field("phase_deg", &T::phase_deg),
        field("coherence", &T::coherence),
    };
};

template <>
struct Codec<kv::project::Snapshot> : Record<kv::project::Snapshot> {
    using T = kv::project::Snapshot;
    static constexpr std::string_view name = "Snapshot";
    static inline const auto fields = std::tuple{
        field("points", &T::points),
        field("accumulated", &T::accumulated),
        field("accumulating", &T::accumulating),
        field("fill", &T::fill),
        field("ir", &T::ir),
        field("ir_ms", &T::ir_ms),
        field("arrivals", &T::arrivals),
        field("spectrum", &T::spectrum),
        field("harmonics", &T::harmonics),
        field("frame", &T::frame),
        field("sample_rate", &T::sample_rate),
        field("delay_samples", &T::delay_samples),
        field("gate", &T::gate),
        field("found_delay", &T::found_delay).or_zero(),  // none while the search has no result
        field("found_quality", &T::found_quality),
        field("frames", &T::frames),
        field("mic_db", &T::mic_db),
        field("ref_db", &T::ref_db),
        field("status", &T::status),
        field("subject", &T::subject),
        field("warning", &T::warning),
        field("running", &T::running),
        field("lost", &T::lost),
        // Newer than the rest: read as 0 when missing, written only when not 0.
        field("dropouts", &T::dropouts).or_zero().write_if([](std::uint64_t n) { return n != 0; }),
        field("recent_dropouts", &T::recent_dropouts).or_zero().write_if([](std::uint64_t n) {
            return n != 0;
        }),
        field("no_input_ms", &T::no_input_ms).or_zero().write_if([](std::uint64_t n) {
            return n != 0;
        }),
    };
};

template <>
struct Codec<kv::proto::MeterSnapshot> : Record<kv::proto::MeterSnapshot> {
    using T = kv::proto::MeterSnapshot;
    static constexpr std::string_view name = "MeterSnapshot";
    // clang-format off
    static inline const auto fields = std::tuple{
        field("spectrum", &T::spectrum),
        field("spectrum_peak", &T::spectrum_peak),
        field("spl_db", &T::spl_db),
        field("leq_db", &T::leq_db),
        field("leq_secs", &T::leq_secs),
        field("max_db", &T::max_db),
        field("mic_db", &T::mic_db),
        field("frames", &T::frames),
        field("clipping", &T::clipping),
        field("status", &T::status),
        field("warning", &T::warning),
        field("running", &T::running),
        field("lost", &T::lost),
        field("sample_rate", &T::sample_rate),
        field("hop_secs", &T::hop_secs),
    };
    // clang-format on
};

template <>
struct Codec<kv::proto::Frames> : Record<kv::proto::Frames> {
    using T = kv::proto::Frames;
    static constexpr std::string_view name = "Frames";
    static inline const auto fields = std::tuple{
        field("transfer", &T::transfer).or_zero(),
        field("meter", &T::meter).or_zero(),
    };
};

// ---- Devices, run, greeting, state ----

template <>
struct Codec<kv::proto::AudioDevice> : Record<kv::proto::AudioDevice> {
    using T = kv::proto::AudioDevice;
    static constexpr std::string_view name = "AudioDevice";
    static inline const auto fields = std::tuple{
        field("id", &T::id),
        field("name", &T::name),
        field("channels", &T::channels),
        field("by_rate", &T::by_rate),
    };
};

template <>
struct Codec<kv::proto::Run> : Record<kv::proto::Run> {
    using T = kv::proto::Run;
    static constexpr std::string_view name = "Run";
    static inline const auto fields = std::tuple{
        field("running", &T::running), field("finding", &T::finding), field("lost", &T::lost),
        field("status", &T::status),   field("warning", &T::warning), field("pending", &T::pending),
    };
};

template <>
struct Codec<kv::proto::Hello> : Record<kv::proto::Hello> {
    using T = kv::proto::Hello;
    static constexpr std::string_view name = "Hello";
    static inline const auto fields = std::tuple{
        field("version", &T::version),
        field("exe_mtime", &T::exe_mtime),
        field("pid", &T::pid),
    };
};

template <>
struct Codec<kv::proto::State> : Record<kv::proto::State> {
    using T = kv::proto::State;
    static constexpr std::string_view name = "State";
    static inline const auto fields = std::tuple{
        field("settings", &T::settings), field("inputs", &T::inputs),
        field("outputs", &T::outputs),   field("run", &T::run),
        field("project", &T::project),   field("file", &T::file),
        field("projects", &T::projects), field("mic_cals", &T::mic_cals),
    };
};

// ---- SPL log ----

template <>
struct Codec<kv::proto::SplResolution> : Enum<kv::proto::SplResolution> {
    static constexpr std::string_view name = "SplResolution";
    static constexpr std::array variants{
        unit("Second", kv::proto::SplResolution::Second),
        unit("Minute", kv::proto::SplResolution::Minute),
        unit("QuarterHour", kv::proto::SplResolution::QuarterHour)};
};

template <>
struct Codec<kv::proto::SplEntry> : Record<kv::proto::SplEntry> {
    using T = kv::proto::SplEntry;
    static constexpr std::string_view name = "SplEntry";
    static inline const auto fields = std::tuple{
        field("time_ms", &T::time_ms), field("offset_min", &T::offset_min),
        field("samples", &T::samples), field("laeq", &T::laeq),
        field("lceq", &T::lceq),       field("lafmax", &T::lafmax),
        field("lcfmax", &T::lcfmax),   field("calibrated", &T::calibrated),
        field("marks", &T::marks),
    };
};

template <>
struct Codec<kv::proto::SplSeries> : Record<kv::proto::SplSeries> {
    using T = kv::proto::SplSeries;
    static constexpr std::string_view name = "SplSeries";
    static inline const auto fields = std::tuple{
        field("from_ms", &T::from_ms),
        field("to_ms", &T::to_ms),
        field("resolution", &T::resolution),
        field("next_ms", &T::next_ms),
        field("start_ms", &T::start_ms),
        field("dt_ms", &T::dt_ms),
        field("seconds", &T::seconds),
        field("laeq", &T::laeq),
        field("lceq", &T::lceq),
        field("lafmax", &T::lafmax),
        field("lcfmax", &T::lcfmax),
        field("marks", &T::marks),
        field("offsets", &T::offsets),
    };
};

// ---- Edits ----

template <>
struct Codec<kv::proto::TraceSet> : Variant<kv::proto::TraceSet> {
    static constexpr std::string_view name = "TraceSet";
    static inline const auto variants = std::tuple{
        newtype("Name", &kv::proto::trace_set::Name::name),
        newtype("Visible", &kv::proto::trace_set::Visible::value),
        newtype("Used", &kv::proto::trace_set::Used::value),
        newtype("Flipped", &kv::proto::trace_set::Flipped::value),
    };
};

template <>
struct Codec<kv::proto::Edit> : Variant<kv::proto::Edit> {
    static constexpr std::string_view name = "Edit";
    static inline const auto variants = [] {
        namespace e = kv::proto::edit;
        return std::tuple{
            newtype("Source", &e::Source::strip),
            newtype("AddSource", &e::AddSource::name),
            struct_variant<e::RenameSource>("RenameSource", field("old", &e::RenameSource::old),
                                            field("new", &e::RenameSource::new_)),
            newtype("DeleteSource", &e::DeleteSource::name),
            newtype("Position", &e::Position::name),
            struct_variant<e::RenamePosition>("RenamePosition",
                                              field("old", &e::RenamePosition::old),
                                              field("new", &e::RenamePosition::new_)),
            newtype("DeletePosition", &e::DeletePosition::name),
            struct_variant<e::Trace>("Trace", field("id", &e::Trace::id),
                                     field("set", &e::Trace::set)),
            newtype("DeleteTrace", &e::DeleteTrace::id),
        };
    }();
};

// ---- Commands ----

template <>
struct Codec<kv::proto::Command> : Variant<kv::proto::Command> {
    static constexpr std::string_view name = "Command";
    static inline const auto variants = [] {
        namespace c = kv::proto::cmd;
        return std::tuple{
            newtype("SetSettings", &c::SetSettings::settings),
            unit<c::Start>("Start"),
            unit<c::Stop>("Stop"),
            unit<c::FindDelay>("FindDelay"),
            unit<c::CancelFind>("CancelFind"),
            unit<c::AcceptFind>("AcceptFind"),
            newtype("SetDelay", &c::SetDelay::ms),
            unit<c::ClearAccumulated>("ClearAccumulated"),
            unit<c::ResetMeter>("ResetMeter"),
            unit<c::Snap>("Snap"),
            struct_variant<c::Store>("Store", field("source", &c::Store::source),
                                     field("name", &c::Store::name)),
            unit<c::Discard>("Discard"),
            newtype("Edit", &c::Edit::edit),
            unit<c::New>("New"),
            newtype("Open", &c::Open::name),
            unit<c::Save>("Save"),
            newtype("SaveAs", &c::SaveAs::name),
            struct_variant<c::Rename>("Rename", field("from", &c::Rename::from),
                                      field("to", &c::Rename::to)),
            newtype("Delete", &c::Delete::name),
            struct_variant<c::Import>("Import", field("name", &c::Import::name),
                                      field("data", &c::Import::data)),
            newtype("Export", &c::Export::name),
            struct_variant<c::AddMicCal>("AddMicCal", field("name", &c::AddMicCal::name),
                                         field("text", &c::AddMicCal::text),
                                         field("spl", &c::AddMicCal::spl)),
            newtype("RemoveMicCal", &c::RemoveMicCal::name),
            unit<c::Shutdown>("Shutdown"),
            struct_variant<c::SplLog>(
                "SplLog", field("from_ms", &c::SplLog::from_ms), field("to_ms", &c::SplLog::to_ms),
                field("resolution", &c::SplLog::resolution), field("follow", &c::SplLog::follow)),
        };
    }();
};

// ---- Engine messages ----

template <>
struct Codec<kv::proto::Delta> : Variant<kv::proto::Delta> {
    static constexpr std::string_view name = "Delta";
    static inline const auto variants = [] {
        namespace d = kv::proto::delta;
        return std::tuple{
            newtype("Settings", &d::Settings::settings),
            newtype("Run", &d::Run::run),
            struct_variant<d::Devices>("Devices", field("inputs", &d::Devices::inputs),
                                       field("outputs", &d::Devices::outputs)),
            newtype("Edit", &d::Edit::edit),
            newtype("TraceAdded", &d::TraceAdded::trace),
            newtype("Traces", &d::Traces::traces),
            struct_variant<d::Loaded>("Loaded", field("project", &d::Loaded::project),
                                      field("file", &d::Loaded::file)),
            newtype("File", &d::File::file),
            newtype("Projects", &d::Projects::names),
            newtype("MicCals", &d::MicCals::names),
            newtype("Notice", &d::Notice::text),
            unit<d::Stopping>("Stopping"),
            struct_variant<d::SplSecond>("SplSecond", field("entry", &d::SplSecond::entry),
                                         field("rolling_db", &d::SplSecond::rolling_db),
                                         field("minutes_left", &d::SplSecond::minutes_left)),
        };
    }();
};

template <>
struct Codec<kv::proto::ToUi> : Variant<kv::proto::ToUi> {
    static constexpr std::string_view name = "ToUi";
    static inline const auto variants = [] {
        namespace u = kv::proto::to_ui;
        return std::tuple{
            newtype<kv::proto::Hello>("Hello"),
            newtype<kv::proto::State>("State"),
            struct_variant<u::Delta>("Delta", field("ack", &u::Delta::ack),
                                     field("delta", &u::Delta::delta)),
            newtype<kv::proto::Frames>("Frames"),
            struct_variant<u::Exported>("Exported", field("name", &u::Exported::name),
                                        field("data", &u::Exported::data)),
            newtype("SplLog", &u::SplLog::series),
        };
    }();
};

}  // namespace kv::ron
