// The run core's status: the one line a pass shows, with the fields of the status update.
#include "analyzer/run_core.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "analyzer/detail/run_core.hpp"

namespace kv::analyzer {

using detail::kFarPpm;

bool RunCore::accumulation_paused() const {
    if (!accumulate_) return false;
    if (tracker_.pending_step || follower_.off_line()) return true;
    return !renew_.empty() &&
           std::all_of(renew_.begin(), renew_.end(), [](std::size_t n) { return n > 0; });
}

void RunCore::watch_pause(bool came, Clock::Mono now) {
    const bool paused = accumulation_paused();
    // The accumulation's time holds while it adds nothing (a stall's is left out when the input
    // comes back).
    if (paused && paused_since_ && came && last_came_ && now > last_pass_)
        accumulation_start_ += now - last_pass_;
    if (!paused) {
        paused_since_.reset();
    } else if (!paused_since_) {
        paused_since_ = now;
    }
    last_pass_ = now;
    last_came_ = came;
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
    if (paused_since_) s.paused = now - *paused_since_;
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
    // On one clock nothing drifts: the path's moves show in the delay.
    s.drift_offset = settings_.one_clock ? 0
                                         : (set_.accums.empty() ? 0 : set_.accums[0].shift) +
                                               std::llround(follower_.drift_now());
    s.mean_coherence = mean_coherence_;
    s.fs = fs_;
    StatusLine line = choose_status(s);

    u.accumulating = accumulate_;
    u.frame = set_.sizes.empty() ? 0 : set_.sizes[0];
    u.delay_samples = path_delay();
    if (find_.found) {
        // The lag found is the arrival then: the path's delay is that less the drift followed by
        // then (on one clock, the arrival itself).
        const double drifted = settings_.one_clock ? 0.0 : follower_.drifted_at(found_at_);
        const double lag = static_cast<double>(find_.found_lag) - drifted;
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

}  // namespace kv::analyzer
