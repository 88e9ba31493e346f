#include "analyzer/lock.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "log/log.hpp"
#include "tf/delay.hpp"
#include "tf/fft.hpp"
#include "util/number_text.hpp"
#include "util/numeric.hpp"

namespace kv::analyzer {

namespace {

constexpr std::string_view kTarget = "Karvelt::engine::analyzer";
// The fade at each end of a window of part of a sweep.
constexpr float kFadeSecs = 0.05f;
// How far a lag found on such a window may stand from the arrival.
constexpr float kCoarseSecs = 0.00025f;

// The element at index count / 2 of the values sorted ascending.
std::int64_t median(std::vector<std::int64_t> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

void FindState::start() {
    pending = true;
    requested = true;
    found = false;
    best_quality = 0.0f;
}

void FindState::cancel() {
    pending = false;
    requested = false;
    found = false;
}

bool FindState::offer(const tf::FoundDelay& result) {
    // A result only as good as the best so far changes nothing, whatever its lag.
    if (!(result.quality > best_quality)) return false;
    best_quality = result.quality;
    if (!(result.quality > kMinQuality)) return false;
    found_lag = static_cast<std::int64_t>(result.lag);
    found = true;
    log::log_target(kTarget).info(log::with_fields(
        "delay found",
        {{"lag", std::to_string(result.lag)}, {"quality", num::f32(result.quality)}}));
    return true;
}

std::string debug_text(const LockAction& a) {
    using K = LockAction::Kind;
    switch (a.kind) {
        case K::Ignore:
            return "Ignore";
        case K::Baseline:
            return "Baseline(" + std::to_string(a.baseline) + ")";
        case K::Drift:
            return "Drift { median: " + std::to_string(a.median) +
                   ", drift: " + std::to_string(a.drift) + " }";
        case K::Pending:
            return "Pending";
        case K::Follow:
            return "Follow { delay: " + std::to_string(a.delay) +
                   ", step: " + std::to_string(a.step) + " }";
    }
    return "Ignore";
}

void LockTracker::reset() {
    baseline.reset();
    initial_steps.clear();
    recent_steps.clear();
    pending_step.reset();
    quality_avg = 0.0f;
}

std::optional<LockAction> LockTracker::check(const std::optional<tf::FoundDelay>& result,
                                             std::int64_t lock, std::int64_t tolerance,
                                             std::int64_t coarse) {
    using K = LockAction::Kind;
    if (!result) {
        pending_step.reset();
        return std::nullopt;
    }
    const float q = result->quality;
    if (!(q > kMinQuality)) {
        pending_step.reset();
        return LockAction{};
    }
    auto update_quality = [&] {
        quality_avg = quality_avg > 0.0f ? 0.8f * quality_avg + 0.2f * q : q;
    };
    std::int64_t step = static_cast<std::int64_t>(result->lag) - lock;

    if (!baseline) {
        const std::size_t had = initial_steps.size();
        initial_steps.push_back(step);
        update_quality();
        if (had < 2) return LockAction{};
        baseline = median(initial_steps);
        if (std::llabs(*baseline) <= coarse) baseline = 0;
        return LockAction{.kind = K::Baseline, .baseline = *baseline};
    }

    step -= *baseline;
    const std::int64_t d = std::llabs(step);
    if (d <= tolerance) update_quality();
    const float half = 0.5f * quality_avg;

    const std::int64_t agree = coarse > 0 ? 2 * coarse + 1 : 5;
    if (pending_step && std::llabs(step - *pending_step) < agree && q >= half) {
        quality_avg = q;
        recent_steps.clear();
        pending_step.reset();
        // The step is measured from the baseline, so the new lock is the lag less the baseline.
        return LockAction{
            .kind = K::Follow, .delay = std::max<std::int64_t>(lock + step, 0), .step = step};
    }
    if (d >= kJumpSamples && q >= half) {
        pending_step = step;
        return LockAction{.kind = K::Pending};
    }
    pending_step.reset();
    // A coarse lag says nothing of a step smaller than a jump.
    if (d > tolerance || coarse > 0) return LockAction{};
    if (recent_steps.size() == 3) recent_steps.erase(recent_steps.begin());
    recent_steps.push_back(step);
    return LockAction{.kind = K::Drift, .median = median(recent_steps), .drift = step};
}

std::int64_t lock_tolerance(float fs) {
    return num::saturating_cast<std::int64_t>(fs * 0.005f);
}

bool holds_part_of_period(std::optional<std::size_t> period, std::size_t window) {
    return period && *period > window;
}

void fade_ends(std::span<float> block, float fs) {
    // Long against a click, short against the window (a tenth of 4.5 s a side at most).
    const std::size_t n =
        std::min(num::saturating_cast<std::size_t>(fs * kFadeSecs), block.size() / 2);
    for (std::size_t i = 0; i < n; ++i) {
        const auto w =
            static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(i) /
                                                    static_cast<double>(n)));
        block[i] *= w;
        block[block.size() - 1 - i] *= w;
    }
}

bool holds_high_octave(std::span<const float> ref, float fs) {
    if (ref.size() < 4) return false;
    const std::size_t len = std::bit_ceil(ref.size());
    tf::fft::RealBuffer x(len, 0.0f);
    std::copy(ref.begin(), ref.end(), x.begin());
    tf::fft::Buffer spec(len / 2 + 1);
    tf::fft::real_plan(len, tf::fft::Direction::Forward)->forward(x, spec);
    // Octaves from 15.625 Hz, so that one starts at 2 kHz; the last ends at half the rate.
    const double bin_hz = static_cast<double>(fs) / static_cast<double>(len);
    std::vector<double> octaves;
    for (double lo = 15.625; lo < 0.5 * fs; lo *= 2.0) {
        const auto from = static_cast<std::size_t>(std::ceil(lo / bin_hz));
        const auto to =
            std::min(spec.size(), static_cast<std::size_t>(std::ceil(2.0 * lo / bin_hz)));
        double p = 0.0;
        for (std::size_t k = from; k < to; ++k)
            p += static_cast<double>(std::norm(spec[k]));
        octaves.push_back(p);
    }
    const double strongest = *std::max_element(octaves.begin(), octaves.end());
    if (!(strongest > 0.0)) return false;
    // Octave 7 starts at 2 kHz.
    for (std::size_t i = 7; i < octaves.size(); ++i)
        if (octaves[i] >= 0.5 * strongest) return true;
    return false;
}

std::optional<DriftedLag> search_through_drift(std::span<const float> mic,
                                               std::span<const float> ref, float fs, double reach) {
    // Down to about 6 kHz by block means: the band below 3 kHz, where pink noise and speech
    // carry most of their power, is enough to tell where the arrival is.
    const std::size_t factor = std::max<std::size_t>(1, num::round_to<std::size_t>(fs / 6000.0f));
    const std::size_t n = std::min(mic.size(), ref.size()) / factor;
    if (n < 16) return std::nullopt;
    const auto mean_of = [&](std::span<const float> x, std::vector<float>& out) {
        out.assign(n, 0.0f);
        const std::size_t skip = x.size() - n * factor;  // the newest samples are kept
        for (std::size_t j = 0; j < n; ++j) {
            float sum = 0.0f;
            for (std::size_t i = 0; i < factor; ++i)
                sum += x[skip + j * factor + i];
            out[j] = sum / static_cast<float>(factor);
        }
    };
    std::vector<float> m;
    std::vector<float> r;
    mean_of(mic, m);
    mean_of(ref, r);
    // Drifts this far apart leave at most a low sample of smear over the window.
    const double step = static_cast<double>(factor) / static_cast<double>(mic.size()) * 1e6;
    const auto steps = static_cast<int>(std::ceil(reach / step));
    const float low_fs = fs / static_cast<float>(factor);
    std::optional<DriftedLag> best;
    std::vector<float> read(n);
    for (int k = -steps; k <= steps; ++k) {
        const double ppm = static_cast<double>(k) * step;
        // Read along the drift, ending on the newest sample as the lock check's window does.
        for (std::size_t j = 0; j < n; ++j) {
            const double at = static_cast<double>(j) - ppm * 1e-6 * static_cast<double>(n - 1 - j);
            const double whole = std::floor(at);
            const auto i = static_cast<std::ptrdiff_t>(whole);
            const double frac = at - whole;
            const float a =
                i >= 0 && static_cast<std::size_t>(i) < n ? m[static_cast<std::size_t>(i)] : 0.0f;
            const float b = i + 1 >= 0 && static_cast<std::size_t>(i + 1) < n
                                ? m[static_cast<std::size_t>(i + 1)]
                                : 0.0f;
            read[j] = static_cast<float>(a + (b - a) * frac);
        }
        const auto found = tf::find_delay(read, r, low_fs);
        if (found && (!best || found->quality > best->quality))
            best = DriftedLag{.lag = found->lag * factor, .quality = found->quality, .ppm = ppm};
    }
    return best;
}

std::int64_t coarse_lag(float fs) {
    return std::max<std::int64_t>(1, num::saturating_cast<std::int64_t>(fs * kCoarseSecs));
}

}  // namespace kv::analyzer
