#include "analyzer/lock.hpp"

#include <algorithm>
#include <cstdlib>

#include "log/log.hpp"
#include "util/number_text.hpp"
#include "util/numeric.hpp"

namespace kv::analyzer {

namespace {

constexpr std::string_view kTarget = "Karvelt::engine::analyzer";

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
                                             std::int64_t lock, std::int64_t tolerance) {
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
        return LockAction{.kind = K::Baseline, .baseline = *baseline};
    }

    step -= *baseline;
    const std::int64_t d = std::llabs(step);
    if (d <= tolerance) update_quality();
    const float half = 0.5f * quality_avg;

    if (pending_step && std::llabs(step - *pending_step) < 5 && q >= half) {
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
    if (d > tolerance) return LockAction{};
    if (recent_steps.size() == 3) recent_steps.erase(recent_steps.begin());
    recent_steps.push_back(step);
    return LockAction{.kind = K::Drift, .median = median(recent_steps), .drift = step};
}

std::int64_t lock_tolerance(float fs) {
    return num::saturating_cast<std::int64_t>(fs * 0.005f);
}

}  // namespace kv::analyzer
