#include "analyzer/run_core.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "analyzer/trace_capture.hpp"
#include "log/log.hpp"
#include "tf/fractional.hpp"
#include "util/number_text.hpp"
#include "util/numeric.hpp"

namespace kv::analyzer {

namespace {

constexpr std::string_view kTarget = "Karvelt::engine::analyzer";
constexpr auto kFindInterval = std::chrono::seconds(1);
constexpr auto kCheckInterval = std::chrono::seconds(2);
constexpr auto kDropoutMemory = std::chrono::seconds(10);
// A dropout's silence is looked for in blocks this long: a block whose mean square lies this far
// under the stream's median block is silent (the zeros a gap leaves, or a signal that stopped
// over the room's noise).
constexpr float kSilenceBlock = 0.005f;
constexpr float kSilentBelow = 1e-3f;
// A dropout that shows no silence (frames lost from both streams alike, or a silence still to
// come) is left out from the stream ends the pass before saw to this much past the newest.
constexpr float kDropoutReach = 0.15f;
// Copies of the accumulations are taken this often and reach back at least this far: past the
// frames the follower takes to see a small jump (a dozen frames off its line, plus the frames
// that straddle it), and past a dropout reported late.
constexpr float kCheckpointEvery = 0.75f;
constexpr float kReplayReach = 1.5f;
// A search result above this quality tells the follower where to look for the arrival.
constexpr float kHintQuality = 4.0f;
// The followed drift is named once its standard error is below this, in ppm.
constexpr double kNamedError = 0.1;
// A difference of the streams' clocks beyond this, in ppm, which the frames do not follow, is
// too far to measure.
constexpr double kFarPpm = 2000.0;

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
      stream_counts_(fs),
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
    accums_changed_.assign(set_.layers.size(), 1);
    spare_.clear();  // copies of the sizes before
    reset_layers(lock);
    if (settings_.keep_copies) {
        // The history's longest: the reach and a frame before it, and a few passes.
        const std::size_t room = static_cast<std::size_t>((kReplayReach + 0.2f) * fs_) +
                                 *std::max_element(set_.sizes.begin(), set_.sizes.end());
        history_mic_.reserve(room);
        history_ref_.reserve(room);
    }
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
    layers_started_ = false;
}

void RunCore::retire(Checkpoint& c) {
    // A copy a newer checkpoint shares stays with it.
    for (std::shared_ptr<tf::TfAccum>& a : c.accums) {
        if (a && a.use_count() == 1) spare_.push_back(std::move(a));
    }
}

void RunCore::forget_checkpoints() {
    while (!checkpoints_.empty()) {
        retire(checkpoints_.back());
        checkpoints_.pop_back();
    }
    std::fill(accums_changed_.begin(), accums_changed_.end(), 1);
}

void RunCore::checkpoint() {
    if (!settings_.keep_copies || !layers_started_) return;
    const std::uint64_t end = follower_.output_end();
    const auto every = static_cast<std::uint64_t>(kCheckpointEvery * fs_);
    if (!checkpoints_.empty() && end < checkpoints_.back().end + every) return;
    take_copy(end);
}

void RunCore::take_copy(std::uint64_t end) {
    // The oldest copy goes once the next one alone reaches back far enough.
    const auto reach = static_cast<std::uint64_t>(kReplayReach * fs_);
    while (checkpoints_.size() >= 2 && checkpoints_[1].end + reach <= end) {
        retire(checkpoints_.front());
        checkpoints_.pop_front();
    }
    Checkpoint c;
    c.end = end;
    c.held = held_;
    for (const tf::TfLayer& l : set_.layers)
        c.frames.push_back(l.frames);
    c.accums.resize(set_.accums.size());
    const Checkpoint* last = checkpoints_.empty() ? nullptr : &checkpoints_.back();
    for (std::size_t i = 0; i < set_.accums.size(); ++i) {
        const tf::TfAccum& a = set_.accums[i];
        if (last && !accums_changed_[i] && last->accums[i]->shift == a.shift) {
            c.accums[i] = last->accums[i];
            continue;
        }
        const auto spare =
            std::find_if(spare_.begin(), spare_.end(), [&](const auto& p) { return p->n == a.n; });
        if (spare == spare_.end()) {
            c.accums[i] = std::make_shared<tf::TfAccum>(a);
        } else {
            c.accums[i] = std::move(*spare);
            spare_.erase(spare);
            *c.accums[i] = a;  // into the storage it has
        }
    }
    std::fill(accums_changed_.begin(), accums_changed_.end(), 0);
    checkpoints_.push_back(std::move(c));
}

bool RunCore::replay_from(std::uint64_t from) {
    // What the layers had taken before this pass.
    const std::uint64_t begin = follower_.output_end() - aligned_mic_.size();
    auto copy = checkpoints_.end();
    for (auto it = checkpoints_.begin(); it != checkpoints_.end(); ++it) {
        if (it->end <= from) copy = it;
    }
    if (copy == checkpoints_.end() || from >= begin ||
        begin != history_first_ + history_mic_.size()) {
        return false;
    }
    // Frame j of a layer holds aligned samples [first + j·hop, first + j·hop + n): the frames
    // that ended after `from` go, and the layer frames again from the first of them.
    const auto frames_ending_by = [&](const tf::TfLayer& l, std::uint64_t at) -> std::uint64_t {
        return at >= layers_first_ + l.n ? (at - layers_first_ - l.n) / l.hop + 1 : 0;
    };
    for (const tf::TfLayer& l : set_.layers) {
        if (l.hop == 0 || !l.can_take_out()) return false;
        if (layers_first_ + frames_ending_by(l, from) * l.hop < history_first_) return false;
    }
    const auto from_history = [&](const History& h, std::uint64_t at, std::size_t count,
                                  std::vector<float>& out) {
        out.clear();
        const auto i = static_cast<std::size_t>(at - history_first_);
        h.copy(i, i + count, out);
    };
    // The frames that ended after `from` go, read as the layers took them.
    for (tf::TfLayer& l : set_.layers) {
        for (std::uint64_t j = frames_ending_by(l, begin); j-- > frames_ending_by(l, from);) {
            const std::uint64_t at = layers_first_ + j * l.hop;
            from_history(history_mic_, at, l.n, l.mic_frame);
            from_history(history_ref_, at, l.n, l.ref_frame);
            // A frame that held a gap was never averaged: nothing to take out.
            l.take_out(l.mic_frame, l.ref_frame);
        }
        l.mic_queue.clear();
        l.ref_queue.clear();
        l.filled = 0;
        l.mic_frame.resize(l.n);
        l.ref_frame.resize(l.n);
        if (l.rectangular) {
            if (l.frames > 0) {
                sweep_frame(l, sweep_scratch_);
            } else {
                l.linear.clear();
                l.harmonics.clear();
                l.wrapped = false;
            }
        }
    }
    // From now on the history holds the span left out, as the layers take it again.
    const auto since = static_cast<std::size_t>(begin - from);
    from_history(history_mic_, from, since, replay_mic_);
    from_history(history_ref_, from, since, replay_ref_);
    blank(replay_mic_, from);
    history_mic_.drop_back(since);
    history_ref_.drop_back(since);
    history_mic_.push(replay_mic_);
    history_ref_.push(replay_ref_);
    for (std::size_t i = 0; i < set_.layers.size(); ++i) {
        tf::TfLayer& l = set_.layers[i];
        constexpr std::size_t kChunk = 65536;
        for (std::uint64_t at = layers_first_ + frames_ending_by(l, from) * l.hop; at < begin;
             at += kChunk) {
            const auto count =
                static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, begin - at));
            from_history(history_mic_, at, count, replay_mic_);
            from_history(history_ref_, at, count, replay_ref_);
            feed_layer(l, replay_mic_, replay_ref_, sweep_scratch_);
        }
        // The sums go back to the copy: every frame the layer averaged since joins them again.
        counted_[i] = l.frames - std::min(l.frames, copy->frames[i]);
    }
    for (std::size_t i = 0; i < set_.accums.size(); ++i)
        set_.accums[i] = *copy->accums[i];
    held_ = copy->held;
    std::fill(accums_changed_.begin(), accums_changed_.end(), 1);
    std::fill(bins_fresh_.begin(), bins_fresh_.end(), 0);
    while (checkpoints_.end() - copy > 1) {
        retire(checkpoints_.back());
        checkpoints_.pop_back();
    }
    log::log_target(kTarget).info(
        log::with_fields("layers took a dropout again", {{"samples", std::to_string(since)}}));
    return true;
}

void RunCore::take_back(std::uint64_t from, std::string_view why) {
    if (!settings_.keep_copies) return;
    // The newest accumulation that no frame read across the jump reached.
    while (!checkpoints_.empty() && checkpoints_.back().end > from) {
        retire(checkpoints_.back());
        checkpoints_.pop_back();
    }
    const bool restored = !checkpoints_.empty();
    if (restored) {
        for (std::size_t i = 0; i < set_.accums.size(); ++i)
            set_.accums[i] = *checkpoints_.back().accums[i];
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

namespace {

// Mean square of a block.
float block_power(const float* x, std::size_t n) {
    return tf::sum_of_squares(std::span<const float>(x, n)) / static_cast<float>(n);
}

}  // namespace

bool RunCore::find_silences(const History& raw, std::uint64_t raw_end, bool mic,
                            std::uint64_t after, std::uint64_t& first) {
    // A microphone sample pairs with the aligned sample a lock earlier.
    const std::uint64_t shift = mic ? shown_lock() : 0;
    const auto block = std::max<std::size_t>(1, static_cast<std::size_t>(kSilenceBlock * fs_));
    const std::uint64_t held_from = raw_end - raw.size();
    const std::uint64_t from = std::max(held_from, after + shift);
    if (raw_end < from + 2 * block) return false;
    // Whole blocks; the newest part of one is judged when it is whole.
    const auto count = static_cast<std::size_t>((raw_end - from) / block);
    std::vector<float>& x = replay_mic_;
    x.clear();
    const auto at = static_cast<std::size_t>(from - held_from);
    raw.copy(at, at + count * block, x);
    std::vector<float> power(count);
    for (std::size_t b = 0; b < count; ++b)
        power[b] = block_power(x.data() + b * block, block);
    std::vector<float> sorted = power;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(count / 2),
                     sorted.end());
    const float median = sorted[count / 2];
    // A stream silent throughout has nothing to measure either way.
    if (!(median > 0.0f)) return false;
    const float quiet = median * kSilentBelow;
    bool any = false;
    for (std::size_t b0 = 0; b0 < count;) {
        if (!(power[b0] <= quiet)) {
            ++b0;
            continue;
        }
        std::size_t b1 = b0;
        while (b1 < count && power[b1] <= quiet)
            ++b1;
        any = true;
        // A block either side, which the silence may have begun or ended in.
        const std::uint64_t raw_from = from + b0 * block;
        const std::uint64_t lo = raw_from > shift + block ? raw_from - shift - block : 0;
        Blank span{.from = lo, .to = from + (b1 + 1) * block - shift};
        if (b1 == count) {
            // It lasts into the newest samples: it is followed until it ends.
            span.open = true;
            span.mic = mic;
            span.scanned = from + count * block;
            span.quiet = quiet;
            span.to = raw_end - shift + block;
        }
        const bool held = std::any_of(blanked_.begin(), blanked_.end(), [&](const Blank& h) {
            return h.from <= span.from && (h.to >= span.to || (h.open && h.mic == mic));
        });
        if (!held) {
            first = std::min(first, span.from);
            blanked_.push_back(span);
        }
        b0 = b1;
    }
    return any;
}

std::uint64_t RunCore::mark_dropout() {
    // Silences further back could not be taken out of the sums again.
    const std::uint64_t after = replay_reach();
    std::uint64_t first = std::numeric_limits<std::uint64_t>::max();
    const bool ref_silent =
        find_silences(pairing_.ref_history(), pairing_.ref_end(), false, after, first);
    const bool mic_silent =
        find_silences(pairing_.mic_history(), pairing_.mic_end(), true, after, first);
    if (ref_silent || mic_silent) return first;
    // No silence to be seen: what came in this pass (frames lost from both streams alike misalign
    // the pairs across the gap), and what may still come. The layers took none of it yet.
    const auto reach = static_cast<std::uint64_t>(kDropoutReach * fs_);
    const std::uint64_t lock = shown_lock();
    const auto aligned = [&](std::uint64_t mic) { return mic > lock ? mic - lock : 0; };
    const std::uint64_t from = std::min(ref_end_, aligned(mic_end_));
    const std::uint64_t to = std::max(pairing_.ref_end(), aligned(pairing_.mic_end()));
    blanked_.push_back({.from = from, .to = to + reach});
    return from;
}

void RunCore::follow_silences() {
    const auto block = std::max<std::size_t>(1, static_cast<std::size_t>(kSilenceBlock * fs_));
    for (Blank& b : blanked_) {
        if (!b.open) continue;
        const History& raw = b.mic ? pairing_.mic_history() : pairing_.ref_history();
        const std::uint64_t raw_end = b.mic ? pairing_.mic_end() : pairing_.ref_end();
        const std::uint64_t shift = b.mic ? shown_lock() : 0;
        const std::uint64_t held_from = raw_end - raw.size();
        if (b.scanned < held_from) {
            // The pairing started again: what it held is gone.
            b.open = false;
            continue;
        }
        while (b.open && b.scanned + block <= raw_end) {
            const auto at = static_cast<std::size_t>(b.scanned - held_from);
            replay_mic_.clear();
            raw.copy(at, at + block, replay_mic_);
            if (block_power(replay_mic_.data(), block) <= b.quiet) {
                b.scanned += block;
            } else {
                // The silence ended in this block or just before it.
                b.open = false;
                b.to = b.scanned + block - shift;
            }
        }
        if (b.open) b.to = raw_end - shift + block;
    }
}

void RunCore::blank(std::span<float> mic, std::uint64_t begin) const {
    const std::uint64_t end = begin + mic.size();
    // NaN leaves every frame that holds one out of the averages.
    for (const Blank& b : blanked_) {
        for (std::uint64_t i = std::max(b.from, begin); i < std::min(b.to, end); ++i)
            mic[i - begin] = std::numeric_limits<float>::quiet_NaN();
    }
}

void RunCore::keep_history() {
    const std::uint64_t end = follower_.output_end();
    if (!settings_.keep_copies) {
        std::erase_if(blanked_, [&](const Blank& b) { return !b.open && b.to <= end; });
        return;
    }
    if (history_mic_.empty()) history_first_ = end - aligned_mic_.size();
    history_mic_.push(aligned_mic_);
    history_ref_.push(aligned_ref_);
    // A replay from the reach takes out frames that began up to a frame before it.
    const std::uint64_t back = replay_reach();
    const std::size_t longest = *std::max_element(set_.sizes.begin(), set_.sizes.end());
    const std::uint64_t keep_from = std::max(layers_first_, back > longest ? back - longest : 0);
    if (keep_from > history_first_) {
        const auto drop = static_cast<std::size_t>(keep_from - history_first_);
        history_mic_.drop_front(drop);
        history_ref_.drop_front(drop);
        history_first_ = keep_from;
    }
    // A span stays while the layers may take its samples again.
    std::erase_if(blanked_,
                  [&](const Blank& b) { return !b.open && b.to <= std::min(end, history_first_); });
}

std::uint64_t RunCore::replay_reach() const {
    const std::uint64_t taken = follower_.output_end();
    const auto reach = static_cast<std::uint64_t>(kReplayReach * fs_);
    const std::uint64_t oldest = checkpoints_.empty() ? taken : checkpoints_.front().end;
    return std::max(oldest, taken > reach ? taken - reach : 0);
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
    mic.reserve(pairing_.paired());
    ref.reserve(pairing_.paired());
    // A drifting arrival smears over the window (26 samples over 1.4 s at 200 ppm, and the
    // search's peak with it): while a drift is followed the microphone is read along its line,
    // so that the search sees the arrival where it stands at the window's newest sample.
    pairing_.paired_window(mic, ref, follower_.following() ? follower_.ppm() * 1e-6 : 0.0);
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
    // Even a weak result says where the arrival is: under a fast drift the search smears it
    // below the quality it takes to be found or checked, until the frames follow the drift.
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
    const auto action = tracker_.check(result, expected, tolerance_);
    if (!action) return;

    using K = LockAction::Kind;
    LockAction shown = *action;
    switch (action->kind) {
        case K::Drift:
            // A followed drift is taken out before the frames are averaged: no turn on top.
            for (tf::TfAccum& a : set_.accums)
                a.shift = follower_.following() ? 0 : action->median;
            break;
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
    if (!follower_.following()) {
        if (const auto counted = stream_counts_.ppm(); counted && std::fabs(*counted) > kFarPpm)
            s.far_ppm = static_cast<float>(*counted);
    }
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
    if (find_.found) {
        // A drifting arrival has moved on since it was found.
        const double moved =
            follower_.ppm() * 1e-6 * static_cast<double>(follower_.fed() - found_at_);
        const double lag = static_cast<double>(find_.found_lag) + moved;
        u.found_delay = lag > 0.0 ? static_cast<std::uint64_t>(std::llround(lag)) : 0;
    }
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
    if (in.mic && in.ref) {
        stream_counts_.add(in.ref->size() + in.tap_dropped.value_or(0),
                           in.mic->size() + in.dropped);
    }
    pairing_.pass({.mic = in.mic,
                   .ref = in.ref,
                   .dropped = in.dropped,
                   .tap_dropped = in.tap_dropped,
                   .internal = settings_.ref_internal,
                   .invert = settings_.mic_invert,
                   .drift = follower_.ppm() * 1e-6},
                  fs_);
    const std::uint64_t dropouts =
        in.xruns + (in.dropped != 0 ? 1 : 0) + (in.tap_dropped && *in.tap_dropped != 0 ? 1 : 0);
    follow_silences();
    const std::uint64_t blank_from =
        dropouts != 0 ? mark_dropout() : std::numeric_limits<std::uint64_t>::max();
    ref_end_ = pairing_.ref_end();
    mic_end_ = pairing_.mic_end();
    const bool was_following = follower_.following();
    follower_.feed(pairing_.new_mic(), pairing_.new_ref(), aligned_mic_, aligned_ref_);
    const std::size_t fresh = aligned_mic_.size();
    const std::uint64_t taken = follower_.output_end() - fresh;
    // The drift named is the one the frames follow, once they know its rate to a small part of a
    // ppm: on one clock nothing is followed and nothing named, whatever the signal.
    clock_ppm_ = follower_.following() && follower_.ppm_error() < kNamedError
                     ? static_cast<float>(follower_.ppm())
                     : 0.0f;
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
    bool replayed = false;
    if (blank_from < taken && !history_mic_.empty()) {
        // The layers took samples of its span in earlier passes: with a report that comes
        // after the silence, those held it.
        replayed = replay_from(blank_from);
        if (!replayed) take_back(blank_from, "dropout");
    }
    if (!layers_started_ && !aligned_mic_.empty()) {
        layers_started_ = true;
        layers_first_ = follower_.output_end() - aligned_mic_.size();
        history_first_ = layers_first_;
        // A copy from their start: a replay can always go back to it.
        if (settings_.keep_copies) take_copy(layers_first_);
    }
    blank(aligned_mic_, follower_.output_end() - aligned_mic_.size());
    const std::uint64_t shown = shown_lock();
    for (tf::TfLayer& l : set_.layers)
        l.delay = static_cast<std::size_t>(shown);
    for (std::size_t i = 0; i < set_.layers.size(); ++i)
        counted_[i] += feed_layer(set_.layers[i], aligned_mic_, aligned_ref_, sweep_scratch_);
    keep_history();
    find_step(now);
    // Nothing enters the long-term sums across a buffer jump not yet confirmed, nor while the
    // frames stand off the drift's line.
    if (accumulate_ && !tracker_.pending_step && !follower_.off_line()) {
        for (std::size_t i = 0; i < set_.layers.size(); ++i) {
            if (held_[i] && set_.layers[i].frames >= set_.layers[i].max_frames) held_[i] = 0;
            if (counted_[i] > 0 && !held_[i]) {
                accumulate(set_.layers[i], bins_of(i), set_.accums[i], counted_[i]);
                accums_changed_[i] = 1;
            }
        }
    }
    lock_step(now);
    checkpoint();

    PassOutput out;
    count_dropouts(dropouts, now);
    out.status = status_step(in, now);
    const tf::TfLayer& first = set_.layers[0];
    // A replay changed the layers' means whether or not the first one took a new frame.
    if (counted_[0] > 0 || ((cycles_changed_ || replayed) && first.frames > 0)) {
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
