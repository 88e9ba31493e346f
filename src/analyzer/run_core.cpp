// The run core's pass and its commands: the layers built and reset, what one pass does in
// its order, the lock the layers show, and the commands of the run.
#include "analyzer/run_core.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "analyzer/detail/run_core.hpp"
#include "analyzer/trace_capture.hpp"
#include "log/log.hpp"
#include "tf/fractional.hpp"
#include "util/number_text.hpp"
#include "util/numeric.hpp"

namespace kv::analyzer {

namespace {

// The followed drift is named once its standard error is below this, in ppm.
constexpr double kNamedError = 0.1;
// A steady path's delay shows another whole sample once it lies this far from the one shown:
// 0.15 sample past the half-way mark, more than a steady path's estimate wanders by.
constexpr double kShownHold = 0.65;
// Past the newest reference sample when the generator's signal changes, in seconds: what the
// frames leave out besides the path's time.
constexpr float kSignalSeam = 0.1f;
// How far back the frames are read again once the followed line moves onto the arrival, in
// seconds: past the time the line takes to settle, and past the longest layer's average. And
// the length they are fed in, a pass's.
constexpr float kReadAgainSecs = 12.0f;
constexpr float kReadAgainChunk = 0.02f;
// The longest span kept for a sweep's frames to be read again, in seconds: two periods of a 10 s
// sweep and a second (8 MB at 48 kHz).
constexpr float kReadAgainSweepSecs = 21.0f;
// Seconds between the copies of the sums kept while the frames may be read again.
constexpr float kReadAgainCopies = 2.0f;
// The part of the frames read again whose microphone samples are copied out at a time, seconds.
constexpr float kReadAgainPart = 0.25f;

// Whether `to` plays another signal than `from`, not the same one at another level. A chirp
// plays the same whatever its length says.
bool plays_another(const generator::GeneratorParams& from, const generator::GeneratorParams& to) {
    if (from.signal != to.signal) return true;
    switch (to.signal) {
        case tf::Signal::Sine:
            return from.sine_hz != to.sine_hz;
        case tf::Signal::Sweep:
            return from.sweep_secs != to.sweep_secs;
        case tf::Signal::Off:
        case tf::Signal::Pink:
        case tf::Signal::Chirp:
            break;
    }
    return false;
}

}  // namespace

using detail::kReplayReach;
using detail::kTarget;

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
    follower_.set_period(period_);
    follower_.hold_read(settings_.delay_typed);
    if (settings_.delay_typed) typed_start_ = lock;
    shown_path_ = lock;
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
    renew_.assign(set_.layers.size(), 0);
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
    std::fill(renew_.begin(), renew_.end(), 0);
    forget_checkpoints();
    history_mic_.clear();
    history_ref_.clear();
    layers_started_ = false;
    read_again_after(follower_.output_end());
}

std::uint64_t RunCore::shown_lock() const {
    const double at = static_cast<double>(follower_.lock()) + follower_.offset_now();
    return at > 0.0 ? static_cast<std::uint64_t>(std::llround(at)) : 0;
}

double RunCore::path_now() const {
    const double drifted = settings_.one_clock ? 0.0 : follower_.drifted();
    return static_cast<double>(follower_.lock()) + follower_.offset_now() - drifted;
}

std::uint64_t RunCore::path_delay() const {
    const double at = path_now();
    // A path that moves, or a line still settling on the arrival, crosses the half-way mark
    // once: it is shown as it stands.
    const bool steady = !follower_.path_moving() && (!follower_.following() || follower_.settled());
    if (steady && std::fabs(at - static_cast<double>(shown_path_)) < kShownHold) return shown_path_;
    return at > 0.0 ? static_cast<std::uint64_t>(std::llround(at)) : 0;
}

void RunCore::hold_path_delay() {
    shown_path_ = path_delay();
}

void RunCore::restart_sums(Clock::Mono now) {
    reset_layers(lock());
    for (tf::TfAccum& a : set_.accums)
        clear_accum(a);
    accumulation_start_ = now;
}

void RunCore::keep_raw(std::span<const float> mic, std::span<const float> ref,
                       std::uint64_t ref_at) {
    const std::uint64_t mic_at = raw_mic_first_ + raw_mic_.size();
    // Once the line stands on the arrival nothing read on it needs reading again. A short
    // sweep's layer takes its frames again within a few seconds of starting again, from samples
    // read on the line as it then stands; a sweep whose two frames take longer than the span kept
    // for other signals has its frames read again. A sweep whose two frames the longest span
    // does not hold keeps nothing: no frame of it could be read again, and the copies of its
    // sums while the line stands unsettled (on one clock, the whole run) took a 30 s sweep's
    // peak from 145 to 245 MB.
    // On clocks the run knows are one no rate is ever named, so no frame stands off a line the
    // clocks drew until then: nothing is kept (a 10 s sweep kept 8 MB there, the whole run).
    const auto period = static_cast<float>(period_.value_or(0));
    const bool sweep_read_again = period_ && 2.0f * period > kReadAgainSecs * fs_ &&
                                  2.0f * period + fs_ <= kReadAgainSweepSecs * fs_;
    if ((follower_.settled() && !again_waits_) || (period_ && !sweep_read_again) ||
        settings_.one_clock) {
        if (!raw_mic_.empty() || !raw_ref_.empty()) {
            raw_mic_ = History{};
            raw_ref_ = History{};
            again_copies_.clear();
        }
        raw_mic_first_ = mic_at + mic.size();
        raw_ref_first_ = ref_at + ref.size();
        return;
    }
    const std::size_t keep = read_again_keep();
    if (raw_ref_.empty()) {
        raw_ref_first_ = ref_at;
        // Room for what is kept and a pass or two more, so that the queues never grow by half
        // again their size.
        const std::size_t room = keep + static_cast<std::size_t>(0.5f * fs_);
        raw_mic_.reserve(room);
        raw_ref_.reserve(room);
    }
    raw_mic_.push(mic);
    raw_ref_.push(ref);
    if (raw_ref_.size() > keep) {
        const std::size_t drop = raw_ref_.size() - keep;
        raw_ref_.drop_front(drop);
        raw_ref_first_ += drop;
    }
    if (raw_mic_.size() > keep) {
        const std::size_t drop = raw_mic_.size() - keep;
        raw_mic_.drop_front(drop);
        raw_mic_first_ += drop;
    }
}

std::size_t RunCore::read_again_keep() const {
    const auto secs = static_cast<std::size_t>(kReadAgainSecs * fs_);
    if (!period_) return secs;
    // A sweep's layer takes a frame a period and draws its curve from two: the frames read
    // before the rate was named are read again as two periods and a second more, so that the
    // curve on the arrival shows at once, not two periods later. A longer sweep keeps what the
    // longest span holds, and its frames start from there.
    const auto longest = static_cast<std::size_t>(kReadAgainSweepSecs * fs_);
    return std::max(secs, std::min(2 * *period_ + static_cast<std::size_t>(fs_), longest));
}

void RunCore::read_again_after(std::uint64_t at) {
    reread_from_ = std::max(reread_from_, at);
    again_copies_.clear();
}

std::size_t RunCore::read_again_fill() const {
    std::size_t fill = 0;
    for (const tf::TfLayer& l : set_.layers)
        fill = std::max(fill, l.n + l.max_frames * l.hop);
    return fill;
}

void RunCore::copy_for_read_again(std::uint64_t end) {
    // A read again goes back to a copy that the kept streams hold a whole average before: where
    // they hold no more than that (a sweep of 4 s or longer, whose layer fills over three
    // periods), no copy could ever be used, and a 10 s sweep's every 2 s, 3.8 MB each at 48 kHz,
    // were all waste.
    const std::size_t fill = read_again_fill();
    if (raw_ref_.empty() || !accumulate_ || read_again_keep() <= fill) return;
    const auto every = static_cast<std::uint64_t>(kReadAgainCopies * fs_);
    if (!again_copies_.empty() && end < again_copies_.back().end + every) return;
    while (!again_copies_.empty() && again_copies_.front().end < raw_ref_first_ + fill)
        again_copies_.pop_front();
    AgainCopy c;
    c.end = end;
    c.accums.resize(set_.accums.size());
    for (std::size_t i = 0; i < set_.accums.size(); ++i)
        copy_accum(set_.accums[i], c.accums[i]);
    again_copies_.push_back(std::move(c));
}

bool RunCore::newest_read_held() const {
    const std::uint64_t end = follower_.output_end();
    const std::uint64_t fed = follower_.fed();
    if (end == 0 || raw_mic_.empty()) return true;
    const double at = static_cast<double>(end - 1) + static_cast<double>(follower_.lock()) +
                      follower_.offset_back(fed - (end - 1));
    const double last = std::floor(std::max(at, 0.0)) + static_cast<double>(tf::kFractionalHalf);
    return last < static_cast<double>(raw_mic_first_ + raw_mic_.size());
}

bool RunCore::read_again(Clock::Mono now) {
    const std::uint64_t end = follower_.output_end();
    const std::uint64_t fed = follower_.fed();
    if (raw_mic_.empty() || raw_ref_first_ + raw_ref_.size() < end) return false;
    const auto half = static_cast<double>(tf::kFractionalHalf);
    const auto reads_at = [&](std::uint64_t i) {
        return static_cast<double>(i) + static_cast<double>(follower_.lock()) +
               follower_.offset_back(fed - i);
    };
    // The first aligned sample whose read finds every microphone sample it needs kept.
    std::uint64_t from = std::max(reread_from_, raw_ref_first_);
    const auto mic_first = static_cast<double>(raw_mic_first_);
    for (int tries = 0; tries < 8 && from < end; ++tries) {
        const double lack = mic_first + half - std::floor(reads_at(from));
        if (lack <= 0.0) break;
        from += static_cast<std::uint64_t>(std::ceil(lack));
    }
    if (from >= end || std::floor(reads_at(from)) < mic_first + half) return false;

    // Sums that hold frames from before the kept streams keep them: they go back to the oldest
    // copy within the streams, and the frames after it are read again. The layers read the
    // samples of a whole average before it first, so that they add to the sums full from there.
    const std::size_t fill = read_again_fill();
    const std::uint64_t sums_from = reread_from_;
    const Clock::Mono started = accumulation_start_;
    std::deque<AgainCopy> copies = std::move(again_copies_);
    std::erase_if(copies, [&](const AgainCopy& c) { return c.end < from + fill || c.end >= end; });
    const bool kept = sums_from < from && !copies.empty();
    if (kept) {
        from = copies.front().end - fill;
        adds_from_ = copies.front().end;
        copies.erase(copies.begin() + 1, copies.end());
    }
    restart_sums(now);
    if (kept) {
        for (std::size_t i = 0; i < set_.accums.size(); ++i)
            restore_accum(copies.front().accums[i], set_.accums[i]);
        // Young averages would take the sums' place: they add once full.
        std::fill(held_.begin(), held_.end(), 1);
        reread_from_ = sums_from;
        accumulation_start_ = started;
    } else {
        reread_from_ = from;
        copies.clear();
    }
    again_copies_ = std::move(copies);
    const std::uint64_t mic_end = raw_mic_first_ + raw_mic_.size();
    aligned_ref_.clear();
    raw_ref_.copy(static_cast<std::size_t>(from - raw_ref_first_),
                  static_cast<std::size_t>(end - raw_ref_first_), aligned_ref_);
    aligned_mic_.clear();
    aligned_mic_.reserve(aligned_ref_.size());
    // The kept microphone is read a part at a time, each part's reads from a copy of the samples
    // they reach, not from a copy of it all (4 MB of a 10 s sweep's at 48 kHz).
    const auto part = std::max<std::uint64_t>(static_cast<std::uint64_t>(kReadAgainPart * fs_), 1);
    std::vector<double> reads;
    std::vector<float> near;
    for (std::uint64_t at = from; at < end; at += part) {
        reads.clear();
        for (std::uint64_t i = at; i < std::min(end, at + part); ++i)
            reads.push_back(std::max(reads_at(i), 0.0));
        const auto [low, high] = std::minmax_element(reads.begin(), reads.end());
        const std::uint64_t lo = std::clamp<std::uint64_t>(
            static_cast<std::uint64_t>(std::max(std::floor(*low) - half, 0.0)), raw_mic_first_,
            mic_end);
        const std::uint64_t hi = std::clamp<std::uint64_t>(
            static_cast<std::uint64_t>(std::floor(*high) + half + 1.0), lo, mic_end);
        near.clear();
        raw_mic_.copy(static_cast<std::size_t>(lo - raw_mic_first_),
                      static_cast<std::size_t>(hi - raw_mic_first_), near);
        for (const double pos : reads) {
            const double whole = std::floor(pos);
            const double frac = pos - whole;
            const auto i0 = static_cast<std::uint64_t>(whole);
            // The newest reads may lie further on than the microphone came, where the line
            // stands later than it did when they were read first: the frames that hold them are
            // left out.
            const bool held = (frac == 0.0 ? i0 : i0 + tf::kFractionalHalf) < mic_end;
            aligned_mic_.push_back(held ? tf::read_fractional(near.data(), near.size(),
                                                              static_cast<std::int64_t>(lo),
                                                              static_cast<std::int64_t>(i0), frac)
                                        : std::numeric_limits<float>::quiet_NaN());
        }
    }
    const double secs = static_cast<double>(end - from) / static_cast<double>(fs_);
    if (!kept) {
        accumulation_start_ = now - std::chrono::duration_cast<Clock::Mono::duration>(
                                        std::chrono::duration<double>(secs));
    }
    feed_chunk_ = std::max<std::size_t>(static_cast<std::size_t>(kReadAgainChunk * fs_), 1);
    log::log_target(kTarget).info(log::with_fields("frames read again along the followed line",
                                                   {{"secs", num::f32(static_cast<float>(secs))}}));
    return true;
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
    const generator::GeneratorParams was = settings_.generator;
    settings_.generator = p;
    const auto period = sweep_period(fs_, p.signal, p.sweep_secs, has_output_);
    // A level changes nothing the layers hold; nor does anything without an output playing.
    if (!has_output_ || !plays_another(was, p)) {
        if (period_)
            set_.layers[0].harmonic_offsets = tf::harmonic_offsets(fs_, p.signal, p.sweep_secs);
        return;
    }
    // Frames of the signal before hold other bins, and a sine's one frequency no response: the
    // layers and the sums start again on the new one (built anew when the period changed). The
    // rate and the path the follower knows are the clocks' and the room's, and stay.
    const std::uint64_t kept = lock();
    period_ = period;
    build(period_, kept);
    pairing_.set_window(pair_window(fs_, period_));
    accumulation_start_ = now;
    tracker_.pending_step.reset();
    // The generator plays the new signal from about the newest reference sample on (a block
    // later when its callback found the parameters busy); aligned sample i pairs reference i with
    // what the microphone heard of it, so the aligned samples not yet put out are the old
    // signal's up to there. No frame of the layers or of the follower holds both.
    const std::uint64_t change = follower_.fed();
    const auto margin = static_cast<std::uint64_t>(kSignalSeam * fs_);
    blanked_.push_back({.from = std::min(follower_.output_end(), change), .to = change + margin});
    follower_.signal_seam(change + margin);
    follower_.set_period(period_);
    log::log_target(kTarget).info("generator signal changed: the averages start again");
}

void RunCore::set_delay(std::uint64_t d, Clock::Mono now, bool typed) {
    typed_start_.reset();
    // The delay set is the path's: the microphone is read there plus the drift followed since
    // the pairing began (on one clock, none).
    const double at = static_cast<double>(d) + (settings_.one_clock ? 0.0 : follower_.drifted());
    const std::uint64_t lock = at > 0.0 ? static_cast<std::uint64_t>(std::floor(at)) : 0;
    reset_layers(lock);
    follower_.restart(lock, at > 0.0 ? at - static_cast<double>(lock) : 0.0);
    follower_.hold_read(typed);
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
    read_again_after(follower_.output_end());
}

void RunCore::clear_accumulated(Clock::Mono now) {
    for (tf::TfAccum& a : set_.accums)
        clear_accum(a);
    forget_checkpoints();
    if (!accumulate_) reset_layers(lock());
    accumulation_start_ = now;
    read_again_after(follower_.output_end());
}

void RunCore::set_cycles(float cycles) {
    cycles_ = num::max(cycles, 0.0f);  // NaN counts as 0
    cycles_changed_ = true;
}

project::Trace RunCore::capture(std::string name) const {
    return capture_trace(std::move(name), num::saturating_cast<std::uint32_t>(fs_), path_delay(),
                         set_.layers, set_.accums, accumulate_, settings_.coherence_threshold,
                         settings_.calibration);
}

PassOutput RunCore::pass(const PassInput& in, Clock::Mono now) {
    // A run started at a typed delay read it without the drift that came before the rate was
    // known, which the held line never makes up: once it is known the delay is set again, as one
    // typed now is, unless a search will replace it. On one clock there is no drift to make up.
    if (typed_start_ && !settings_.one_clock && follower_.following() && !find_.requested)
        set_delay(*typed_start_, now, true);
    const bool came = watch_input(in, now);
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
                   .drifted = follower_.drifted(),
                   .drifted_at = static_cast<std::int64_t>(follower_.fed()),
                   .drift = follower_.ppm() * 1e-6},
                  fs_);
    const auto paired_again = pairing_.paired_again();
    // Across a seam or a dropout the arrival may stand apart: nothing before is read again.
    bool seam = paired_again.has_value() || came_back_;
    if (paired_again) {
        splice_at(*paired_again);
        if (stalled_) paired_in_stall_ = true;
    }
    if (came_back_) {
        // Both streams stood still (the interface hung) and go on unpaired again: what came
        // before and after the stall was not taken together, and the arrival may stand a little
        // apart across it.
        if (!paired_again && !paired_in_stall_) splice_at(ref_end_);
        came_back_ = false;
        paired_in_stall_ = false;
    }
    const std::uint64_t dropouts =
        in.xruns + (in.dropped != 0 ? 1 : 0) + (in.tap_dropped && *in.tap_dropped != 0 ? 1 : 0);
    seam = seam || dropouts != 0;
    follow_silences();
    const std::uint64_t blank_from =
        dropouts != 0 ? mark_dropout() : std::numeric_limits<std::uint64_t>::max();
    ref_end_ = pairing_.ref_end();
    mic_end_ = pairing_.mic_end();
    const bool was_following = follower_.following();
    const bool was_settled = follower_.settled();
    const double jumped = follower_.jumped();
    keep_raw(pairing_.new_mic(), pairing_.new_ref(), follower_.fed());
    follower_.feed(pairing_.new_mic(), pairing_.new_ref(), aligned_mic_, aligned_ref_);
    if (seam) read_again_after(follower_.output_end());
    const std::size_t fresh = aligned_mic_.size();
    const std::uint64_t taken = follower_.output_end() - fresh;
    // The drift named is the one the frames follow, once they know its rate to a small part of a
    // ppm: on one clock nothing is followed and nothing named, whatever the signal. On a set-up
    // known to be one clock, what the frames follow is the path's own move, never named.
    clock_ppm_ =
        follower_.following() && !settings_.one_clock && follower_.ppm_error() < kNamedError
            ? static_cast<float>(follower_.ppm())
            : 0.0f;
    bool line_moved = false;
    // The line still settling on the arrival moved onto it without a jump of the arrival: what it
    // read before is read again along it, as when it was first placed.
    bool line_placed = false;
    if (follower_.small_jumps() != small_jumps_) {
        small_jumps_ = follower_.small_jumps();
        line_placed = was_following && !was_settled && follower_.jumped() == jumped;
        if (!line_placed) take_back(follower_.small_jump_from(), "small jump");
        line_moved = true;
    }
    if (follower_.placements() != placements_) {
        placements_ = follower_.placements();
        line_placed = true;
        line_moved = true;
    }
    if (follower_.path_turns() != path_turns_) {
        path_turns_ = follower_.path_turns();
        take_back_sums(follower_.path_turn_from());
        // The path's line read back past its turn would not be where it stood.
        read_again_after(follower_.output_end());
    }
    bool restart = false;
    if (follower_.following() && !was_following) {
        // What was averaged before the drift was known is smeared by it: start again.
        if (settings_.one_clock) {
            const auto per_sec = static_cast<float>(follower_.ppm() * 1e-6 * fs_);
            log::log_target(kTarget).info(log::with_fields(
                "following the arrival on one clock", {{"samples_per_sec", num::f32(per_sec)}}));
        } else {
            log::log_target(kTarget).info(log::with_fields(
                "following clock drift", {{"ppm", num::f32(static_cast<float>(follower_.ppm()))}}));
        }
        restart = true;
        line_moved = true;
    } else if (follower_.settled() && !was_settled) {
        // Frames read while the line still settled on the arrival stand a few hundredths of a
        // sample off it.
        log::log_target(kTarget).info("followed line settled");
        restart = true;
    }
    // The frames read before stand off the arrival, by as much as the drift moved it since: they
    // leave the sums, which take them again read along the line where they can, so that the
    // curve shows again at once and holds as much programme as before. Where nothing can be read
    // again, the sums go back to before the move or start again.
    // A sweep's frame is a period long: a read again whose newest samples lie where the
    // microphone has not come yet (the line now stands later than before) would leave a period
    // out. It waits a pass for them, this pass's samples left to it.
    const bool wait = restart && !line_placed && period_ && !again_waits_ && !newest_read_held();
    if (std::exchange(again_waits_, wait)) restart = true;
    if (wait) {
        aligned_mic_.clear();
        aligned_ref_.clear();
        restart = false;
        line_moved = false;
    }
    const bool read_anew = (restart || line_placed) && read_again(now);
    if (!read_anew) {
        if (line_placed) take_back(follower_.small_jump_from(), "small jump");
        if (restart) restart_sums(now);
    }
    // This pass's samples were read partly before the line moved: the layers starting again
    // take none of them, unless they were read again.
    if (line_moved && fresh > 0 && !read_anew)
        blanked_.push_back({.from = taken, .to = taken + fresh});
    bool replayed = false;
    if (blank_from < taken && !history_mic_.empty()) {
        // The layers took samples of its span in earlier passes: with a report that comes
        // after the silence, those held it.
        replayed = replay_from(blank_from);
        if (!replayed) take_back(blank_from, "dropout");
    }
    // Frames read again from before the sums' copy fill the layers and add nothing.
    const std::uint64_t adds_from = std::exchange(adds_from_, 0);
    if (!layers_started_ && !aligned_mic_.empty()) {
        layers_started_ = true;
        layers_first_ = follower_.output_end() - aligned_mic_.size();
        history_first_ = layers_first_;
        // A copy from their start (or from where the sums stand): a replay can always go back
        // to it.
        if (settings_.keep_copies) take_copy(std::max(layers_first_, adds_from));
    }
    blank(aligned_mic_, follower_.output_end() - aligned_mic_.size());
    const std::uint64_t read = shown_lock();
    for (tf::TfLayer& l : set_.layers)
        l.delay = static_cast<std::size_t>(read);
    // A pass's samples go in at once; frames read again, a pass's length at a time, each part's
    // frames adding to the sums as a pass's do.
    const std::size_t all = aligned_mic_.size();
    const std::size_t chunk = feed_chunk_ > 0 ? feed_chunk_ : std::max<std::size_t>(all, 1);
    feed_chunk_ = 0;
    const std::uint64_t first_fed = follower_.output_end() - all;
    part_.assign(set_.layers.size(), 0);
    renewing_.assign(set_.layers.size(), 0);
    for (std::size_t at = 0;;) {
        std::size_t to = std::min(all, at + chunk);
        const bool filling = first_fed + at < adds_from;
        if (filling)
            to = std::min<std::size_t>(to, static_cast<std::size_t>(adds_from - first_fed));
        const std::span<const float> mic =
            std::span<const float>(aligned_mic_).subspan(at, to - at);
        const std::span<const float> ref =
            std::span<const float>(aligned_ref_).subspan(at, to - at);
        for (std::size_t i = 0; i < set_.layers.size(); ++i) {
            part_[i] = feed_layer(set_.layers[i], mic, ref, sweep_scratch_);
            counted_[i] += part_[i];
            if (part_[i] > 0) bins_fresh_[i] = 0;
        }
        const bool last = to == all;
        if (last) {
            keep_history();
            find_step(now);
        }
        // A layer whose mean still holds frames read across a path's turn waits.
        for (std::size_t i = 0; i < set_.layers.size(); ++i) {
            renewing_[i] = renew_[i] > 0 ? 1 : 0;
            renew_[i] -= std::min(renew_[i], part_[i]);
        }
        // Nothing enters the long-term sums across a buffer jump not yet confirmed, nor while the
        // frames stand off the drift's line.
        if (accumulate_ && !filling && !tracker_.pending_step && !follower_.off_line()) {
            for (std::size_t i = 0; i < set_.layers.size(); ++i) {
                if (held_[i] && set_.layers[i].frames >= set_.layers[i].max_frames) held_[i] = 0;
                if (part_[i] > 0 && !held_[i] && !renewing_[i]) {
                    accumulate(set_.layers[i], bins_of(i), set_.accums[i], part_[i]);
                    accums_changed_[i] = 1;
                }
            }
        }
        if (!filling) copy_for_read_again(first_fed + to);
        if (last) break;
        at = to;
    }
    // The seconds read again are in the layers: their room goes, and the next pass takes a
    // pass's again.
    if (read_anew) {
        aligned_mic_ = std::vector<float>();
        aligned_ref_ = std::vector<float>();
    }
    lock_step(now);
    checkpoint();
    watch_pause(came, now);
    hold_path_delay();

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
