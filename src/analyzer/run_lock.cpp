// The run core's find and lock steps: the searches over the paired window, the delay find on
// request, and the lock check that follows a jump of the buffers and tells the drift.
#include "analyzer/run_core.hpp"

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "analyzer/detail/run_core.hpp"
#include "log/log.hpp"
#include "util/number_text.hpp"

namespace kv::analyzer {

namespace {

constexpr auto kFindInterval = std::chrono::seconds(1);
constexpr auto kCheckInterval = std::chrono::seconds(2);
// A search result above this quality tells the follower where to look for the arrival; one
// through a drift not known yet must stand clear of the best of its drifts' noise (up to 5.4).
constexpr float kHintQuality = 4.0f;
constexpr float kDriftedQuality = 10.0f;
// A walk of the arrival is steady within the clocks' reach (samples a sample), over this many
// checks at most.
constexpr double kWalkRate = 1000e-6;
constexpr std::size_t kWalkChecks = 5;

struct WalkLine {
    double slope = 0.0;
    double t = 0.0;
    double value = 0.0;
    double at(double x) const { return value + slope * (x - t); }
};

// The line through the points (t, step), when they are three or more and each lies within
// `tolerance` of it at a rate the clocks can have.
std::optional<WalkLine> steady_line(const std::vector<std::pair<double, double>>& points,
                                    double tolerance) {
    if (points.size() < 3) return std::nullopt;
    double mt = 0.0;
    double ms = 0.0;
    for (const auto& [t, s] : points) {
        mt += t;
        ms += s;
    }
    const auto n = static_cast<double>(points.size());
    mt /= n;
    ms /= n;
    double ctt = 0.0;
    double cts = 0.0;
    for (const auto& [t, s] : points) {
        ctt += (t - mt) * (t - mt);
        cts += (t - mt) * (s - ms);
    }
    if (!(ctt > 0.0)) return std::nullopt;
    const WalkLine line{.slope = cts / ctt, .t = mt, .value = ms};
    if (!(std::fabs(line.slope) <= kWalkRate)) return std::nullopt;
    for (const auto& [t, s] : points)
        if (std::fabs(s - line.at(t)) > tolerance) return std::nullopt;
    return line;
}

}  // namespace

using detail::kFarPpm;
using detail::kTarget;

std::optional<tf::FoundDelay> RunCore::search() const {
    std::vector<float> mic;
    std::vector<float> ref;
    mic.reserve(pairing_.paired());
    ref.reserve(pairing_.paired());
    // A drifting arrival smears over the window (26 samples over 1.4 s at 200 ppm, and the
    // search's peak with it): while a drift is followed the microphone is read along its line,
    // so that the search sees the arrival where it stands at the window's newest sample.
    pairing_.paired_window(mic, ref, follower_.following() ? follower_.ppm() * 1e-6 : 0.0);
    if (holds_part_of_period(period_, pairing_.window())) {
        fade_ends(mic, fs_);
        fade_ends(ref, fs_);
        if (!holds_high_octave(ref, fs_)) return std::nullopt;
    }
    auto r = tf::find_delay(mic, ref, fs_);
    if (!r) return r;
    // The window pairs the microphone later by the drift's whole samples: counted back in, the
    // lag is the arrival in the streams' own counts, which the lock is. An arrival before the
    // reference there is none the lock can take.
    const std::int64_t lag = static_cast<std::int64_t>(r->lag) + pairing_.skew();
    if (lag < 0) return std::nullopt;
    r->lag = static_cast<std::size_t>(lag);
    return r;
}

void RunCore::find_step(Clock::Mono now) {
    if (!find_.pending) return;
    if (plays_sine()) {
        // A sine repeats every period: it has no delay to find. What was found stays.
        find_.pending = false;
        find_.requested = false;
        transient_.set("Sine carries no delay information; use noise or a sweep", now);
        return;
    }
    if (!pairing_.full() || !(now - find_.last_find > kFindInterval)) return;
    find_.last_find = now;
    const auto r = search();
    look_for(r);
    // The lag found is the arrival at the newest paired sample; a drifting one moves on from
    // there, and the lag shown moves with it.
    if (r && find_.offer(*r)) found_at_ = follower_.fed();
}

void RunCore::look_for(const std::optional<tf::FoundDelay>& r) {
    if (follower_.following()) return;
    // Under a fast drift the search smears the arrival below the quality it takes to be found or
    // checked, until the frames follow the drift; a longer path smears it into the noise (a
    // weak result's lag is then anywhere, and each one sent the frames elsewhere). A search
    // through the drifts it may be says where it is; failing that, even a weak result.
    if (!(r && r->quality > kMinQuality) && !holds_part_of_period(period_, pairing_.window())) {
        std::vector<float> mic;
        std::vector<float> ref;
        pairing_.paired_window(mic, ref, 0.0);
        const auto drifted = search_through_drift(mic, ref, fs_, kFarPpm);
        if (drifted && drifted->quality > kDriftedQuality) {
            const std::int64_t lag = static_cast<std::int64_t>(drifted->lag) + pairing_.skew();
            if (lag >= 0) follower_.look_for(static_cast<double>(lag));
            return;
        }
    }
    if (r && r->quality > kHintQuality) follower_.look_for(static_cast<double>(r->lag));
}

void RunCore::lock_step(Clock::Mono now) {
    const std::uint64_t before = lock();
    if (!pairing_.full() || before == 0 || plays_sine()) return;
    if (!(now - tracker_.last_check > kCheckInterval)) return;
    tracker_.last_check = now;
    const auto result = search();
    look_for(result);
    // The search sees the arrival at the window's newest sample, where the follower puts it (a
    // drift followed is taken out of the search), so that a steady drift is never a jump.
    const double drifted = follower_.offset_now();
    const auto expected = static_cast<std::int64_t>(follower_.lock()) + std::llround(drifted);
    const std::int64_t coarse =
        holds_part_of_period(period_, pairing_.window()) ? coarse_lag(fs_) : 0;
    // A sweep's frames see a small jump's size, the check which way it went.
    if (result && result->quality > kMinQuality) {
        follower_.arrival_checked(static_cast<double>(result->lag) - static_cast<double>(expected));
    }
    // A sweep's or a chirp's arrival walks at the clocks' rate until pairs of its passes tell it:
    // a step on the steady line of the checks before is that walk, never a jump. A jump stands
    // off it, and its confirmation moves along it.
    const auto t = static_cast<double>(follower_.fed());
    bool on_walk = false;
    if (!follower_.walk_unknown()) {
        walk_.clear();
    } else if (result && result->quality > kMinQuality) {
        const double step = static_cast<double>(result->lag) - static_cast<double>(expected);
        const auto line = steady_line(walk_, static_cast<double>(2 * coarse + 4));
        if (line) {
            on_walk = std::fabs(step - line->at(t)) <= static_cast<double>(2 * coarse + 4);
            if (tracker_.pending_step)
                *tracker_.pending_step += std::llround(line->slope * (t - pending_at_));
        }
        if (!line || on_walk) {
            walk_.emplace_back(t, step);
            if (walk_.size() > kWalkChecks) walk_.erase(walk_.begin());
        }
        // A walk that has gone a jump's half since the follower last stood on the arrival holds
        // no baseline: one taken from the first checks is the walk's (at 200 ppm 60 samples by
        // the third, shown as "Arrival is" and once followed as a jump). A new one is taken
        // against the followed line; until then nothing is judged.
        if (const auto walk = steady_line(walk_, static_cast<double>(2 * coarse + 4));
            walk && std::fabs(walk->slope * (t - follower_.restarted_at())) >=
                        0.5 * static_cast<double>(kJumpSamples)) {
            tracker_.reset();
            return;
        }
    }
    const auto action = tracker_.check(result, expected, tolerance_, coarse);
    if (!action) return;

    using K = LockAction::Kind;
    if (on_walk && (action->kind == K::Pending || action->kind == K::Follow)) {
        tracker_.pending_step.reset();
        return;
    }
    if (action->kind == K::Pending) pending_at_ = t;
    LockAction shown = *action;
    switch (action->kind) {
        case K::Drift: {
            // A followed drift, a small jump or a path's move is taken out before the frames are
            // averaged: no turn on top (the check's whole lag against the follower's fraction
            // would turn every frame by a sample).
            const bool held = follower_.following() || follower_.offset_now() != 0.0;
            // The check's whole lag of a path near half a sample goes one way and the other by
            // one: turning the sums by it mixed frames a sample apart, the frames read where they
            // were (a 1 s or 4 s sweep's accumulated curve walked 36–47° from the live one at
            // 16 kHz, 96 kHz, in 40 s). A walk that far is followed by the frames.
            const bool flicker = std::llabs(action->median) <= 1;
            for (tf::TfAccum& a : set_.accums)
                a.shift = held || flicker ? 0 : action->median;
            break;
        }
        case K::Follow: {
            // The frames measure the jump to a fraction of a sample where the search's whole lag
            // does not: their measure, when they agree on it.
            const auto seen = follower_.seen_jump();
            std::uint64_t lock = 0;
            if (seen &&
                std::fabs(*seen - static_cast<double>(action->step)) <=
                    static_cast<double>(tolerance_) &&
                follower_.take_jump(*seen)) {
                lock = shown_lock();
            } else {
                // The arrival now: the jump on top of the offset followed so far; the frames put
                // the line on it from there.
                const double arrival = static_cast<double>(follower_.lock()) + drifted +
                                       static_cast<double>(action->step);
                lock = arrival > 0.0 ? static_cast<std::uint64_t>(std::llround(arrival)) : 0;
                follower_.restart(lock, arrival > 0.0 ? arrival - static_cast<double>(lock) : 0.0);
            }
            walk_.clear();
            shown.delay = static_cast<std::int64_t>(lock);
            log::log_target(kTarget).info(log::with_fields(
                "lock followed a buffer jump", {{"step", std::to_string(action->step)},
                                                {"delay", std::to_string(lock)},
                                                {"quality", num::f32(result->quality)}}));
            reset_layers(lock);
            // The sums stay: a young average would take their place, so a layer whose record
            // holds anything adds to it again only once its averages are full.
            for (std::size_t i = 0; i < set_.accums.size(); ++i) {
                set_.accums[i].shift = 0;
                held_[i] = has_weight(set_.accums[i]) ? 1 : 0;
            }
            pairing_.reset_position();
            const float ms = static_cast<float>(action->step) / fs_ * 1000.0f;
            transient_.set("Lock moved " + num::fixed_signed(ms, 1) + " ms, followed", now);
            break;
        }
        case K::Pending:
        case K::Ignore:
        case K::Baseline:
            break;
    }
    const float offset_ms = static_cast<float>(static_cast<std::int64_t>(result->lag) -
                                               static_cast<std::int64_t>(before)) /
                            fs_ * 1000.0f;
    log::log_target(kTarget).info(
        log::with_fields("drift estimate", {{"offset_ms", num::f32(offset_ms)},
                                            {"quality", num::f32(result->quality)},
                                            {"action", debug_text(shown)},
                                            {"clock_ppm", num::f32(clock_ppm_)}}));
}

}  // namespace kv::analyzer
