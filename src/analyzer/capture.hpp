#pragma once
// The capture stream: one input stream whose callback converts every sample to f32 and keeps the
// microphone channel (and optionally one reference channel) of each frame in a CaptureBuffer,
// counting what it cannot store, tracking both channels' peaks and marking the buffer when the
// device goes away. The analyzer and the level meter read it, one reader per stream.
//
// Threads: the data callback runs on the audio layer's thread and never waits: it only tries the
// buffer's lock, and counts a block it cannot store in `dropped`. The error callback may run on
// another thread. The reader locks the buffer only to exchange whole vectors (take), and takes
// the counters afterwards with atomic exchanges. A callback that fails while holding the lock
// marks the buffer failed (a poisoned lock): the reader then ends its stream with "Input stream
// failed, start again", and every later block is counted as dropped.
//
// The device side of the module (find_device, describe_device, stream_configs, choose_config)
// lives in audio/devices.hpp and is reachable here as capture::find_device and so on.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/devices.hpp"
#include "audio/layer.hpp"
#include "util/result.hpp"

namespace kv::analyzer::capture {

using audio::capture::choose_config;
using audio::capture::describe_device;
using audio::capture::find_device;
using audio::capture::stream_configs;

// Shared by the data callback, the error callback and the reader's CaptureHandle.
struct CaptureBuffer {
    CaptureBuffer(std::uint32_t sample_rate, bool with_reference);

    std::mutex mutex;
    bool failed = false;           // under `mutex`: a holder failed while holding it
    std::vector<float> mic;        // under `mutex`; room for 11 s
    std::vector<float> reference;  // under `mutex`; one sample per mic sample, or always empty
    std::atomic<std::uint64_t> dropped{0};   // frames not stored since a reader last took them
    std::atomic<std::uint32_t> mic_peak{0};  // f32 bits of the largest |sample|, never negative
    std::atomic<std::uint32_t> ref_peak{0};
    std::atomic<bool> lost{false};        // set once when the device is gone, never cleared
    std::atomic<std::uint64_t> xruns{0};  // overflows and gaps the stream reported

    std::size_t capacity() const { return capacity_; }

    // What one reader pass took.
    struct Taken {
        bool failed = false;  // the lock was poisoned: nothing was taken
        std::uint64_t dropped = 0;
        std::uint64_t xruns = 0;
        float mic_peak = 0.0f;
        float ref_peak = 0.0f;
    };

    // The reader's pass: `mic` (and `reference`, when given) are cleared, given the buffer's
    // room, and exchanged with the buffer's vectors under the lock; without `reference` the
    // buffer's reference samples are discarded. The counters are exchanged for 0 afterwards.
    // Check `lost` before calling, once per pass.
    Taken take(std::vector<float>& mic, std::vector<float>* reference);

  private:
    std::size_t capacity_;
};

// What the callback keeps of the stream.
struct CaptureState {
    std::shared_ptr<CaptureBuffer> buffer;
    std::size_t channels = 0;  // samples per frame
    std::size_t mic_ch = 0;
    bool has_reference = false;
    std::size_t ref_ch = 0;
    std::size_t limit = 0;  // mic samples kept at most before a block empties the buffer
};

// The data callback for one sample format: `count` interleaved samples; a trailing partial frame
// is ignored.
template <audio::SampleFormat F>
void on_input(CaptureState& state, const void* samples, std::size_t count);

// The error callback: logs "input stream error", counts an xrun (an overflow or a gap) and sets
// `lost` unless the kind is a reroute, a refused real-time priority or an xrun.
void on_input_error(CaptureBuffer& buffer, const audio::StreamError& error);

// The running input stream; dropping it stops the capture and releases the callbacks' holds.
struct CaptureHandle {
    std::shared_ptr<CaptureBuffer> buffer;
    std::uint32_t sample_rate = 0;  // as the configuration chose it
    audio::StreamConfig config;
    std::unique_ptr<audio::Stream> stream;  // last: destroyed first
};

// Opens and starts capture on an input device: the host's name ("PulseAudio", "ALSA"), the
// device id, the zero-based microphone channel, an optional zero-based reference channel and the
// wanted rate. The error text is meant for the run status and shown unchanged; on an error
// nothing is left running. Logs "input started" (target Karvelt::engine::capture).
Result<CaptureHandle> start_input(std::string_view host, std::string_view device,
                                  std::uint64_t mic_ch, std::optional<std::uint64_t> ref_ch,
                                  std::uint32_t rate, audio::Layer& layer = audio::audio_layer());

// Raises an f32-bits peak counter to `value` (never lowers it).
void raise_peak(std::atomic<std::uint32_t>& peak, float value);

// The largest |x| of n finite samples.
float peak_of(const float* x, std::size_t n);

// ---- Template definitions ------------------------------------------------------------------

template <audio::SampleFormat F>
void on_input(CaptureState& state, const void* samples, std::size_t count) {
    CaptureBuffer& b = *state.buffer;
    const std::size_t frames = state.channels ? count / state.channels : 0;
    if (!b.mutex.try_lock()) {
        b.dropped.fetch_add(frames, std::memory_order_relaxed);
        return;
    }
    float mic_max = 0.0f;
    float ref_max = 0.0f;
    {
        // Unlocks on every way out; leaving by an exception marks the buffer failed.
        struct Unlock {
            CaptureBuffer& b;
            bool done = false;
            ~Unlock() {
                if (!done) b.failed = true;
                b.mutex.unlock();
            }
        } unlock{b};
        if (b.failed) {
            b.dropped.fetch_add(frames, std::memory_order_relaxed);
            unlock.done = true;
            return;
        }
        if (b.mic.size() > state.limit) {
            // Nobody drained it for over ten seconds of audio.
            b.dropped.fetch_add(b.mic.size(), std::memory_order_relaxed);
            b.mic.clear();
            b.reference.clear();
        }
        // Appends stay within the room the vectors were given, so nothing allocates here;
        // frames beyond it (a block longer than any host hands over) are counted as dropped.
        const std::size_t room = b.capacity() - b.mic.size();
        const std::size_t kept = frames < room ? frames : room;
        const auto* x = static_cast<const audio::RawOf<F>*>(samples);
        const std::size_t ch = state.channels;
        // Sized once (within the room, so without allocating) and filled in place.
        const std::size_t base = b.mic.size();
        b.mic.resize(base + kept);
        float* m = b.mic.data() + base;
        for (std::size_t i = 0; i < kept; ++i)
            m[i] = audio::to_f32<F>(x[i * ch + state.mic_ch]);
        mic_max = peak_of(m, kept);
        if (state.has_reference) {
            b.reference.resize(base + kept);
            float* r = b.reference.data() + base;
            for (std::size_t i = 0; i < kept; ++i) {
                r[i] = audio::to_f32<F>(x[i * ch + state.ref_ch]);
            }
            ref_max = peak_of(r, kept);
        }
        if (kept < frames) b.dropped.fetch_add(frames - kept, std::memory_order_relaxed);
        unlock.done = true;
    }
    if (mic_max > 0.0f) raise_peak(b.mic_peak, mic_max);
    if (ref_max > 0.0f) raise_peak(b.ref_peak, ref_max);
}

}  // namespace kv::analyzer::capture
