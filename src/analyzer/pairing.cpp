#include "analyzer/pairing.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "log/log.hpp"
#include "tf/fractional.hpp"
#include "tf/layers.hpp"
#include "util/number_text.hpp"
#include "util/numeric.hpp"

namespace kv::analyzer {

namespace {

constexpr std::string_view kTarget = "Karvelt::engine::analyzer";
// A microphone that delivered nothing while this much reference came, in seconds, and then stands
// this far behind it, missed what it did not deliver.
constexpr float kMissedSecs = 0.1f;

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

    // The clocks' drift up to a reference sample, in microphone samples: it grows with the
    // reference's samples as they pair, and stands still while nothing pairs.
    const auto drift_at = [&](std::int64_t n) {
        return t.drifted + t.drift * static_cast<double>(n - t.drifted_at);
    };
    paired_again_.reset();

    mic_.push(mic);
    ref_.push(ref);

    if (aligned_) {
        const auto missed = static_cast<std::uint64_t>(kMissedSecs * fs);
        if (mic.empty()) {
            mic_still_ += ref.size();
        } else {
            if (mic_still_ >= missed &&
                ref_stop() - (mic_stop() - skew_) > static_cast<std::int64_t>(missed)) {
                // What the microphone missed is gone: its samples from here on pair with the
                // reference of their own time, not with that of the time it stood still.
                mic_.clear();
                ref_.clear();
                ref_first_ = ref_handed_;
                mic_first_ = mic_handed_;
                aligned_ = false;
                paired_again_ = static_cast<std::uint64_t>(ref_handed_);
                log.info(log::with_fields(
                    "the microphone came back without what it missed, pairing again",
                    {{"missed_ms", num::f32(static_cast<float>(mic_still_) / fs * 1000.0f)}}));
            }
            mic_still_ = 0;
        }
    }

    if (!aligned_ && !mic_.empty() && !ref_.empty()) {
        // Newest to newest at the skew the newest pair has: the samples dropped get no numbers,
        // so the streams go on from what was handed out, the drift's skew kept. What came of the
        // reference while the microphone stood still is dropped, and grows no skew.
        skew_ = std::llround(drift_at(std::min(ref_stop(), mic_stop() - skew_)));
        const std::int64_t lead = ref_stop() - (mic_stop() - skew_);
        if (lead > 0) {
            ref_.drop_front(std::min(static_cast<std::size_t>(lead), ref_.size()));
        } else {
            mic_.drop_front(std::min(static_cast<std::size_t>(-lead), mic_.size()));
        }
        if (lead != 0) {
            const float lead_ms = static_cast<float>(lead) / fs * 1000.0f;
            log.info(
                log::with_fields("reference ahead of the mic at the first samples, dropped",
                                 {{"lead", std::to_string(lead)}, {"lead_ms", num::f32(lead_ms)}}));
        }
        aligned_ = true;
        mic_still_ = 0;
    }

    if (aligned_) {
        // The skew at the newest pair: the pairs end where the skew they end with puts them.
        skew_ = std::llround(drift_at(ref_stop()));
        skew_f_ = drift_at(std::min(ref_stop(), mic_stop() - skew_));
        skew_ = std::llround(skew_f_);
    }

    // Reference sample n pairs with microphone sample n + skew: the pairs both streams hold end
    // at `avail`. What is paired is handed out, the microphone's share by the skew.
    const std::int64_t avail = aligned_ ? std::min(ref_stop(), mic_stop() - skew_) : ref_first_;
    new_mic_.clear();
    new_ref_.clear();
    if (avail > ref_handed_) {
        ref_.copy(static_cast<std::size_t>(ref_handed_ - ref_first_),
                  static_cast<std::size_t>(avail - ref_first_), new_ref_);
        ref_handed_ = avail;
    }
    if (avail + skew_ > mic_handed_) {
        mic_.copy(static_cast<std::size_t>(mic_handed_ - mic_first_),
                  static_cast<std::size_t>(avail + skew_ - mic_first_), new_mic_);
        mic_handed_ = avail + skew_;
    }

    // The window trim: the oldest pairs go from both histories at once.
    std::int64_t front = std::max(ref_first_, mic_first_ - skew_);
    const std::int64_t longer = std::max(ref_stop(), mic_stop() - skew_) - front;
    const auto window = static_cast<std::int64_t>(window_);
    if (longer > window) {
        const std::int64_t to = front + (longer - window);
        if (to > avail) {
            // One stream delivered a whole window while the other delivered nothing.
            mic_.clear();
            ref_.clear();
            ref_first_ = ref_handed_;
            mic_first_ = mic_handed_;
            aligned_ = false;
            front = ref_first_;
            paired_again_ = static_cast<std::uint64_t>(ref_handed_);
            log.info("one stream stood still for the whole window, pairing again");
        } else {
            drop_until(ref_, ref_first_, to);
            drop_until(mic_, mic_first_, to + skew_);
            front = to;
        }
    }
    pair_end_ = aligned_ ? avail : front;
    paired_ = static_cast<std::size_t>(std::max<std::int64_t>(pair_end_ - front, 0));
    longest_ = static_cast<std::size_t>(
        std::max<std::int64_t>(std::max(ref_stop(), mic_stop() - skew_) - front, 0));
}

void Pairing::drop_until(History& h, std::int64_t& first, std::int64_t to) {
    if (to <= first) return;
    const auto n = std::min(static_cast<std::size_t>(to - first), h.size());
    h.drop_front(n);
    first += static_cast<std::int64_t>(n);
}

void Pairing::paired_window(std::vector<float>& mic, std::vector<float>& ref, double drift) const {
    mic.clear();
    ref.clear();
    if (paired_ == 0) return;
    const std::int64_t from = pair_end_ - static_cast<std::int64_t>(paired_);
    ref_.copy(static_cast<std::size_t>(from - ref_first_),
              static_cast<std::size_t>(pair_end_ - ref_first_), ref);
    const auto mic_from = static_cast<std::size_t>(from + skew_ - mic_first_);
    if (drift == 0.0) {
        mic_.copy(mic_from, static_cast<std::size_t>(pair_end_ + skew_ - mic_first_), mic);
        return;
    }
    std::vector<float> all;
    mic_.copy(0, mic_.size(), all);
    mic.reserve(paired_);
    for (std::size_t i = 0; i < paired_; ++i) {
        const double at =
            static_cast<double>(mic_from + i) - drift * static_cast<double>(paired_ - 1 - i);
        const double whole = std::floor(at);
        mic.push_back(tf::read_fractional(all.data(), all.size(), 0,
                                          static_cast<std::int64_t>(whole), at - whole));
    }
}

}  // namespace kv::analyzer
