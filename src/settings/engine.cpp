#include "settings/engine.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "project/trace.hpp"
#include "util/utf8.hpp"

namespace kv::settings {

// A project file must be able to hold the longest layer a run can make.
static_assert(EngineSettings::kMaxSweepSamples <= project::kMaxLayerLen);

namespace {

// A finite value is clamped into lo..hi; anything else takes `fallback`.
float clamp_finite(float v, float lo, float hi, float fallback) {
    if (!std::isfinite(v)) return fallback;
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

std::uint32_t usable_rate(std::uint32_t rate) {
    return rate >= 8000 && rate <= 768000 ? rate : 48000;
}

std::uint64_t usable_fft(std::uint64_t n) {
    return n == 8192 || n == 16384 || n == 32768 ? n : 8192;
}

// 0, or the nearest of 4, 6, 8, 10, 16, 24; a tie and +inf keep the earlier candidate.
float snap_window_cycles(float cycles) {
    if (!(cycles > 0.0f)) return 0.0f;
    float choice = 4.0f;
    float distance = std::fabs(cycles - choice);
    for (float candidate : {6.0f, 8.0f, 10.0f, 16.0f, 24.0f}) {
        const float d = std::fabs(cycles - candidate);
        if (d < distance) {
            choice = candidate;
            distance = d;
        }
    }
    return choice;
}

}  // namespace

std::optional<std::string> EngineSettings::overlong_text() const {
    struct Text {
        std::string_view field;
        const std::string* text;
        bool path;  // limited in bytes, else in characters
    };
    const Text texts[] = {
        {"host", &host, false},
        {"device", &device, false},
        {"device_name", &device_name, false},
        {"spl_input.host", &spl_input.host, false},
        {"spl_input.device", &spl_input.device, false},
        {"spl_input.device_name", &spl_input.device_name, false},
        {"spl_input.mic_cal_path", &spl_input.mic_cal_path, true},
        {"mic_cal_path", &mic_cal_path, true},
        {"out_device", &out_device, false},
    };
    for (const Text& t : texts) {
        const std::size_t limit = t.path ? kMaxPathBytes : kMaxNameChars;
        // No text of fewer bytes than the limit holds more characters than it.
        if (t.text->size() <= limit) continue;
        const std::size_t size = t.path ? t.text->size() : utf8::count(*t.text);
        if (size <= limit) continue;
        return std::string(t.field) + " holds " + std::to_string(size) +
               (t.path ? " bytes" : " characters") + ", more than the " + std::to_string(limit) +
               " it may hold";
    }
    return std::nullopt;
}

float max_sweep_secs(std::uint32_t sample_rate) {
    const float rate = static_cast<float>(sample_rate == 0 ? 1 : sample_rate);
    float secs = static_cast<float>(EngineSettings::kMaxSweepSamples) / rate;
    // The run takes truncate(rate * secs) samples in single precision: that must not round up.
    while (std::trunc(rate * secs) > static_cast<float>(EngineSettings::kMaxSweepSamples)) {
        secs = std::nextafter(secs, 0.0f);
    }
    return secs;
}

void EngineSettings::adopt_legacy_out_channel() {
    if (out_channel == kNoChannel) return;
    out_channels.assign(1, out_channel);
    out_channel = kNoChannel;
}

void EngineSettings::sanitize() {
    sample_rate = usable_rate(sample_rate);
    spl_input.sample_rate = usable_rate(spl_input.sample_rate);
    average_secs = clamp_finite(average_secs, 0.1f, 60.0f, 3.0f);
    coherence_threshold = clamp_finite(coherence_threshold, 0.0f, 1.0f, 0.7f);
    sweep_secs = clamp_finite(sweep_secs, 0.5f, 30.0f, 4.0f);
    // Bounded by what one sweep layer may cost at the wanted rate.
    sweep_secs = std::min(sweep_secs, max_sweep_secs(sample_rate));
    sine_hz = clamp_finite(sine_hz, 10.0f, 20000.0f, 1000.0f);
    gen_db = clamp_finite(gen_db, -60.0f, 0.0f, -20.0f);
    spl_peak_decay = clamp_finite(spl_peak_decay, 0.0f, 100.0f, 6.0f);
    spl_fft = usable_fft(spl_fft);
    spl_limit.level_db =
        clamp_finite(spl_limit.level_db, SplLimit::kMinDb, SplLimit::kMaxDb, SplLimit{}.level_db);
    spl_limit.window_min =
        std::clamp(spl_limit.window_min, SplLimit::kMinWindowMin, SplLimit::kMaxWindowMin);
    if (spl_limit.weighting != LimitWeighting::A && spl_limit.weighting != LimitWeighting::C)
        spl_limit.weighting = LimitWeighting::A;
    // Keeping none would remove today's log at the next start.
    spl_log_days = std::clamp<std::uint32_t>(spl_log_days, 1, kMaxSplLogDays);
    spl_offset_db = clamp_finite(spl_offset_db, -200.0f, 200.0f, 0.0f);
    // A delay of +inf is the longest delay, not none.
    delay_ms = std::isnan(delay_ms) ? 0.0f : std::clamp(delay_ms, 0.0f, 500.0f);
    cycles = snap_window_cycles(cycles);
    bass_db = clamp_finite(bass_db, 0.0f, 20.0f, 6.0f);
    latency_ms = clamp_finite(latency_ms, 0.0f, 500.0f, 0.0f);
    temperature_c = clamp_finite(temperature_c, -30.0f, 50.0f, 20.0f);
    humidity_pct = clamp_finite(humidity_pct, 0.0f, 100.0f, 50.0f);
    if (clocks != Clocks::One && clocks != Clocks::Two) clocks = Clocks::Auto;
    adopt_legacy_out_channel();
    std::erase_if(out_channels, [](std::uint64_t c) { return c >= kChannelLimit; });
    std::sort(out_channels.begin(), out_channels.end());
    out_channels.erase(std::unique(out_channels.begin(), out_channels.end()), out_channels.end());
}

Input EngineSettings::input(bool spl) const {
    if (spl) return spl_input;
    return Input{host, device, device_name, mic_channel, sample_rate, mic_cal_path};
}

void EngineSettings::set_input(bool spl, const Input& in) {
    if (spl) {
        spl_input = in;
        return;
    }
    host = in.host;
    device = in.device;
    device_name = in.device_name;
    mic_channel = in.mic_channel;
    sample_rate = in.sample_rate;
    mic_cal_path = in.mic_cal_path;
}

SettingsChanges EngineSettings::changes(const EngineSettings& a, const EngineSettings& b) {
    SettingsChanges c;
    c.view = a.view != b.view;
    c.transfer_input = a.host != b.host || a.device != b.device || a.mic_channel != b.mic_channel ||
                       a.mic_invert != b.mic_invert || a.ref_channel != b.ref_channel ||
                       a.ref_internal != b.ref_internal || a.clocks != b.clocks ||
                       a.out_device != b.out_device || a.out_channels != b.out_channels ||
                       a.sample_rate != b.sample_rate || a.average_secs != b.average_secs ||
                       a.coherence_threshold != b.coherence_threshold ||
                       a.mic_cal_path != b.mic_cal_path;
    c.generator = a.signal != b.signal || a.gen_db != b.gen_db || a.sine_hz != b.sine_hz ||
                  a.sweep_secs != b.sweep_secs;
    c.accumulate = a.accumulate != b.accumulate;
    c.cycles = a.cycles != b.cycles;
    c.spl_input = a.spl_input != b.spl_input || a.spl_fft != b.spl_fft;
    c.response = a.spl_response != b.spl_response;
    c.peak_decay = a.spl_peak_decay != b.spl_peak_decay;
    c.leq =
        a.spl_leq_short_secs != b.spl_leq_short_secs || a.spl_leq_long_secs != b.spl_leq_long_secs;
    return c;
}

}  // namespace kv::settings
