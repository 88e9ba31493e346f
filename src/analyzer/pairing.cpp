#include "analyzer/pairing.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "log/log.hpp"
#include "tf/layers.hpp"
#include "util/number_text.hpp"
#include "util/numeric.hpp"

namespace kv::analyzer {

namespace {

constexpr std::string_view kTarget = "Karvelt::engine::analyzer";

}  // namespace

std::optional<std::size_t> sweep_period(float fs, tf::Signal signal, float sweep_secs,
                                        bool has_output) {
    if (!has_output) return std::nullopt;
    if (signal == tf::Signal::Chirp) return num::saturating_cast<std::size_t>(fs * 0.5f);
    if (signal == tf::Signal::Sweep) {
        // A NaN length fails the comparison and plays the shortest sweep.
        const float t = sweep_secs > 0.1f ? sweep_secs : 0.1f;
        return num::saturating_cast<std::size_t>(fs * t);
    }
    return std::nullopt;
}

std::size_t pair_window(float fs, std::optional<std::size_t> period) {
    const std::size_t lo = num::saturating_mul<std::size_t>(65536, tf::size_factor(fs));
    if (!period) return lo;
    const std::size_t hi = num::saturating_cast<std::size_t>(fs * 4.5f);
    const std::size_t x =
        num::saturating_add(*period, num::saturating_cast<std::size_t>(fs * 0.5f));
    // Below about 14.6 kHz the bounds cross (4.5 s is less than 65536 samples): the upper one
    // wins, so that the histories never hold more than 4.5 s.
    return std::min(std::max(x, lo), hi);
}

Pairing::Pairing(std::size_t window) : window_(window) {}

void Pairing::pass(const Taken& t, float fs) {
    std::vector<float>& mic = *t.mic;
    std::vector<float>& ref = *t.ref;
    auto& log = log::log_target(kTarget);

    if (t.dropped != 0) {
        log.info(log::with_fields("input callback dropped samples",
                                  {{"dropped", std::to_string(t.dropped)}}));
    }
    if (t.internal) {
        // The microphone keeps its place against the generated reference; with a recorded
        // reference a dropped frame loses both channels together.
        if (t.dropped != 0) mic.insert(mic.begin(), static_cast<std::size_t>(t.dropped), 0.0f);
        if (t.tap_dropped && *t.tap_dropped != 0) {
            log.info(log::with_fields("output tap dropped samples",
                                      {{"tap_dropped", std::to_string(*t.tap_dropped)}}));
            ref.insert(ref.begin(), static_cast<std::size_t>(*t.tap_dropped), 0.0f);
        }
    }

    if (t.invert) {
        for (float& v : mic)
            v = -v;
    }

    if (!mic.empty()) {
        // -0.0 == 0.0, so an inverted silence is still silence.
        const bool silent = std::all_of(mic.begin(), mic.end(), [](float v) { return v == 0.0f; });
        if (silent) {
            zero_run_ += mic.size();
        } else if (zero_run_ != 0) {
            const float gap_ms = static_cast<float>(zero_run_) / fs * 1000.0f;
            log.info(log::with_fields("input gap", {{"gap_ms", num::f32(gap_ms)}}));
            zero_run_ = 0;
        }
    }
    position_ += mic.size();

    mic_.push(mic);
    ref_.push(ref);

    if (!aligned_ && !mic_.empty() && !ref_.empty()) {
        const std::int64_t lead =
            static_cast<std::int64_t>(ref_.size()) - static_cast<std::int64_t>(mic_.size());
        if (lead > 0) {
            ref_.drop_front(static_cast<std::size_t>(lead));
        } else {
            mic_.drop_front(static_cast<std::size_t>(-lead));
        }
        if (lead != 0) {
            const float lead_ms = static_cast<float>(lead) / fs * 1000.0f;
            log.info(
                log::with_fields("reference ahead of the mic at the first samples, dropped",
                                 {{"lead", std::to_string(lead)}, {"lead_ms", num::f32(lead_ms)}}));
        }
        aligned_ = true;
    }

    std::size_t avail = std::min(mic_.size(), ref_.size());
    const std::size_t start = std::min(paired_, avail);
    new_mic_.clear();
    new_ref_.clear();
    mic_.copy(start, avail, new_mic_);
    ref_.copy(start, avail, new_ref_);
    handed_ += new_ref_.size();

    const std::size_t longer = std::max(mic_.size(), ref_.size());
    if (longer > window_) {
        const std::size_t excess = longer - window_;
        if (std::min(mic_.size(), ref_.size()) < excess) {
            // One stream delivered a whole window while the other delivered nothing.
            mic_.clear();
            ref_.clear();
            avail = 0;
            aligned_ = false;
            log.info("one stream stood still for the whole window, pairing again");
        } else {
            mic_.drop_front(excess);
            ref_.drop_front(excess);
            avail = avail > excess ? avail - excess : 0;
        }
    }
    paired_ = avail;
    longest_ = std::max(mic_.size(), ref_.size());
}

}  // namespace kv::analyzer
