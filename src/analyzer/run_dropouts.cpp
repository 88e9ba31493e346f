// The run core's silences, dropouts and stalls: the dropouts counted, the silences they left
// in either stream found and followed, the spans left out of the layers' frames, and an input
// that delivers nothing.
#include "analyzer/run_core.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <span>

#include "analyzer/detail/run_core.hpp"
#include "log/log.hpp"
#include "tf/fractional.hpp"

namespace kv::analyzer {

namespace {

constexpr auto kDropoutMemory = std::chrono::seconds(10);
// A dropout's silence is looked for in blocks this long: a block whose mean square lies this far
// under the stream's median block is silent (the zeros a gap leaves, or a signal that stopped
// over the room's noise).
constexpr float kSilenceBlock = 0.005f;
constexpr float kSilentBelow = 1e-3f;
// A dropout that shows no silence (frames lost from both streams alike, or a silence still to
// come) is left out from the stream ends the pass before saw to this much past the newest.
constexpr float kDropoutReach = 0.15f;

}  // namespace

using detail::kTarget;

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

void RunCore::splice_at(std::uint64_t from) {
    // Aligned sample n reads microphone sample n + read; the microphone's samples from
    // `from` + skew on are of the time after the seam, so the aligned samples from there less
    // the read, up to the seam, pair them with reference samples of the time before it. Read
    // between samples, the reader's taps reach a little further back; and the first block after
    // the seam goes too, as a device that comes back may start with a few samples of anything.
    const auto block = std::max<std::size_t>(1, static_cast<std::size_t>(kSilenceBlock * fs_));
    const std::uint64_t taps =
        follower_.following() ? static_cast<std::uint64_t>(tf::kFractionalHalf) + 1 : 0;
    const std::int64_t back =
        std::max<std::int64_t>(static_cast<std::int64_t>(shown_lock()) - pairing_.skew(), 0);
    const std::uint64_t reach = static_cast<std::uint64_t>(back) + taps;
    const std::uint64_t lo = from > reach ? from - reach : 0;
    blanked_.push_back({.from = lo, .to = from + block});
    follower_.seam(from + block);
    log::log_target(kTarget).info(log::with_fields(
        "the streams' seam left out", {{"samples", std::to_string(from + block - lo)}}));
}

void RunCore::blank(std::span<float> mic, std::uint64_t begin) const {
    const std::uint64_t end = begin + mic.size();
    // NaN leaves every frame that holds one out of the averages.
    for (const Blank& b : blanked_) {
        for (std::uint64_t i = std::max(b.from, begin); i < std::min(b.to, end); ++i)
            mic[i - begin] = std::numeric_limits<float>::quiet_NaN();
    }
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

bool RunCore::watch_input(const PassInput& in, Clock::Mono now) {
    // A block the callback could not store still came: the stream runs.
    const bool came = (in.mic && !in.mic->empty()) || in.dropped != 0;
    if (!came) {
        if (!stalled_ && now - last_input_ >= kStallAfter) {
            stalled_ = true;
            log::log_target(kTarget).warn("no input");
        }
        return false;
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
        came_back_ = true;
    }
    last_input_ = now;
    return true;
}

}  // namespace kv::analyzer
