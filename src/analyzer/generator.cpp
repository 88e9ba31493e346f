#include "analyzer/generator.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "log/log.hpp"

namespace kv::analyzer::generator {

namespace {

constexpr std::string_view kTarget = "Karvelt::engine::generator";
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
constexpr double kFadeSecs = 0.005;
constexpr double kSweepStartHz = 20.0;
constexpr double kSweepTopHz = 20000.0;
constexpr float kLongestSweepSecs = 3600.0f;

// Marks a lock's state failed when left by an exception.
struct FailOnUnwind {
    bool& failed;
    bool done = false;
    ~FailOnUnwind() {
        if (!done) failed = true;
    }
};

}  // namespace

bool SharedParams::load(GeneratorParams& out) {
    std::lock_guard lock(mutex);
    if (failed) return false;
    out = params;
    return true;
}

bool SharedParams::store(const GeneratorParams& p) {
    std::lock_guard lock(mutex);
    if (failed) return false;
    params = p;
    return true;
}

OutputTap::OutputTap(std::uint32_t rate) : capacity_(std::size_t{11} * rate) {
    samples.reserve(capacity_);
}

void OutputTap::push(OutputTap& tap, std::vector<float>& scratch, std::size_t limit,
                     std::atomic<std::uint64_t>& tap_dropped) {
    if (!tap.mutex.try_lock()) return;
    std::lock_guard lock(tap.mutex, std::adopt_lock);
    if (tap.failed) return;
    FailOnUnwind guard{tap.failed};
    if (tap.samples.size() > limit) {
        // The analyzer has not taken them for over ten seconds.
        tap_dropped.fetch_add(tap.samples.size(), std::memory_order_relaxed);
        tap.samples.clear();
    }
    tap.samples.insert(tap.samples.end(), scratch.begin(), scratch.end());
    scratch.clear();
    guard.done = true;
}

bool OutputTap::take(std::vector<float>& out) {
    out.clear();
    out.reserve(capacity_);
    std::lock_guard lock(mutex);
    if (failed) return false;
    samples.swap(out);
    return true;
}

float gain_of(float db) {
    const float g = std::pow(10.0f, db / 20.0f);
    return std::isfinite(g) ? g : 0.0f;
}

const Generator::Sweep& Generator::sweep() {
    if (sweep_.signal != current.signal || sweep_.secs != current.sweep_secs ||
        sweep_.rate != rate) {
        sweep_.signal = current.signal;
        sweep_.secs = current.sweep_secs;
        sweep_.rate = rate;
        // A chirp is a 0.1 s sweep every half second; a sweep lasts at least 0.1 s. The length
        // is kept in f64, so that a 0.1 s sweep at 48 kHz ends after exactly 4800 samples.
        // A length that is not a number plays the shortest sweep; one beyond an hour is cut
        // there, so that the period stays a count.
        const bool chirp = current.signal == tf::Signal::Chirp;
        const float secs = std::isnan(current.sweep_secs)
                               ? 0.1f
                               : std::clamp(current.sweep_secs, 0.1f, kLongestSweepSecs);
        const double t = chirp ? 0.1 : static_cast<double>(secs);
        const float period_secs = chirp ? 0.5f : secs;
        sweep_.t = t;
        sweep_.period =
            std::max<std::uint64_t>(static_cast<std::uint64_t>(std::trunc(rate * period_secs)), 1);
        const double top = std::min(static_cast<double>(rate) * 0.5, kSweepTopHz);
        sweep_.l = std::log(top / kSweepStartHz);
    }
    return sweep_;
}

float Generator::sweep_step() {
    const Sweep& s = sweep();
    const double t = static_cast<double>(sweep_index) / static_cast<double>(rate);
    sweep_index = (sweep_index + 1) % s.period;
    if (t >= s.t) return 0.0f;
    // The phase of an exponential sweep from 20 Hz to the top over T, from the index itself:
    // no phase error builds up over long sweeps.
    const double phi =
        2.0 * std::numbers::pi * kSweepStartHz * s.t / s.l * (std::exp(s.l * t / s.t) - 1.0);
    const double h = std::min(t, s.t - t) / kFadeSecs;
    const double fade = h < 1.0 ? 0.5 - 0.5 * std::cos(std::numbers::pi * h) : 1.0;
    return static_cast<float>(gain * std::sin(phi) * fade);
}

float Generator::next_sample() {
    switch (current.signal) {
        case tf::Signal::Off:
            return 0.0f;
        case tf::Signal::Sine: {
            const float s = current.sine_hz / rate + phase;
            phase = s - std::trunc(s);
            return gain * std::sin(kTwoPi * phase);
        }
        case tf::Signal::Pink: {
            noise ^= noise << 13;
            noise ^= noise >> 17;
            noise ^= noise << 5;
            const float w = 2.0f * static_cast<float>(noise) * 2.3283064e-10f - 1.0f;
            pink[0] = 0.99765f * pink[0] + 0.099046f * w;
            pink[1] = 0.963f * pink[1] + 0.2965164f * w;
            pink[2] = 0.57f * pink[2] + 1.0526913f * w;
            const float v =
                gain * ((pink[0] + pink[1] + pink[2] + 0.1848f * w) / 1.71f) * 0.70710677f;
            return std::clamp(v, -1.0f, 1.0f);
        }
        case tf::Signal::Sweep:
        case tf::Signal::Chirp:
            return sweep_step();
    }
    return 0.0f;
}

void refresh_params(Generator& g) {
    SharedParams& p = *g.params;
    if (!p.mutex.try_lock()) return;
    std::lock_guard lock(p.mutex, std::adopt_lock);
    if (p.failed) return;
    const GeneratorParams& fresh = p.params;
    if (fresh.signal != g.current.signal) g.sweep_index = 0;
    // NaN never equals itself: a NaN on either side recomputes the gain.
    if (!(fresh.gen_db == g.current.gen_db)) g.gain = gain_of(fresh.gen_db);
    g.current = fresh;
}

void on_output_error(std::atomic<bool>& output_lost, std::atomic<std::uint64_t>& xruns,
                     const audio::StreamError& error) {
    log::log_target(kTarget).warn(
        log::with_fields("output stream error", {{"err", log::escape_control(error.text)}}));
    if (error.kind == audio::StreamErrorKind::Xrun) xruns.fetch_add(1, std::memory_order_relaxed);
    if (audio::marks_lost(error.kind)) output_lost.store(true);
}

}  // namespace kv::analyzer::generator
