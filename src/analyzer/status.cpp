#include "analyzer/status.hpp"

#include <cmath>
#include <cstdlib>
#include <optional>

#include "analyzer/lock.hpp"
#include "util/number_text.hpp"

namespace kv::analyzer {

float level_db(float level) {
    return 20.0f * std::log10(std::fmax(level, 1e-9f));
}

namespace {

// The rows that stand as long as their cause does: the arrival hint, the clock warning and the
// signal warnings.
std::optional<StatusLine> standing_warning(const StatusInputs& in) {
    if (in.baseline && std::llabs(*in.baseline) >= kJumpSamples && !in.find_requested) {
        const float ms = static_cast<float>(*in.baseline) / in.fs * 1000.0f;
        return StatusLine{
            "Arrival is " + num::fixed_signed(ms, 1) + " ms from the delay; Find delay locks on it",
            true};
    }
    if (in.far_ppm) {
        const auto hundreds = std::lround(std::fabs(*in.far_ppm) / 100.0f);
        return StatusLine{"Clocks differ by about " + std::to_string(hundreds * 100) +
                              " ppm: too far apart to measure",
                          true};
    }
    if (std::fabs(in.clock_ppm) >= 5.0f) {
        return StatusLine{"Clocks drift " + num::fixed_signed(in.clock_ppm, 1) +
                              " ppm: input and output are not on one clock",
                          true};
    }
    const bool framed = in.frames > 0;
    if (framed && !in.ref_internal && !(in.ref_db >= -60.0f)) {
        return StatusLine{"No reference signal on the reference channel", true};
    }
    if (framed && (in.mic_db < -80.0f || (in.mic_db < -60.0f && in.mic_db < in.ref_db - 20.0f))) {
        return StatusLine{"No microphone signal", true};
    }
    return std::nullopt;
}

}  // namespace

StatusLine choose_status(const StatusInputs& in) {
    if (in.no_input >= kStallAfter) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(in.no_input).count();
        return {"No input for " + std::to_string(secs) + " s", true};
    }
    if (in.rate_mismatch) return {*in.rate_mismatch, true};
    if (in.ref_internal && in.generator_off) return {"Generator is off, pick a signal", true};
    if (in.clip) return {*in.clip, true};
    if (in.rate_note) return {*in.rate_note, true};
    if (in.accumulate && in.paused >= kStallAfter) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(in.paused).count();
        return {"Accumulation paused for " + std::to_string(secs) + " s", true};
    }
    // Dropouts every few seconds would hide a standing warning for good: it wins over them, and
    // they over a passing message.
    const std::optional<StatusLine> standing = standing_warning(in);
    if (in.recent_dropouts != 0) {
        if (standing) return *standing;
        return {"Dropouts: " + std::to_string(in.recent_dropouts) + " in the last 10 s", true};
    }
    if (in.transient) return {*in.transient, false};
    if (standing) return *standing;
    if (in.find_pending) return {"Finding delay", false};
    if (in.indirect) return {"Delay is not on the direct sound, find the delay", true};
    if (in.frames < in.cap) {
        return {"Averaging " + std::to_string(in.frames) + " of " + std::to_string(in.cap), false};
    }
    if (in.accumulate) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(in.accumulating_for);
        const long long whole = secs.count() < 0 ? 0 : secs.count();
        std::string ss = std::to_string(whole % 60);
        if (ss.size() < 2) ss.insert(0, "0");
        const float drift_ms = static_cast<float>(in.drift_offset) / in.fs * 1000.0f;
        return {"Accumulating " + std::to_string(whole / 60) + ":" + ss + ", conf " +
                    num::fixed(in.mean_coherence, 2) + ", drift " + num::fixed_signed(drift_ms, 2) +
                    " ms",
                false};
    }
    return {"Live, coh " + num::fixed(in.mean_coherence, 2), false};
}

}  // namespace kv::analyzer
