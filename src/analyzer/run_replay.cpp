// The run core's checkpoints and replays: copies of the accumulations taken as the layers go,
// the history of aligned samples a replay reads again, a dropout's frames taken out of the
// layers and framed again, and the accumulations taken back over a jump.
#include "analyzer/run_core.hpp"

#include <algorithm>
#include <memory>
#include <span>

#include "analyzer/detail/run_core.hpp"
#include "log/log.hpp"

namespace kv::analyzer {

namespace {

// Copies of the accumulations are taken this often, in seconds.
constexpr float kCheckpointEvery = 0.75f;

}  // namespace

using detail::kReplayReach;
using detail::kTarget;

void RunCore::retire(Checkpoint& c) {
    // A copy a newer checkpoint shares stays with it.
    for (std::shared_ptr<AccumCopy>& a : c.accums) {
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
            c.accums[i] = std::make_shared<AccumCopy>();
        } else {
            c.accums[i] = std::move(*spare);
            spare_.erase(spare);
        }
        copy_accum(a, *c.accums[i]);  // into the storage it has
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
        restore_accum(*copy->accums[i], set_.accums[i]);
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

void RunCore::take_back_sums(std::uint64_t from) {
    if (settings_.keep_copies) {
        while (!checkpoints_.empty() && checkpoints_.back().end > from) {
            retire(checkpoints_.back());
            checkpoints_.pop_back();
        }
    }
    // Without a copy that reaches back the sums stay: a few frames slightly off weigh less than
    // all that was accumulated.
    const bool restored = !checkpoints_.empty() && settings_.keep_copies;
    if (restored) {
        for (std::size_t i = 0; i < set_.accums.size(); ++i)
            restore_accum(*checkpoints_.back().accums[i], set_.accums[i]);
        std::fill(accums_changed_.begin(), accums_changed_.end(), 1);
    }
    for (std::size_t i = 0; i < set_.layers.size(); ++i)
        renew_[i] = set_.layers[i].max_frames;
    log::log_target(kTarget).info(
        log::with_fields("accumulation taken back",
                         {{"over", "path turned"}, {"restored", restored ? "true" : "false"}}));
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
            restore_accum(*checkpoints_.back().accums[i], set_.accums[i]);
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

void RunCore::keep_history() {
    const std::uint64_t end = follower_.output_end();
    if (!settings_.keep_copies) {
        std::erase_if(blanked_, [&](const Blank& b) { return !b.open && b.to <= end; });
        return;
    }
    if (history_mic_.empty()) history_first_ = end - aligned_mic_.size();
    // A replay from the reach takes out frames that began up to a frame before it.
    const std::uint64_t back = replay_reach();
    const std::size_t longest = *std::max_element(set_.sizes.begin(), set_.sizes.end());
    const std::uint64_t keep_from = std::max(layers_first_, back > longest ? back - longest : 0);
    // What would go at once never joins: the many seconds a read again feeds in one pass would
    // grow the history to twice its room for the rest of the run.
    std::span<const float> mic(aligned_mic_);
    std::span<const float> ref(aligned_ref_);
    const std::uint64_t held_end = history_first_ + history_mic_.size();
    if (keep_from >= held_end) {
        const auto skip = static_cast<std::size_t>(
            std::min<std::uint64_t>(keep_from - held_end, aligned_mic_.size()));
        history_mic_.clear();
        history_ref_.clear();
        history_first_ = held_end + skip;
        mic = mic.subspan(skip);
        ref = ref.subspan(skip);
    }
    history_mic_.push(mic);
    history_ref_.push(ref);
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

}  // namespace kv::analyzer
