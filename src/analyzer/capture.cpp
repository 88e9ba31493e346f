#include "analyzer/capture.hpp"

#include <bit>
#include <cmath>
#include <exception>

#include "log/log.hpp"

namespace kv::analyzer::capture {

namespace {

constexpr std::string_view kTarget = "Karvelt::engine::capture";

float take_peak(std::atomic<std::uint32_t>& peak) {
    return std::bit_cast<float>(peak.exchange(0, std::memory_order_relaxed));
}

}  // namespace

CaptureBuffer::CaptureBuffer(std::uint32_t sample_rate, bool with_reference)
    : capacity_(std::size_t{11} * sample_rate) {
    mic.reserve(capacity_);
    if (with_reference) reference.reserve(capacity_);
}

CaptureBuffer::Taken CaptureBuffer::take(std::vector<float>& mic_out,
                                         std::vector<float>* reference_out) {
    // The exchanged-in vectors get the full room before the lock, so that the callback's
    // appends never allocate.
    mic_out.clear();
    mic_out.reserve(capacity_);
    if (reference_out) {
        reference_out->clear();
        reference_out->reserve(capacity_);
    }
    Taken t;
    {
        std::lock_guard lock(mutex);
        if (failed) {
            t.failed = true;
            return t;
        }
        mic.swap(mic_out);
        if (reference_out) {
            reference.swap(*reference_out);
        } else {
            reference.clear();
        }
    }
    t.dropped = dropped.exchange(0, std::memory_order_relaxed);
    t.xruns = xruns.exchange(0, std::memory_order_relaxed);
    t.mic_peak = take_peak(mic_peak);
    t.ref_peak = take_peak(ref_peak);
    return t;
}

float peak_of(const float* x, std::size_t n) {
    // Eight running maxima side by side: one alone is a chain of dependent steps that the
    // compiler may not reorder (float max is not associative for it), eight run in parallel.
    constexpr std::size_t kLanes = 8;
    float lane[kLanes] = {};
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        for (std::size_t k = 0; k < kLanes; ++k) {
            const float a = std::fabs(x[i + k]);
            lane[k] = a > lane[k] ? a : lane[k];
        }
    }
    float peak = 0.0f;
    for (; i < n; ++i) {
        const float a = std::fabs(x[i]);
        peak = a > peak ? a : peak;
    }
    for (const float v : lane)
        peak = v > peak ? v : peak;
    return peak;
}

void raise_peak(std::atomic<std::uint32_t>& peak, float value) {
    // Non-negative floats order as their bits do.
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    std::uint32_t seen = peak.load(std::memory_order_relaxed);
    while (bits > seen && !peak.compare_exchange_weak(seen, bits, std::memory_order_relaxed)) {
    }
}

void on_input_error(CaptureBuffer& buffer, const audio::StreamError& error) {
    log::log_target(kTarget).warn(
        log::with_fields("input stream error", {{"err", log::escape_control(error.text)}}));
    if (error.kind == audio::StreamErrorKind::Xrun) {
        buffer.xruns.fetch_add(1, std::memory_order_relaxed);
    }
    if (audio::marks_lost(error.kind)) buffer.lost.store(true);
}

Result<CaptureHandle> start_input(std::string_view host, std::string_view device,
                                  std::uint64_t mic_ch, std::optional<std::uint64_t> ref_ch,
                                  std::uint32_t rate, audio::Layer& layer) {
    auto found = find_device(host, device, true, layer);
    if (!found) return Err(std::move(found.error()));
    auto config = choose_config(**found, true, rate);
    if (!config) return Err(std::move(config.error()));
    const std::uint64_t channels = config->channels;
    if (mic_ch >= channels || (ref_ch && *ref_ch >= channels)) {
        return Err("device has " + std::to_string(channels) + " channels, mic " +
                   std::to_string(mic_ch + 1) + " / reference " +
                   std::to_string(ref_ch ? *ref_ch + 1 : 1) + " not available");
    }
    auto buffer = std::make_shared<CaptureBuffer>(config->rate, ref_ch.has_value());
    CaptureState state;
    state.buffer = buffer;
    state.channels = config->channels;
    state.mic_ch = static_cast<std::size_t>(mic_ch);
    state.has_reference = ref_ch.has_value();
    state.ref_ch = static_cast<std::size_t>(ref_ch.value_or(0));
    state.limit = std::size_t{10} * config->rate;

    using Callback = void (*)(CaptureState&, const void*, std::size_t);
    const Callback callback = audio::visit_format(
        config->format, []<audio::SampleFormat F>() -> Callback { return &on_input<F>; },
        Callback{nullptr});
    if (!callback) {
        return Err("unsupported input sample format " + audio::config_format_name(*config));
    }
    auto stream = (*found)->build_input(
        *config,
        [state, callback](const void* samples, std::size_t count) mutable {
            try {
                callback(state, samples, count);
            } catch (...) {
                // The buffer is marked failed; the reader reports it.
            }
        },
        [buffer](const audio::StreamError& e) { on_input_error(*buffer, e); });
    if (!stream) return Err(std::move(stream.error()));
    if (auto played = (*stream)->play(); !played) return Err(std::move(played.error()));

    log::log_target(kTarget).info(log::with_fields(
        "input started", {{"rate", std::to_string(config->rate)},
                          {"channels", std::to_string(config->channels)},
                          {"fmt", audio::config_format_name(*config)},
                          {"mic_ch", std::to_string(mic_ch)},
                          {"ref_ch", ref_ch ? std::to_string(*ref_ch) : std::string("none")}}));
    CaptureHandle handle;
    handle.buffer = std::move(buffer);
    handle.sample_rate = config->rate;
    handle.config = *config;
    handle.stream = std::move(*stream);
    return handle;
}

}  // namespace kv::analyzer::capture
