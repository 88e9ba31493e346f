#pragma once
// A run on the fake world's loop: output channel 0 reaches input channel 0 through a bilinear
// peak of +6 dB at 2 kHz, `delay` output frames late, with a little room noise; the input's clock
// may run off by some ppm, and move while it runs. The run takes its reference from the generator
// and its microphone from the input, and its thread is stepped `pass` of world time at a time:
// longer passes than the run's own 20 ms make long runs cheap, the layers, the follower and the
// checks being the real ones. A run can be stopped and another started, as the engine does on
// Stop and Start; each pass leaves a view of where the run's follower reads the microphone.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analyzer/run.hpp"
#include "analyzer/tests/stepper.hpp"
#include "log/testing/log_capture.hpp"

namespace kv::test {

// The loop most drift tests play: a path of 2000.37 samples, the delay set at 2000, and room
// noise 20 dB under the generator's -20 dBFS as the microphone hears it (-21.7 dB).
constexpr double kPath = 2000.37;
constexpr double kSet = 2000.0;
constexpr float kRoomNoise = 0.007f;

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

// The seconds of a status "Accumulating m:ss, …", and of "Accumulation paused for N s".
inline std::optional<int> accumulating_for(const std::string& status) {
    int m = 0;
    int s = 0;
    if (std::sscanf(status.c_str(), "Accumulating %d:%d,", &m, &s) != 2) return std::nullopt;
    return m * 60 + s;
}
inline std::optional<int> paused_for(const std::string& status) {
    int s = 0;
    if (std::sscanf(status.c_str(), "Accumulation paused for %d s", &s) != 1) return std::nullopt;
    return s;
}

// The largest distance between two curves from 100 Hz to 16 kHz, in dB and degrees, over the
// points both draw (confidence 0.01 up); nothing when they share none.
struct CurveGap {
    double db = 0.0;
    double deg = 0.0;
    // Widens to hold `g` too: the worst of the passes seen.
    void widen(const CurveGap& g) {
        db = std::max(db, g.db);
        deg = std::max(deg, g.deg);
    }
    // Widens to hold one point's differences in dB and degrees; one that is not a number (a
    // curve blank there) counts as 1e9.
    void widen(double d_db, double d_deg) {
        db = std::max(db, std::isfinite(d_db) ? std::fabs(d_db) : 1e9);
        deg = std::max(deg, std::isfinite(d_deg) ? std::fabs(d_deg) : 1e9);
    }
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
        g.widen(d, p);
    }
    if (!any) return std::nullopt;
    return g;
}

// Where a run's follower stood after a pass.
struct CoreView {
    std::uint64_t fed = 0;  // paired reference samples it took since the run began
    double read_at = 0.0;   // where it reads the microphone for the next one: lock and offset
    double drifted = 0.0;   // the drift it followed since the pairing began
    double ppm = 0.0;       // the rate it follows
    bool following = false;
    std::uint64_t small_jumps = 0;          // it took by itself since the run began
    analyzer::RunCore::ReadAgainKept kept;  // what the run keeps to read frames again
};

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
        ppm_ = ppm;
        delay_ = delay;
    }
    ~LoopRig() {
        stepper().release();
        handle.reset();
        world.attach_clock(nullptr);
    }
    LoopRig(const LoopRig&) = delete;
    LoopRig& operator=(const LoopRig&) = delete;

    // What the generator plays; pink noise unless a test says otherwise.
    tf::Signal signal = tf::Signal::Pink;
    float sweep_secs = 4.0f;
    // The runs' clocks setting.
    settings::Clocks clocks = settings::Clocks::Auto;
    // The next starts' delay is one the user set, as the engine says when it carries a typed
    // delay over a Stop and Start.
    bool delay_typed = false;

    // From the next start the run takes its reference from input channel 1, to which a cable
    // loops output channel 0 back: both ride the input's one clock, and a moving path leaves the
    // cable as it is.
    void loop_reference() {
        world.connect({.from = "pulse:out",
                       .from_channel = 0,
                       .to = "pulse:in",
                       .to_channel = 1,
                       .cable = true});
        external_ = true;
    }

    // Starts the run at `delay` samples; false when its thread did not reach its first sleep.
    bool start(double delay, float average_secs = 1.0f) {
        run_start_ = seconds();
        lines_before_ = log.texts().size();
        if (handle) {
            // The thread of the run before has ended: a new stepper for the new one.
            handle.reset();
            stepper_.emplace(world);
        }
        analyzer::AnalyzerSettings s;
        s.host = "PulseAudio";
        s.device = "pulse:in";
        s.out_device = "pulse:out";
        s.out_channels = {0};
        s.signal = signal;
        s.sweep_secs = sweep_secs;
        s.gen_db = -20.0f;  // the peak must not clip
        s.mic_channel = 0;
        s.ref_channel = 1;
        s.ref_internal = !external_;
        s.clocks = clocks;
        s.average_secs = average_secs;
        s.sample_rate = rate;
        s.delay_ms = static_cast<float>(delay * 1000.0 / rate);
        s.delay_typed = delay_typed;
        analyzer::RunContext c;
        c.layer = &world.layer();
        c.clock = &clock;
        c.sleep = [this](std::chrono::nanoseconds d) {
            stepper().sleep(pass_.count() != 0 ? pass_ : d);
        };
        c.spawn = stepper().spawner();
        c.passed = [this](const analyzer::RunCore& core) {
            const analyzer::DriftFollower& f = core.follower();
            view = {.fed = f.fed(),
                    .read_at = static_cast<double>(f.lock()) + f.offset_now(),
                    .drifted = f.drifted(),
                    .ppm = f.ppm(),
                    .following = f.following(),
                    .small_jumps = f.small_jumps(),
                    .kept = core.read_again_kept()};
        };
        handle.emplace(analyzer::start(std::move(s), c));
        return stepper().ready();
    }

    // Stops the run as the engine does (the thread ends after its pass) and gives its last
    // record.
    project::Snapshot stop() {
        // Queued first, so that the thread ends after the one pass its sleep lets through.
        handle->send(analyzer::command::Stop{});
        stepper().release();
        handle->stop();
        return handle->latest();
    }

    // The delay the engine keeps from a run's record and starts the next run at: the record's
    // delay in milliseconds, single precision, as the engine's setting holds it, back in samples.
    static double kept_delay(const project::Snapshot& snap) {
        const float ms =
            static_cast<float>(snap.delay_samples) / static_cast<float>(snap.sample_rate) * 1000.0f;
        return std::round(ms / 1000.0f * static_cast<float>(snap.sample_rate));
    }

    // The input's clock moves to `ppm` over `over` of world time, from now.
    void bend(double ppm, std::chrono::nanoseconds over = std::chrono::nanoseconds(0)) {
        world.bend_clock("pulse:in", ppm, over);
        bends_.push_back({seconds(), ppm, std::chrono::duration<double>(over).count()});
    }

    // The input's clock's offset at world time `secs`, in ppm.
    double ppm_at(double secs) const {
        const std::vector<Knot> k = knots(secs);
        return k.back().ppm;
    }

    // The reference frames the pairing of the current run dropped at its start so that both
    // streams begin together (negative: microphone frames).
    double lead() const {
        const std::vector<std::string> texts = log.texts();
        for (std::size_t i = lines_before_; i < texts.size(); ++i) {
            const auto at = texts[i].find(" lead=");
            if (at != std::string::npos) return std::stod(texts[i].substr(at + 6));
        }
        return 0.0;
    }

    // Where the microphone hears paired reference sample `n` of the current run, in samples,
    // with `jumped` frames of jumps of the input since. The run's output and input start
    // together: paired reference n is output frame n + lead when lead > 0, heard by input frame
    // m = the input's frames by the time output frame n + lead + delay plays; paired microphone
    // sample k is input frame k − lead when lead < 0.
    double arrival(double n, double jumped = 0.0) const {
        const double l = lead();
        const double played = (n + std::max(l, 0.0) + delay_ + jumped) / rate;
        return input_frames(played) + std::min(l, 0.0) - n;
    }
    // The path's delay: the arrival where the current run's pairing began.
    double path(double jumped = 0.0) const { return arrival(0.0, jumped); }

    bool step(std::size_t n = 1) { return stepper().step(n); }

    // The microphone is carried: the path lengthens by `frames` evenly over `over` from now
    // (shortens when negative).
    void move_path(double frames, std::chrono::nanoseconds over) {
        moved_before_ = moved();
        move_from_ = seconds();
        move_secs_ = std::chrono::duration<double>(over).count();
        move_frames_ = frames;
        world.move_path("pulse:in", frames, over);
    }
    // How far the path has moved by now, in frames.
    double moved() const {
        const double t = seconds() - move_from_;
        if (!(t > 0.0)) return moved_before_;
        return moved_before_ + (t >= move_secs_ ? move_frames_ : move_frames_ * t / move_secs_);
    }
    project::Snapshot latest() { return handle->latest(); }
    double seconds() const { return std::chrono::duration<double>(world.now()).count(); }

    // How far a response places the microphone's read from the arrival, in samples (late when
    // positive): the least-squares slope of its phase's miss from the path's own over 1-16 kHz,
    // on the points it draws with coherence 0.5 or more. A read off by d samples turns the phase
    // at f by −360·f·d/rate degrees; the room's noise, which scatters single points by degrees,
    // averages out. Nothing when no point qualifies.
    std::optional<double> read_late(const std::vector<tf::Point>& points) const {
        double ff = 0.0;
        double fp = 0.0;
        for (const tf::Point& p : points) {
            if (p.freq < 1000.0f || p.freq > 16000.0f || !(p.coherence >= 0.5f)) continue;
            const double want = std::arg(peak.at(p.freq, rate)) * 180.0 / std::numbers::pi;
            const double off = std::remainder(p.phase_deg - want, 360.0);
            ff += static_cast<double>(p.freq) * p.freq;
            fp += static_cast<double>(p.freq) * off;
        }
        if (!(ff > 0.0)) return std::nullopt;
        return -fp / ff * rate / 360.0;
    }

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
            g.widen(d, a);
        }
        return g;
    }

    Stepper& stepper() { return *stepper_; }

    audio::fake::FakeWorld world;
    ManualClock clock;
    std::optional<analyzer::AnalyzerHandle> handle;
    std::uint32_t rate;
    LoopPeak peak;
    LogCapture log{"Karvelt::engine::analyzer"};
    // Written by the run's thread in its pass; read between steps.
    CoreView view;

  private:
    struct Bend {
        double at;  // world seconds
        double ppm;
        double over;
    };
    struct Knot {
        double at;  // seconds after the current run's start
        double ppm;
    };

    // The input clock's ppm from the current run's start to `secs` after it, as straight pieces:
    // a stream starts at the rate set last, and a bend moves it from the rate of its moment.
    std::vector<Knot> knots(double secs) const {
        double start = ppm_;
        for (const Bend& b : bends_)
            if (b.at < run_start_) start = b.ppm;
        std::vector<Knot> k{{0.0, start}};
        const auto value_at = [&](double x) {
            for (std::size_t i = k.size(); i-- > 0;) {
                if (k[i].at <= x) {
                    if (i + 1 == k.size()) return k[i].ppm;
                    const double f = (x - k[i].at) / (k[i + 1].at - k[i].at);
                    return k[i].ppm + f * (k[i + 1].ppm - k[i].ppm);
                }
            }
            return k.front().ppm;
        };
        for (const Bend& b : bends_) {
            const double at = b.at - run_start_;
            if (at < 0.0) continue;
            const double from = value_at(at);
            while (k.size() > 1 && k.back().at >= at)
                k.pop_back();
            k.push_back({at, from});
            k.push_back({at + b.over, b.ppm});
        }
        const double last = value_at(secs);
        while (k.size() > 1 && k.back().at >= secs)
            k.pop_back();
        k.push_back({secs, last});
        return k;
    }

    // The input's frames by `secs` after the current run's start: its rate integrated.
    double input_frames(double secs) const {
        const std::vector<Knot> k = knots(secs);
        double stretched = 0.0;  // seconds × ppm
        for (std::size_t i = 1; i < k.size(); ++i)
            stretched += 0.5 * (k[i].ppm + k[i - 1].ppm) * (k[i].at - k[i - 1].at);
        return rate * (secs + 1e-6 * stretched);
    }

    std::chrono::nanoseconds pass_;
    std::optional<Stepper> stepper_{std::in_place, world};
    double ppm_ = 0.0;
    double delay_ = 0.0;
    std::vector<Bend> bends_;
    double moved_before_ = 0.0;
    double move_from_ = 0.0;
    double move_secs_ = 0.0;
    double move_frames_ = 0.0;
    double run_start_ = 0.0;
    std::size_t lines_before_ = 0;
    bool external_ = false;
};

// The ppm of a "Clocks drift" status, if it is one.
inline std::optional<double> named_ppm(const std::string& status) {
    const std::string head = "Clocks drift ";
    if (!status.starts_with(head)) return std::nullopt;
    return std::stod(status.substr(head.size()));
}

// The largest miss of a curve from the rig's path read `late` samples early, 100 Hz to 16 kHz,
// over the points drawn with coherence 0.5 or more; nothing when none is.
inline std::optional<CurveGap> curve_miss(const LoopRig& rig, const std::vector<tf::Point>& points,
                                          double late = 0.0) {
    CurveGap g;
    bool any = false;
    for (const tf::Point& p : points) {
        if (p.freq < 100.0f || p.freq > 16000.0f || !(p.coherence >= 0.5f)) continue;
        any = true;
        const std::complex<double> want =
            rig.peak.at(p.freq, rig.rate) *
            std::polar(1.0, -2.0 * std::numbers::pi * p.freq * late / rig.rate);
        const double d = p.mag_db - 20.0 * std::log10(std::abs(want));
        const double a =
            std::remainder(p.phase_deg - std::arg(want) * 180.0 / std::numbers::pi, 360.0);
        g.widen(d, a);
    }
    if (!any) return std::nullopt;
    return g;
}

}  // namespace kv::test
