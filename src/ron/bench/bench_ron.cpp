// Writing and reading a record shaped like the live transfer-function frame (three lists of 240
// points, 600 impulse-response values, small fields), in RON and, as the peer, in JSON with
// nlohmann-json. Items are records; bytes are each format's own text.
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

struct Point {
    float freq = 0, mag_db = 0, phase_deg = 0, coherence = 0;
};
struct Arrival {
    float ms = 0, db = 0;
};
struct Frame {
    std::vector<Point> points;
    std::vector<Point> accumulated;
    bool accumulating = false;
    std::array<float, 10> fill{};
    std::vector<float> ir;
    float ir_ms = 0;
    std::vector<Arrival> arrivals;
    std::vector<Point> spectrum;
    std::vector<std::pair<std::uint8_t, float>> harmonics;
    std::uint64_t frame = 0;
    std::uint32_t sample_rate = 0;
    std::uint64_t delay_samples = 0;
    float gate = 0;
    std::optional<std::uint64_t> found_delay;
    float found_quality = 0;
    std::uint64_t frames = 0;
    float mic_db = 0, ref_db = 0;
    std::string status, subject;
    bool warning = false, running = false, lost = false;
};

}  // namespace

namespace kv::ron {
template <>
struct Codec<Point> : Record<Point> {
    static constexpr std::string_view name = "Point";
    static inline const auto fields =
        std::tuple{field("freq", &Point::freq), field("mag_db", &Point::mag_db),
                   field("phase_deg", &Point::phase_deg), field("coherence", &Point::coherence)};
};
template <>
struct Codec<Arrival> : Record<Arrival> {
    static constexpr std::string_view name = "Arrival";
    static inline const auto fields =
        std::tuple{field("ms", &Arrival::ms), field("db", &Arrival::db)};
};
template <>
struct Codec<Frame> : Record<Frame> {
    using F = Frame;
    static constexpr std::string_view name = "Snapshot";
    static inline const auto fields = std::tuple{
        field("points", &F::points),
        field("accumulated", &F::accumulated),
        field("accumulating", &F::accumulating),
        field("fill", &F::fill),
        field("ir", &F::ir),
        field("ir_ms", &F::ir_ms),
        field("arrivals", &F::arrivals),
        field("spectrum", &F::spectrum),
        field("harmonics", &F::harmonics),
        field("frame", &F::frame),
        field("sample_rate", &F::sample_rate),
        field("delay_samples", &F::delay_samples),
        field("gate", &F::gate),
        field("found_delay", &F::found_delay).optional(),
        field("found_quality", &F::found_quality),
        field("frames", &F::frames),
        field("mic_db", &F::mic_db),
        field("ref_db", &F::ref_db),
        field("status", &F::status),
        field("subject", &F::subject),
        field("warning", &F::warning),
        field("running", &F::running),
        field("lost", &F::lost),
    };
};
}  // namespace kv::ron

namespace {

void to_json(nlohmann::json& j, const Point& p) {
    j = nlohmann::json{{"freq", p.freq},
                       {"mag_db", p.mag_db},
                       {"phase_deg", p.phase_deg},
                       {"coherence", p.coherence}};
}
void from_json(const nlohmann::json& j, Point& p) {
    j.at("freq").get_to(p.freq);
    j.at("mag_db").get_to(p.mag_db);
    j.at("phase_deg").get_to(p.phase_deg);
    j.at("coherence").get_to(p.coherence);
}
void to_json(nlohmann::json& j, const Arrival& a) {
    j = nlohmann::json{{"ms", a.ms}, {"db", a.db}};
}
void from_json(const nlohmann::json& j, Arrival& a) {
    j.at("ms").get_to(a.ms);
    j.at("db").get_to(a.db);
}
void to_json(nlohmann::json& j, const Frame& f) {
    j = nlohmann::json{
        {"points", f.points},
        {"accumulated", f.accumulated},
        {"accumulating", f.accumulating},
        {"fill", f.fill},
        {"ir", f.ir},
        {"ir_ms", f.ir_ms},
        {"arrivals", f.arrivals},
        {"spectrum", f.spectrum},
        {"harmonics", f.harmonics},
        {"frame", f.frame},
        {"sample_rate", f.sample_rate},
        {"delay_samples", f.delay_samples},
        {"gate", f.gate},
        {"found_delay", f.found_delay ? nlohmann::json(*f.found_delay) : nlohmann::json()},
        {"found_quality", f.found_quality},
        {"frames", f.frames},
        {"mic_db", f.mic_db},
        {"ref_db", f.ref_db},
        {"status", f.status},
        {"subject", f.subject},
        {"warning", f.warning},
        {"running", f.running},
        {"lost", f.lost},
    };
}
void from_json(const nlohmann::json& j, Frame& f) {
    j.at("points").get_to(f.points);
    j.at("accumulated").get_to(f.accumulated);
    j.at("accumulating").get_to(f.accumulating);
    j.at("fill").get_to(f.fill);
    j.at("ir").get_to(f.ir);
    j.at("ir_ms").get_to(f.ir_ms);
    j.at("arrivals").get_to(f.arrivals);
    j.at("spectrum").get_to(f.spectrum);
    j.at("harmonics").get_to(f.harmonics);
    j.at("frame").get_to(f.frame);
    j.at("sample_rate").get_to(f.sample_rate);
    j.at("delay_samples").get_to(f.delay_samples);
    j.at("gate").get_to(f.gate);
    const auto& d = j.at("found_delay");
    f.found_delay =
        d.is_null() ? std::nullopt : std::optional<std::uint64_t>(d.get<std::uint64_t>());
    j.at("found_quality").get_to(f.found_quality);
    j.at("frames").get_to(f.frames);
    j.at("mic_db").get_to(f.mic_db);
    j.at("ref_db").get_to(f.ref_db);
    j.at("status").get_to(f.status);
    j.at("subject").get_to(f.subject);
    j.at("warning").get_to(f.warning);
    j.at("running").get_to(f.running);
    j.at("lost").get_to(f.lost);
}

// Values with full float precision, as the analyzer computes them.
Frame make_frame() {
    std::mt19937 rng(20240611);
    std::uniform_real_distribution<float> mag(-40.0f, 12.0f), phase(-180.0f, 180.0f),
        coh(0.0f, 1.0f), level(-60.0f, 0.0f);
    Frame f;
    auto points = [&](std::vector<Point>& v) {
        for (int i = 0; i < 240; ++i) {
            const float freq = 20.0f * std::pow(1000.0f, static_cast<float>(i) / 239.0f);
            v.push_back({freq, mag(rng), phase(rng), coh(rng)});
        }
    };
    points(f.points);
    points(f.accumulated);
    points(f.spectrum);
    f.accumulating = true;
    for (auto& x : f.fill)
        x = coh(rng);
    for (int i = 0; i < 600; ++i)
        f.ir.push_back(level(rng));
    f.ir_ms = 80.0f;
    f.arrivals = {{0.0f, 0.0f}, {1.3f, -6.0f}, {4.7f, -14.0f}, {9.1f, -22.0f}};
    f.harmonics = {{2, -38.5f}, {3, -51.0f}, {4, -60.0f}, {5, -72.5f}};
    f.frame = 32768;
    f.sample_rate = 48000;
    f.delay_samples = 480;
    f.gate = 0.7f;
    f.found_delay = 480;
    f.found_quality = 12.345678f;
    f.frames = 17;
    f.mic_db = -23.456789f;
    f.ref_db = -18.123456f;
    f.status = "Live, coh 0.93";
    f.running = true;
    return f;
}

const Frame& frame() {
    static const Frame f = make_frame();
    return f;
}

void BM_RonWriteFrame(benchmark::State& state) {
    std::string out;
    std::size_t bytes = 0;
    for (auto _ : state) {
        out.clear();
        auto s = kv::ron::append(out, frame());
        benchmark::DoNotOptimize(out.data());
        if (!s) state.SkipWithError(s.error().c_str());
        bytes += out.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(state.iterations());
    state.counters["text_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_RonWriteFrame);

void BM_RonReadFrame(benchmark::State& state) {
    const std::string text = *kv::ron::to_string(frame());
    for (auto _ : state) {
        auto f = kv::ron::from_str<Frame>(text);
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
        Frame f = nlohmann::json::parse(text).get<Frame>();
        benchmark::DoNotOptimize(f);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonReadFrame);

}  // namespace
