#include "analyzer/run_core.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "analyzer/trace_capture.hpp"
#include "log/log.hpp"
#include "util/number_text.hpp"
#include "util/numeric.hpp"

namespace kv::analyzer {

namespace {

constexpr std::string_view kTarget = "Karvelt::engine::analyzer";
constexpr auto kFindInterval = std::chrono::seconds(1);
constexpr auto kCheckInterval = std::chrono::seconds(2);
constexpr auto kDropoutMemory = std::chrono::seconds(10);
// A dropout is reported at the pass after it: its silence lies within this much of the stream
// ends the pass saw, either side (an underflow's silence lasts until the next write lands).
constexpr float kDropoutReach = 0.15f;
// The accumulations are kept this often, and as far back as the follower may take to see a
// small jump (a dozen frames off its line, plus the frames that straddle it).
constexpr float kCheckpointEvery = 0.5f;
constexpr std::size_t kCheckpoints = 12;
// The newest copies also keep the layers, for a dropout whose report comes after its silence:
// they reach back at least 1.5 s, well past the span a dropout blanks.
constexpr std::size_t kLayerCopies = 4;

}  // namespace

RunCore::RunCore(CoreSettings settings, float fs, bool has_output,
                 std::optional<std::string> rate_mismatch, Clock::Mono now)
    : settings_(std::move(settings)),
      fs_(fs),
      has_output_(has_output),
      rate_mismatch_(std::move(rate_mismatch)),
      period_(
          sweep_period(fs, settings_.generator.signal, settings_.generator.sweep_secs, has_output)),
      pairing_(pair_window(fs, period_)),
      tolerance_(lock_tolerance(fs)),
      follower_(fs),
      accumulate_(settings_.accumulate),
      cycles_(settings_.cycles),
      accumulation_start_(now),
      last_input_(now) {
    // A negative or NaN delay starts at 0.
    const float d = num::max(settings_.delay_ms, 0.0f) / 1000.0f * fs;
    const auto lock = num::round_to<std::uint64_t>(d);
    build(period_, lock);
    follower_.restart(lock, 0.0);
    find_.last_find = now;
    tracker_.last_check = now;
    const auto rate = static_cast<std::uint32_t>(fs);
    if (settings_.asked_rate != 0 && settings_.asked_rate != rate) {
        rate_note_.set("Input runs at " + std::to_string(rate) + " Hz, " +
                           std::to_string(settings_.asked_rate) + " Hz asked",
                       now);
        log::log_target(kTarget).warn(log::with_fields(
            "input runs at another rate than asked",
            {{"rate", std::to_string(rate)}, {"asked", std::to_string(settings_.asked_rate)}}));
    }
}

void RunCore::build(std::optional<std::size_t> period, std::uint64_t lock) {
    set_ = tf::build_layers(fs_, period, settings_.generator.sweep_secs, settings_.generator.signal,
                            settings_.average_secs, settings_.coherence_threshold);
    counted_.assign(set_.layers.size(), 0);
    held_.assign(set_.layers.size(), 0);
    bins_.resize(set_.layers.size());
    bins_fresh_.assign(set_.layers.size(), 0);
    reset_layers(lock);
}

void RunCore::reset_layers(std::uint64_t lock) {
    // The follower aligns the microphone, lock included: the layers skip nothing.
    for (tf::TfLayer& l : set_.layers) {
        l.reset(static_cast<std::size_t>(lock));
        l.skip = 0;
    }
    std::fill(bins_fresh_.begin(), bins_fresh_.end(), 0);
    std::fill(held_.begin(), held_.end(), 0);
    forget_checkpoints();
    history_mic_.clear();
    history_ref_.clear();
}

void RunCore::forget_checkpoints() {
    while (!checkpoints_.empty()) {
        spare_.push_back(std::move(checkpoints_.back()));
        checkpoints_.pop_back();
    }
}

void RunCore::checkpoint() {
    if (!settings_.keep_copies) return;
    const std::uint64_t end = follower_.output_end();
    const auto every = static_cast<std::uint64_t>(kCheckpointEvery * fs_);
    if (!checkpoints_.empty() && end < checkpoints_.back().end + every) return;
    Checkpoint c;
    if (checkpoints_.size() >= kCheckpoints) {
        c = std::move(checkpoints_.front());
        checkpoints_.pop_front();
    } else if (!spare_.empty()) {
        c = std::move(spare_.back());
        spare_.pop_back();
    }
    c.end = end;
    c.accums = set_.accums;  // the storage is reused when the sizes are the same
    c.layers = set_.layers;
    c.held = held_;
    checkpoints_.push_back(std::move(c));
    if (checkpoints_.size() > kLayerCopies) {
        std::vector<tf::TfLayer>& old = checkpoints_[checkpoints_.size() - kLayerCopies - 1].layers;
        old.clear();
        old.shrink_to_fit();
    }
    // What no kept layer copy can take again.
    const std::uint64_t keep_from =
        std::max(history_first_, checkpoints_.size() > kLayerCopies
                                     ? checkpoints_[checkpoints_.size() - kLayerCopies].end
                                     : checkpoints_.front().end);
    history_mic_.drop_front(static_cast<std::size_t>(keep_from - history_first_));
    history_ref_.drop_front(static_cast<std::size_t>(keep_from - history_first_));
    history_first_ = keep_from;
}

bool RunCore::replay_from(std::uint64_t from) {
    const std::uint64_t begin = follower_.output_end() - aligned_mic_.size();
    auto copy = checkpoints_.end();
    for (auto it = checkpoints_.begin(); it != checkpoints_.end(); ++it) {
        if (it->end <= from && it->end >= history_first_ && it->end <= begin &&
            !it->layers.empty()) {
            copy = it;
        }
    }
    if (copy == checkpoints_.end()) return false;
    set_.layers = copy->layers;
    set_.accums = copy->accums;
    held_ = copy->held;
    std::fill(bins_fresh_.begin(), bins_fresh_.end(), 0);
    // The samples taken since the copy come first in this pass's feed.
    const auto kept = static_cast<std::size_t>(copy->end - history_first_);
    const auto taken = static_cast<std::size_t>(begin - history_first_);
    const auto again = [&](const tf::SampleQueue& history, std::vector<float>& aligned,
                           std::vector<float>& scratch) {
        scratch.clear();
        history.copy(kept, taken, scratch);
        scratch.insert(scratch.end(), aligned.begin(), aligned.end());
        std::swap(scratch, aligned);
    };
    again(history_mic_, aligned_mic_, replay_mic_);
    again(history_ref_, aligned_ref_, replay_ref_);
    while (checkpoints_.end() - copy > 1) {
        spare_.push_back(std::move(checkpoints_.back()));
        checkpoints_.pop_back();
    }
    log::log_target(kTarget).info(log::with_fields(
        "layers took a dropout again", {{"samples", std::to_string(begin - copy->end)}}));
    return true;
}

void RunCore::take_back(std::uint64_t from, std::string_view why) {
    if (!settings_.keep_copies) return;
    // The newest accumulation that no frame read across the jump reached.
    while (!checkpoints_.empty() && checkpoints_.back().end > from) {
        spare_.push_back(std::move(checkpoints_.back()));
        checkpoints_.pop_back();
    }
    const bool restored = !checkpoints_.empty();
    if (restored) {
        std::swap(set_.accums, checkpoints_.back().accums);
    } else {
        for (tf::TfAccum& a : set_.accums)
            clear_accum(a);
    }
    reset_layers(lock());
    // Young averages would take the accumulation's place: they wait until they are full. With
    // nothing to go back to the accumulation starts again as at a run's start.
    if (restored) std::fill(held_.begin(), held_.end(), 1);
    log::log_target(kTarget).info(
        log::with_fields("accumulation taken back",
                         {{"over", std::string(why)}, {"restored", restored ? "true" : "false"}}));
}

void RunCore::mark_dropout() {
    const auto reach = static_cast<std::uint64_t>(kDropoutReach * fs_);
    const std::uint64_t lock = shown_lock();
    // A microphone sample pairs with the aligned sample a lock earlier.
    const auto aligned = [&](std::uint64_t mic) { return mic > lock ? mic - lock : 0; };
    const std::uint64_t from = std::min(ref_end_, aligned(mic_end_));
    const std::uint64_t to = std::max(pairing_.ref_end(), aligned(pairing_.mic_end()));
    blanked_.emplace_back(from > reach ? from - reach : 0, to + reach);
}

void RunCore::blank_dropouts() {
    const std::uint64_t end = follower_.output_end();
    const std::uint64_t begin = end - aligned_mic_.size();
    // NaN leaves every frame that holds one out of the averages.
    for (const auto& [from, to] : blanked_) {
        for (std::uint64_t i = std::max(from, begin); i < std::min(to, end); ++i)
            aligned_mic_[i - begin] = std::numeric_limits<float>::quiet_NaN();
    }
}

void RunCore::keep_history(std::size_t fresh) {
    const std::uint64_t end = follower_.output_end();
    if (!settings_.keep_copies) {
        std::erase_if(blanked_, [&](const auto& span) { return span.second <= end; });
        return;
    }
    if (history_mic_.empty()) history_first_ = end - fresh;
    const std::size_t at = aligned_mic_.size() - fresh;
    history_mic_.push(std::span<const float>(aligned_mic_).subspan(at));
    history_ref_.push(std::span<const float>(aligned_ref_).subspan(at));
    // A span stays while the layers may take its samples again.
    std::erase_if(blanked_,
                  [&](const auto& span) { return span.second <= std::min(end, history_first_); });
}

std::uint64_t RunCore::shown_lock() const {
    const double at = static_cast<double>(follower_.lock()) + follower_.offset_now();
    return at > 0.0 ? static_cast<std::uint64_t>(std::llround(at)) : 0;
}

const std::vector<tf::GridValue>& RunCore::bins_of(std::size_t layer) {
    if (!bins_fresh_[layer]) {
        layer_bins(set_.layers[layer], bins_[layer]);
        bins_fresh_[layer] = 1;
    }
    return bins_[layer];
}

bool RunCore::plays_sine() const {
    return has_output_ && settings_.generator.signal == tf::Signal::Sine;
}

void RunCore::find_delay() {
    find_.start();
}

void RunCore::cancel_find() {
    find_.cancel();
}

void RunCore::set_generator(const generator::GeneratorParams& p, Clock::Mono now) {
    settings_.generator = p;
    const auto period = sweep_period(fs_, p.signal, p.sweep_secs, has_output_);
    if (period_ && period == period_) {
        set_.layers[0].harmonic_offsets = tf::harmonic_offsets(fs_, p.signal, p.sweep_secs);
        return;
    }
    if (!period_ && !period) return;
    const std::uint64_t kept = lock();
    period_ = period;
    build(period_, kept);
    pairing_.set_window(pair_window(fs_, period_));
    accumulation_start_ = now;
    tracker_.pending_step.reset();
}

void RunCore::set_delay(std::uint64_t d, Clock::Mono now) {
    reset_layers(d);
    follower_.restart(d, 0.0);
    for (tf::TfAccum& a : set_.accums)
        clear_accum(a);
    accumulation_start_ = now;
    drift_.clear();
    clock_ppm_ = 0.0f;
    tracker_.reset();
    find_.cancel();
    pairing_.reset_position();
}

void RunCore::set_accumulate(bool on, Clock::Mono now) {
    accumulate_ = on;
    accumulation_start_ = now;
}

void RunCore::clear_accumulated(Clock::Mono now) {
    for (tf::TfAccum& a : set_.accums)
        clear_accum(a);
    forget_checkpoints();
    if (!accumulate_) reset_layers(lock());
    accumulation_start_ = now;
}

void RunCore::set_cycles(float cycles) {
    cycles_ = num::max(cycles, 0.0f);  // NaN counts as 0
    cycles_changed_ = true;
}

project::Trace RunCore::capture(std::string name) const {
    return capture_trace(std::move(name), num::saturating_cast<std::uint32_t>(fs_), set_.layers,
                         set_.accums, accumulate_, settings_.coherence_threshold,
                         settings_.calibration);
}

std::optional<tf::FoundDelay> RunCore::search() const {
    std::vector<float> mic;
    std::vector<float> ref;
    const std::size_t n = pairing_.paired();
    mic.reserve(n);
    ref.reserve(n);
    pairing_.mic_history().copy(0, n, mic);
    pairing_.ref_history().copy(0, n, ref);
    return tf::find_delay(mic, ref, fs_);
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
    auto r = search();
    if (r && follower_.following()) {
        // The search sees the arrival over its whole window; a drifting one has moved on since.
        const double moved = follower_.offset_now() - follower_.offset_back(pairing_.paired() / 2);
        const auto lag = static_cast<double>(r->lag) + moved;
        r->lag = lag > 0.0 ? static_cast<std::size_t>(std::llround(lag)) : 0;
    }
    if (r) find_.offer(*r);
}

void RunCore::lock_step(Clock::Mono now) {
    const std::uint64_t before = lock();
    if (!pairing_.full() || before == 0 || plays_sine()) return;
    if (!(now - tracker_.last_check > kCheckInterval)) return;
    tracker_.last_check = now;
    const auto result = search();
    // Where the arrival is expected over the searched window: the lock set plus the drift
    // followed up to the window's middle, so that a steady drift is never taken for a jump.
    const double drifted = follower_.offset_back(pairing_.paired() / 2);
    const auto expected = static_cast<std::int64_t>(follower_.lock()) + std::llround(drifted);
    const bool learning = !tracker_.baseline;
    const auto action = tracker_.check(result, expected, tolerance_);
    if (!action) return;
    const double t = static_cast<double>(pairing_.position()) / static_cast<double>(fs_);
    // The arrival's whole drift from the lock set, in seconds. A followed drift is known to a
    // small fraction of a sample from the frames, which a search's whole lag is not: the search
    // confirms it (the step stays within the tolerance) and the follower measures it.
    const std::int64_t step =
        static_cast<std::int64_t>(result->lag) - expected - tracker_.baseline.value_or(0);
    // The jumps it took are buffer events, no part of the clocks' drift.
    const double drift_samples =
        follower_.following() && std::llabs(step) <= tolerance_
            ? drifted - follower_.jumped()
            : static_cast<double>(static_cast<std::int64_t>(result->lag) -
                                  static_cast<std::int64_t>(follower_.lock()));
    const double drift_s = drift_samples / static_cast<double>(fs_);

    using K = LockAction::Kind;
    LockAction shown = *action;
    switch (action->kind) {
        case K::Drift:
            // A followed drift is taken out before the frames are averaged: no turn on top.
            for (tf::TfAccum& a : set_.accums)
                a.shift = follower_.following() ? 0 : action->median;
            drift_.add(t, drift_s);
            break;
        case K::Pending:
            drift_.clear();
            break;
        case K::Follow: {
            // The frames measure the jump to a fraction of a sample where the search's whole lag
            // over a window the drift smears does not: their measure, when they agree on it.
            const auto seen = follower_.seen_jump();
            std::uint64_t lock = 0;
            if (seen &&
                std::fabs(*seen - static_cast<double>(action->step)) <=
                    static_cast<double>(tolerance_) &&
                follower_.take_jump(*seen)) {
                lock = shown_lock();
            } else {
                // The arrival now: the jump on top of the drift followed so far, the step having
                // been taken against the whole sample nearest the expected arrival.
                const double arrival = static_cast<double>(follower_.lock()) +
                                       follower_.offset_now() + static_cast<double>(action->step) +
                                       (std::round(drifted) - drifted);
                lock = arrival > 0.0 ? static_cast<std::uint64_t>(std::llround(arrival)) : 0;
                follower_.restart(lock, arrival > 0.0 ? arrival - static_cast<double>(lock) : 0.0);
            }
            shown.delay = static_cast<std::int64_t>(lock);
            log::log_target(kTarget).info(log::with_fields(
                "lock followed a buffer jump", {{"step", std::to_string(action->step)},
                                                {"delay", std::to_string(lock)},
                                                {"quality", num::f32(result->quality)}}));
            reset_layers(lock);
            for (tf::TfAccum& a : set_.accums)
                a.shift = 0;
            drift_.clear();
            pairing_.reset_position();
            const float ms = static_cast<float>(action->step) / fs_ * 1000.0f;
            transient_.set("Lock moved " + num::fixed_signed(ms, 1) + " ms, followed", now);
            break;
        }
        case K::Ignore:
        case K::Baseline:
            // The checks that learn the baseline measure the drift as well as later ones.
            if (learning && result->quality > kMinQuality) drift_.add(t, drift_s);
            break;
    }
    clock_ppm_ = drift_.ppm();
    const float offset_ms = static_cast<float>(static_cast<std::int64_t>(result->lag) -
                                               static_cast<std::int64_t>(before)) /
                            fs_ * 1000.0f;
    log::log_target(kTarget).info(
        log::with_fields("drift estimate", {{"offset_ms", num::f32(offset_ms)},
                                            {"quality", num::f32(result->quality)},
                                            {"action", debug_text(shown)},
                                            {"clock_ppm", num::f32(clock_ppm_)}}));
}

void RunCore::count_dropouts(std::uint64_t n, Clock::Mono now) {
    if (n != 0) {
        dropouts_ += n;
        recent_dropouts_.emplace_back(now, n);
        recent_dropout_count_ += n;
    }
    while (!recent_dropouts_.empty() && now - recent_dropouts_.front().first > kDropoutMemory) {
        recent_dropout_count_ -= recent_dropouts_.front().second;
        recent_dropouts_.pop_front();
    }
}

void RunCore::watch_input(const PassInput& in, Clock::Mono now) {
    // A block the callback could not store still came: the stream runs.
    const bool came = (in.mic && !in.mic->empty()) || in.dropped != 0;
    if (!came) {
        if (!stalled_ && now - last_input_ >= kStallAfter) {
            stalled_ = true;
            log::log_target(kTarget).warn("no input");
        }
        return;
    }
    if (stalled_) {
        stalled_ = false;
        // The accumulation's time holds over the stall (or over the part of it since the
        // accumulation began).
        const Clock::Mono from = std::max(last_input_, accumulation_start_);
        if (now > from) accumulation_start_ += now - from;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_input_);
        log::log_target(kTarget).info(
            log::with_fields("input back", {{"stalled_ms", std::to_string(ms.count())}}));
    }
    last_input_ = now;
}

StatusUpdate RunCore::status_step(const PassInput& in, Clock::Mono now) {
    transient_.expire(now, kTransientLife);
    rate_note_.expire(now, kTransientLife);
    const tf::TfLayer& first = set_.layers[0];
    StatusUpdate u;
    u.mic_db = level_db(first.mic_rms);
    u.ref_db = level_db(first.ref_rms);
    if (in.ref_peak >= 0.999f) {
        clip_.set("Reference clipping", now);
    } else if (in.mic_peak >= 0.999f) {
        clip_.set("Microphone clipping", now);
    }
    clip_.expire(now, kClipLife);

    StatusInputs s;
    if (stalled_) s.no_input = now - last_input_;
    s.rate_mismatch = rate_mismatch_ ? &*rate_mismatch_ : nullptr;
    s.ref_internal = settings_.ref_internal;
    s.generator_off = settings_.generator.signal == tf::Signal::Off;
    s.clip = clip_.text ? &*clip_.text : nullptr;
    s.rate_note = rate_note_.text ? &*rate_note_.text : nullptr;
    s.recent_dropouts = recent_dropout_count_;
    s.transient = transient_.text ? &*transient_.text : nullptr;
    s.baseline = tracker_.baseline;
    s.find_requested = find_.requested;
    s.find_pending = find_.pending;
    s.clock_ppm = clock_ppm_;
    s.frames = first.frames;
    s.cap = first.max_frames;
    s.mic_db = u.mic_db;
    s.ref_db = u.ref_db;
    s.indirect = first.wrapped;
    s.accumulate = accumulate_;
    s.accumulating_for = now - accumulation_start_;
    s.drift_offset =
        (set_.accums.empty() ? 0 : set_.accums[0].shift) + std::llround(follower_.drift_now());
    s.mean_coherence = mean_coherence_;
    s.fs = fs_;
    StatusLine line = choose_status(s);

    u.accumulating = accumulate_;
    u.frame = set_.sizes.empty() ? 0 : set_.sizes[0];
    u.delay_samples = lock();
    if (find_.found)
        u.found_delay = static_cast<std::uint64_t>(std::max<std::int64_t>(find_.found_lag, 0));
    u.found_quality = find_.best_quality;
    u.frames = first.frames;
    u.status = std::move(line.text);
    u.warning = line.warning;
    u.dropouts = dropouts_;
    u.recent_dropouts = recent_dropout_count_;
    if (stalled_) {
        u.no_input_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - last_input_).count());
    }
    return u;
}

PassOutput RunCore::pass(const PassInput& in, Clock::Mono now) {
    watch_input(in, now);
    std::fill(counted_.begin(), counted_.end(), 0);
    std::fill(bins_fresh_.begin(), bins_fresh_.end(), 0);
    pairing_.pass({.mic = in.mic,
                   .ref = in.ref,
                   .dropped = in.dropped,
                   .tap_dropped = in.tap_dropped,
                   .internal = settings_.ref_internal,
                   .invert = settings_.mic_invert},
                  fs_);
    const std::uint64_t dropouts =
        in.xruns + (in.dropped != 0 ? 1 : 0) + (in.tap_dropped && *in.tap_dropped != 0 ? 1 : 0);
    if (dropouts != 0) mark_dropout();
    ref_end_ = pairing_.ref_end();
    mic_end_ = pairing_.mic_end();
    const bool was_following = follower_.following();
    follower_.feed(pairing_.new_mic(), pairing_.new_ref(), aligned_mic_, aligned_ref_);
    const std::size_t fresh = aligned_mic_.size();
    if (follower_.small_jumps() != small_jumps_) {
        small_jumps_ = follower_.small_jumps();
        take_back(follower_.small_jump_from(), "small jump");
    }
    if (follower_.following() && !was_following) {
        // What was averaged before the drift was known is smeared by it: start again.
        log::log_target(kTarget).info(log::with_fields(
            "following clock drift", {{"ppm", num::f32(static_cast<float>(follower_.ppm()))}}));
        reset_layers(lock());
        for (tf::TfAccum& a : set_.accums)
            clear_accum(a);
        accumulation_start_ = now;
    }
    if (dropouts != 0 && !history_mic_.empty()) {
        // The layers took samples of its span in earlier passes: with a report that comes
        // after the silence, those held it.
        const std::uint64_t from = blanked_.back().first;
        if (from < follower_.output_end() - fresh && !replay_from(from)) take_back(from, "dropout");
    }
    blank_dropouts();
    const std::uint64_t shown = shown_lock();
    for (tf::TfLayer& l : set_.layers)
        l.delay = static_cast<std::size_t>(shown);
    for (std::size_t i = 0; i < set_.layers.size(); ++i)
        counted_[i] = feed_layer(set_.layers[i], aligned_mic_, aligned_ref_, sweep_scratch_);
    keep_history(fresh);
    find_step(now);
    // Nothing enters the long-term sums across a buffer jump not yet confirmed, nor while the
    // frames stand off the drift's line.
    if (accumulate_ && !tracker_.pending_step && !follower_.off_line()) {
        for (std::size_t i = 0; i < set_.layers.size(); ++i) {
            if (held_[i] && set_.layers[i].frames >= set_.layers[i].max_frames) held_[i] = 0;
            if (counted_[i] > 0 && !held_[i])
                accumulate(set_.layers[i], bins_of(i), set_.accums[i], counted_[i]);
        }
    }
    lock_step(now);
    checkpoint();

    PassOutput out;
    count_dropouts(dropouts, now);
    out.status = status_step(in, now);
    const tf::TfLayer& first = set_.layers[0];
    if (counted_[0] > 0 || (cycles_changed_ && first.frames > 0)) {
        for (std::size_t i = 0; i < set_.layers.size(); ++i)
            bins_of(i);
        out.full = compute_snapshot(set_.layers, bins_, set_.accums, accumulate_, cycles_,
                                    settings_.calibration, fs_);
        mean_coherence_ = out.full->mean_coherence;
        out.accumulate = accumulate_;
    }
    cycles_changed_ = false;
    return out;
}

}  // namespace kv::analyzer
