#pragma once
// A run on the fake world's loop: output channel 0 reaches input channel 0 through a bilinear
// peak of +6 dB at 2 kHz, `delay` output frames late, with a little room noise; the input's clock
// may run off by some ppm. The run takes its reference from the generator and its microphone
// from the input, and its thread is stepped `pass` of world time at a time: longer passes than
// the run's own 20 ms make long runs cheap, the layers, the follower and the checks being the
// real ones.
#include <chrono>
#include <cmath>
#include <complex>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analyzer/run.hpp"
#include "analyzer/tests/stepper.hpp"

namespace kv::test {

struct LoopPeak {
    std::vector<double> b;
    std::vector<double> a;
    explicit LoopPeak(double fs) {
        const double big_a = std::pow(10.0, 6.0 / 40.0);
        const double w = 2.0 * std::numbers::pi * 2000.0 / fs;
        const double alpha = std::sin(w) / 2.0;
        b = {1 + alpha * big_a, -2 * std::cos(w), 1 - alpha * big_a};
        a = {1 + alpha / big_a, -2 * std::cos(w), 1 - alpha / big_a};
    }
    std::complex<double> at(double f, double fs) const {
        const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * f / fs);
        return (b[0] + b[1] * z1 + b[2] * z1 * z1) / (a[0] + a[1] * z1 + a[2] * z1 * z1);
    }
};

// The largest distance between two curves from 100 Hz to 16 kHz, in dB and degrees, over the
// points both draw (confidence 0.01 up); nothing when they share none.
struct CurveGap {
    double db = 0.0;
    double deg = 0.0;
};
inline std::optional<CurveGap> curve_gap(const std::vector<tf::Point>& a,
                                         const std::vector<tf::Point>& b) {
    if (a.size() != b.size()) return std::nullopt;
    CurveGap g;
    bool any = false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].freq < 100.0f || a[i].freq > 16000.0f) continue;
        if (a[i].coherence < 0.01f || b[i].coherence < 0.01f) return std::nullopt;
        any = true;
        const double d = static_cast<double>(a[i].mag_db) - b[i].mag_db;
        const double p =
            std::remainder(static_cast<double>(a[i].phase_deg) - b[i].phase_deg, 360.0);
        g.db = std::max(g.db, std::isfinite(d) ? std::fabs(d) : 1e9);
        g.deg = std::max(g.deg, std::isfinite(p) ? std::fabs(p) : 1e9);
    }
    if (!any) return std::nullopt;
    return g;
}

class LoopRig {
  public:
    // A `pass` of 0 steps the run's own sleeps; `noise_rms` is the room's noise.
    LoopRig(std::uint32_t fs, double ppm, double delay,
            std::chrono::nanoseconds pass = std::chrono::milliseconds(20), float noise_rms = 0.001f)
        : rate(fs), peak(fs), pass_(pass) {
        using audio::Direction;
        using audio::fake::FakeDevice;
        world.attach_clock(&clock);
        world.add_device(audio::fake::kPulse, FakeDevice::simple("out", Direction::Output, 2, fs));
        world.add_device(audio::fake::kPulse, FakeDevice::simple("in", Direction::Input, 2, fs));
        world.connect({.from = "pulse:out",
                       .from_channel = 0,
                       .to = "pulse:in",
                       .to_channel = 0,
                       .delay = delay,
                       .b = peak.b,
                       .a = peak.a,
                       .noise_rms = noise_rms});
        world.set_clock_ppm("pulse:in", ppm);
    }
    ~LoopRig() {
        stepper.release();
        handle.reset();
        world.attach_clock(nullptr);
    }
    LoopRig(const LoopRig&) = delete;
    LoopRig& operator=(const LoopRig&) = delete;

    // Starts the run at `delay` samples; false when its thread did not reach its first sleep.
    bool start(double delay, float average_secs = 1.0f) {
        analyzer::AnalyzerSettings s;
        s.host = "PulseAudio";
        s.device = "pulse:in";
        s.out_device = "pulse:out";
        s.out_channels = {0};
        s.signal = tf::Signal::Pink;
        s.gen_db = -20.0f;  // the peak must not clip
        s.mic_channel = 0;
        s.ref_internal = true;
        s.average_secs = average_secs;
        s.sample_rate = rate;
        s.delay_ms = static_cast<float>(delay * 1000.0 / rate);
        analyzer::RunContext c;
        c.layer = &world.layer();
        c.clock = &clock;
        c.sleep = [this](std::chrono::nanoseconds d) {
            stepper.sleep(pass_.count() != 0 ? pass_ : d);
        };
        c.spawn = stepper.spawner();
        handle.emplace(analyzer::start(std::move(s), c));
        return stepper.ready();
    }

    bool step(std::size_t n = 1) { return stepper.step(n); }
    project::Snapshot latest() { return handle->latest(); }
    double seconds() const { return std::chrono::duration<double>(world.now()).count(); }

    // The largest miss of the accumulated response from the path's own, from 100 Hz to 16 kHz,
    // when the microphone is read `late` samples before the arrival; nothing while nothing is
    // accumulated.
    std::optional<CurveGap> miss(const project::Snapshot& snap, double late) const {
        if (snap.accumulated.empty()) return std::nullopt;
        CurveGap g;
        for (const tf::Point& p : snap.accumulated) {
            if (p.freq < 100.0f || p.freq > 16000.0f) continue;
            const std::complex<double> want =
                peak.at(p.freq, rate) *
                std::polar(1.0, -2.0 * std::numbers::pi * p.freq * late / rate);
            const double d = p.mag_db - 20.0 * std::log10(std::abs(want));
            const double a =
                std::remainder(p.phase_deg - std::arg(want) * 180.0 / std::numbers::pi, 360.0);
            g.db = std::max(g.db, std::isfinite(d) ? std::fabs(d) : 1e9);
            g.deg = std::max(g.deg, std::isfinite(a) ? std::fabs(a) : 1e9);
        }
        return g;
    }

    audio::fake::FakeWorld world;
    ManualClock clock;
    Stepper stepper{world};
    std::optional<analyzer::AnalyzerHandle> handle;
    std::uint32_t rate;
    LoopPeak peak;

  private:
    std::chrono::nanoseconds pass_;
};

}  // namespace kv::test
