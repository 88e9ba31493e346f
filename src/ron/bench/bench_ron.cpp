// Writing and reading a large record of the kind a live display streams (three series of 240
// readings of four floats, 600 more floats, small fields), in RON and, as the peer, in JSON with
// nlohmann-json. Items are records; bytes are each format's own text.
// BM_RonReadLongList: a season's worth of curves (16,000 records of a name and 500 floats, about
// 50 MB of text), read in order (/0) and, opted in, in parts on several threads (/1).
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ron/ron.hpp"

namespace {

// Measures one fixed record and one long list as they pass between C++ values and text. The RON
// side works from the Codec specialisations, which list each record's fields for both writing and
// reading; the JSON side works from the to_json and from_json overloads, which nlohmann-json finds
// through the argument types. The four frame benchmarks share the value that frame() builds once,
// so both formats carry the same data. The long-list benchmark builds its own text for each run
// and picks one of two Curve types to choose the way of reading. A member added to a struct has to
// be added to its codec and to both JSON functions.
struct Reading {
    float time = 0, height = 0, direction = 0, certainty = 0;
};
struct Mark {
    float at = 0, level = 0;
};
struct Series {
    std::string name;
    std::vector<Reading> readings;
};
// make_frame names these members in designated initialisers, which must follow the declaration
// order; moving a member here means moving it there, and may change which random draws it gets.
struct Frame {
    std::uint64_t sequence = 0;
    std::vector<Series> series;
    std::array<float, 10> summary{};
    std::vector<float> trace;
    float trace_span = 0;
    std::vector<Mark> marks;
    // The 8-bit number is written as an integer, not as a character. A pair is `(2,-38.5)` in RON
    // and a two-element array in JSON.
    std::vector<std::pair<std::uint8_t, float>> peaks;
    std::uint32_t rate = 0;
    std::optional<std::uint64_t> found;
    float score = 0;
    std::uint64_t count = 0, offset = 0;
    float left = 0, right = 0;
    std::string status, label;
    bool active = false, warning = false, stale = false;
};
// The flag changes nothing in the layout. It only makes two distinct types, so that read_in_parts
// can be true for one and stay false for the other.
template <bool InParts>
struct Curve {
    std::string name;
    std::vector<float> values;
};

}  // namespace

namespace kv::ron {
template <>
struct Codec<Reading> : Record<Reading> {
    static constexpr std::string_view name = "Reading";
    static inline const auto fields = std::tuple{
        field("time", &Reading::time), field("height", &Reading::height),
        field("direction", &Reading::direction), field("certainty", &Reading::certainty)};
};
template <>
struct Codec<Mark> : Record<Mark> {
    static constexpr std::string_view name = "Mark";
    static inline const auto fields =
        std::tuple{field("at", &Mark::at), field("level", &Mark::level)};
};
template <>
struct Codec<Series> : Record<Series> {
    static constexpr std::string_view name = "Series";
    static inline const auto fields =
        std::tuple{field("name", &Series::name), field("readings", &Series::readings)};
};
template <>
struct Codec<Frame> : Record<Frame> {
    using F = Frame;
    static constexpr std::string_view name = "Frame";
    // Fields are written in this order but matched by name when read. Every field is required
    // except `found`; optional() concerns only a missing field, so an empty `found` is still
    // written, as None.
    static inline const auto fields = std::tuple{
        field("sequence", &F::sequence),
        field("series", &F::series),
        field("summary", &F::summary),
        field("trace", &F::trace),
        field("trace_span", &F::trace_span),
        field("marks", &F::marks),
        field("peaks", &F::peaks),
        field("rate", &F::rate),
        field("found", &F::found).optional(),
        field("score", &F::score),
        field("count", &F::count),
        field("offset", &F::offset),
        field("left", &F::left),
        field("right", &F::right),
        field("status", &F::status),
        field("label", &F::label),
        field("active", &F::active),
        field("warning", &F::warning),
        field("stale", &F::stale),
    };
};
template <bool InParts>
struct Codec<Curve<InParts>> : Record<Curve<InParts>> {
    static constexpr std::string_view name = "Curve";
    static inline const auto fields =
        std::tuple{field("name", &Curve<InParts>::name), field("values", &Curve<InParts>::values)};
};
// Must stand before anything instantiates the reading of a vector of Curve<true>, because the list
// codec tests it at compile time.
template <>
inline constexpr bool read_in_parts<Curve<true>> = true;
}  // namespace kv::ron

namespace {

// The JSON library holds floating-point numbers as double, so a float is printed with the digits
// of the widened value: 1.3f becomes 1.2999999523162842.
void to_json(nlohmann::json& j, const Reading& r) {
    j = nlohmann::json{{"time", r.time},
                       {"height", r.height},
                       {"direction", r.direction},
                       {"certainty", r.certainty}};
}
// at() throws when a key is missing, so every member is required here, as in the RON codec.
void from_json(const nlohmann::json& j, Reading& r) {
    j.at("time").get_to(r.time);
    j.at("height").get_to(r.height);
    j.at("direction").get_to(r.direction);
    j.at("certainty").get_to(r.certainty);
}
void to_json(nlohmann::json& j, const Mark& m) {
    j = nlohmann::json{{"at", m.at}, {"level", m.level}};
}
void from_json(const nlohmann::json& j, Mark& m) {
    j.at("at").get_to(m.at);
    j.at("level").get_to(m.level);
}
void to_json(nlohmann::json& j, const Series& s) {
    j = nlohmann::json{{"name", s.name}, {"readings", s.readings}};
}
void from_json(const nlohmann::json& j, Series& s) {
    j.at("name").get_to(s.name);
    j.at("readings").get_to(s.readings);
}
// An empty `found` is stored as null rather than left out, since from_json looks the key up with
// at(). The library's default object sorts its keys, so the text does not follow the order given
// here.
void to_json(nlohmann::json& j, const Frame& f) {
    j = nlohmann::json{
        {"sequence", f.sequence},
        {"series", f.series},
        {"summary", f.summary},
        {"trace", f.trace},
        {"trace_span", f.trace_span},
        {"marks", f.marks},
        {"peaks", f.peaks},
        {"rate", f.rate},
        {"found", f.found ? nlohmann::json(*f.found) : nlohmann::json()},
        {"score", f.score},
        {"count", f.count},
        {"offset", f.offset},
        {"left", f.left},
        {"right", f.right},
        {"status", f.status},
        {"label", f.label},
        {"active", f.active},
        {"warning", f.warning},
        {"stale", f.stale},
    };
}
void from_json(const nlohmann::json& j, Frame& f) {
    j.at("sequence").get_to(f.sequence);
    j.at("series").get_to(f.series);
    j.at("summary").get_to(f.summary);
    j.at("trace").get_to(f.trace);
    j.at("trace_span").get_to(f.trace_span);
    j.at("marks").get_to(f.marks);
    j.at("peaks").get_to(f.peaks);
    j.at("rate").get_to(f.rate);
    // The key must be present; null stands for no value.
    const auto& found = j.at("found");
    f.found =
        found.is_null() ? std::nullopt : std::optional<std::uint64_t>(found.get<std::uint64_t>());
    j.at("score").get_to(f.score);
    j.at("count").get_to(f.count);
    j.at("offset").get_to(f.offset);
    j.at("left").get_to(f.left);
    j.at("right").get_to(f.right);
    j.at("status").get_to(f.status);
    j.at("label").get_to(f.label);
    j.at("active").get_to(f.active);
    j.at("warning").get_to(f.warning);
    j.at("stale").get_to(f.stale);
}

// Values with full float precision, as measurements give them. The members are initialised in
// order, so the draws come in the same order on every run.
Frame make_frame() {
    // The fixed seed repeats the same values from run to run. The distribution's algorithm is left
    // to the standard library, so another library may give other values and a slightly different
    // text length.
    std::mt19937 rng(20240611);
    std::uniform_real_distribution<float> y(-40.0f, 12.0f), angle(-180.0f, 180.0f),
        weight(0.0f, 1.0f), level(-60.0f, 0.0f);
    auto series = [&](const char* name) {
        Series s{name, {}};
        for (int i = 0; i < 240; ++i) {
            // Logarithmic spacing from 20 to 20000: i = 0 gives 20 * 1000^0 = 20, i = 120 about
            // 642, and i = 239 gives 20 * 1000^1 = 20000. Each step multiplies by about 1.029.
            const float x = 20.0f * std::pow(1000.0f, static_cast<float>(i) / 239.0f);
            // Braces evaluate from left to right, so each reading takes its three draws in a fixed
            // order; a call with parentheses would not promise that.
            s.readings.push_back({x, y(rng), angle(rng), weight(rng)});
        }
        return s;
    };
    auto summary = [&] {
        std::array<float, 10> a;
        for (auto& v : a)
            v = weight(rng);
        return a;
    };
    auto trace = [&] {
        std::vector<float> t(600);
        for (auto& v : t)
            v = level(rng);
        return t;
    };
    // The draws run through the three series, then the summary, then the trace: 3 * 240 * 3 + 10 +
    // 600 = 2770 in all. `warning` and `stale` are not named and keep their default, false.
    return Frame{
        .sequence = 32768,
        .series = {series("now"), series("mean"), series("power")},
        .summary = summary(),
        .trace = trace(),
        .trace_span = 80.0f,
        .marks = {{0.0f, 0.0f}, {1.3f, -6.0f}, {4.7f, -14.0f}, {9.1f, -22.0f}},
        .peaks = {{2, -38.5f}, {3, -51.0f}, {4, -60.0f}, {5, -72.5f}},
        .rate = 48000,
        .found = 480,
        .score = 12.345678f,
        .count = 17,
        .offset = 480,
        .left = -23.456789f,
        .right = -18.123456f,
        .status = "Running, 0.93",
        .label = "frame",
        .active = true,
    };
}

// Built on the first call and kept until the program ends, so the reference stays valid.
const Frame& frame() {
    static const Frame f = make_frame();
    return f;
}

void BM_RonWriteFrame(benchmark::State& state) {
    std::string out;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // append adds to the end, so the text must be emptied on each pass or it would keep
        // growing. Clearing keeps the buffer, which later passes reuse.
        out.clear();
        auto s = kv::ron::append(out, frame());
        benchmark::DoNotOptimize(out.data());
        if (!s) state.SkipWithError(s.error().c_str());
        bytes += out.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(state.iterations());
    // The length of one record's text, to compare the two formats by size as well as by speed.
    state.counters["text_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_RonWriteFrame);

void BM_RonReadFrame(benchmark::State& state) {
    const std::string text = *kv::ron::to_string(frame());
    for (auto _ : state) {
        auto f = kv::ron::from_str<Frame>(text);
        // SkipWithError only marks the run as failed; a range-for loop goes on, so nothing after
        // it may rely on `f` holding a value.
        if (!f) state.SkipWithError(f.error().c_str());
        benchmark::DoNotOptimize(f);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RonReadFrame);

void BM_JsonWriteFrame(benchmark::State& state) {
    std::string out;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The time covers building the library's value tree as well as printing it, while the RON
        // writer works straight from the struct.
        out = nlohmann::json(frame()).dump();
        benchmark::DoNotOptimize(out.data());
        bytes += out.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(state.iterations());
    state.counters["text_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_JsonWriteFrame);

void BM_JsonReadFrame(benchmark::State& state) {
    const std::string text = nlohmann::json(frame()).dump();
    for (auto _ : state) {
        // Parses into a value tree and then copies from it into the Frame; both steps, and freeing
        // the tree, are timed.
        Frame f = nlohmann::json::parse(text).get<Frame>();
        benchmark::DoNotOptimize(f);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonReadFrame);

}  // namespace

// The text is the same for either flag: the seed, codec name and fields do not depend on it. The
// curves, 16000 * 500 = 8 million floats, are freed on return, so only the text stays in memory
// during the timing.
template <bool InParts>
std::string long_list_text() {
    std::mt19937 rng(20261216);
    std::uniform_real_distribution<float> level(-60.0f, 12.0f);
    std::vector<Curve<InParts>> curves(16000);
    for (std::size_t i = 0; i < curves.size(); ++i) {
        curves[i].name = "Trace " + std::to_string(i);
        curves[i].values.resize(500);
        for (auto& v : curves[i].values)
            v = level(rng);
    }
    return *kv::ron::to_string(curves);
}

template <bool InParts>
void read_long_list(benchmark::State& state) {
    const std::string text = long_list_text<InParts>();
    for (auto _ : state) {
        auto curves = kv::ron::from_str<std::vector<Curve<InParts>>>(text);
        // The count must match the one in long_list_text, as must the item count below. The test
        // for an error comes first because size() needs a value. A list that cannot be read in
        // parts is read in order with the same result, so such a fallback would show only in the
        // time.
        if (!curves || curves->size() != 16000) state.SkipWithError("the list did not read");
        benchmark::DoNotOptimize(curves);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 16000));
}

// The flag is a template argument, so the run-time argument has to choose between two
// instantiations.
void BM_RonReadLongList(benchmark::State& state) {
    if (state.range(0) == 0) {
        read_long_list<false>(state);
    } else {
        read_long_list<true>(state);
    }
}
// Wall-clock time is used because the default CPU time counts the benchmark's own thread and would
// miss the work done on other threads in /1.
BENCHMARK(BM_RonReadLongList)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
