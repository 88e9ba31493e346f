#pragma once
// The test-signal generator: silence, a sine, pink noise, a logarithmic sweep or a repeating
// chirp, made sample by sample in the output stream's data callback from parameters the analyzer
// may change at any time; with an internal reference the callback also copies every generated
// sample into the output tap, from which the analyzer takes its reference.
//
// Threads: the data callback runs on the audio layer's thread and never waits: it only tries the
// parameters' lock (playing on with its last copy when the lock is busy) and the tap's lock
// (keeping its samples in `scratch` until the next buffer), and counts what it cannot deliver in
// `tap_dropped`. The analyzer holds the parameters' lock only to copy or store them (SharedParams)
// and the tap's lock only to exchange its samples (OutputTap::take). A callback that fails while
// holding either lock marks it failed (a poisoned lock): failed parameters are never read again,
// a failed tap takes nothing more and the analyzer ends the run when it meets it.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/format.hpp"
#include "audio/layer.hpp"
#include "tf/signal.hpp"

namespace kv::analyzer::generator {

struct GeneratorParams {
    float sine_hz = 1000.0f;  // Hz
    float sweep_secs = 4.0f;  // s
    float gen_db = -20.0f;    // dB re full scale
    tf::Signal signal = tf::Signal::Off;
    bool operator==(const GeneratorParams&) const = default;
};

// The parameters the analyzer writes and the output callback reads.
struct SharedParams {
    explicit SharedParams(const GeneratorParams& p) : params(p) {}
    std::mutex mutex;
    bool failed = false;     // under `mutex`
    GeneratorParams params;  // under `mutex`

    // The analyzer's side: a copy, or replace them. False when the lock is poisoned.
    bool load(GeneratorParams& out);
    bool store(const GeneratorParams& p);
};

// Generated samples waiting for the analyzer.
struct OutputTap {
    // Room for 11 × rate samples: one second of scratch on top of the ten seconds the limit
    // lets it keep.
    explicit OutputTap(std::uint32_t rate);

    std::mutex mutex;
    bool failed = false;         // under `mutex`
    std::vector<float> samples;  // under `mutex`

    std::size_t capacity() const { return capacity_; }

    // The callback's side: moves `scratch` into the tap unless the lock is busy or poisoned
    // (then the samples wait in scratch). A tap holding more than `limit` samples is first
    // emptied and its samples counted in `tap_dropped`.
    static void push(OutputTap& tap, std::vector<float>& scratch, std::size_t limit,
                     std::atomic<std::uint64_t>& tap_dropped);

    // The analyzer's side: `out` is cleared, given the tap's room and exchanged with the tap's
    // samples. False (nothing taken) when the lock is poisoned.
    bool take(std::vector<float>& out);

  private:
    std::size_t capacity_;
};

// 10^(db / 20), or 0 when that is not finite.
float gain_of(float db);

// The output callback's state.
struct Generator {
    std::vector<float> scratch;         // samples for the tap; its capacity never changes
    std::vector<std::uint8_t> mask;     // per output channel: 1 plays the signal, 0 plays zero
    std::uint64_t sweep_index = 0;      // position in the sweep or chirp period
    float rate = 48000.0f;              // the output's sample rate
    float gain = 0.0f;                  // linear, from current.gen_db
    float phase = 0.0f;                 // sine phase in cycles, 0 ≤ phase < 1
    std::uint32_t noise = 0x9E3779B9u;  // white-noise state (xorshift32)
    std::array<float, 3> pink{};        // pink filter states
    GeneratorParams current;            // what is playing
    std::shared_ptr<SharedParams> params;
    std::shared_ptr<std::atomic<std::uint64_t>> tap_dropped;
    std::size_t channels = 1;        // samples per frame
    std::shared_ptr<OutputTap> tap;  // only with an internal reference
    std::size_t tap_limit = 0;       // 10 × rate samples

    // The next sample of the signal in `current`.
    float next_sample();

  private:
    // Sweep constants, worked out again only when the sweep or the rate changes.
    struct Sweep {
        tf::Signal signal = tf::Signal::Off;
        float secs = -1.0f;
        float rate = -1.0f;
        double t = 0.0;            // sweep length in s
        std::uint64_t period = 1;  // samples
        double l = 0.0;            // ln(top / 20 Hz)
    };
    const Sweep& sweep();
    float sweep_step();
    Sweep sweep_;
};

// The data callback for one sample format: fills every whole frame of `count` interleaved
// samples (trailing samples stay untouched), then hands the scratch to the tap.
template <audio::SampleFormat F>
void on_output(Generator& g, void* samples, std::size_t count);

// The error callback: logs "output stream error", counts an xrun (an underflow) in `xruns`, and
// sets `output_lost` unless the kind is a reroute, a refused real-time priority or an xrun.
void on_output_error(std::atomic<bool>& output_lost, std::atomic<std::uint64_t>& xruns,
                     const audio::StreamError& error);

// Picks up new parameters when their lock is free: a new signal restarts the sweep, a new
// gen_db recomputes the gain. on_output calls it first.
void refresh_params(Generator& g);

// ---- Template definitions ------------------------------------------------------------------

template <audio::SampleFormat F>
void on_output(Generator& g, void* samples, std::size_t count) {
    refresh_params(g);
    const std::size_t ch = g.channels;
    const std::size_t frames = ch ? count / ch : 0;
    auto* out = static_cast<audio::RawOf<F>*>(samples);
    const audio::RawOf<F> zero = audio::from_f32<F>(0.0f);
    const std::size_t mask_size = g.mask.size();
    const std::uint8_t* mask = g.mask.data();
    const bool has_tap = g.tap != nullptr;
    std::uint64_t not_kept = 0;
    // In chunks: the generator's loop runs alone first (each sample waits for the last), the
    // copies and conversions after it.
    constexpr std::size_t kChunk = 64;
    float v[kChunk];
    for (std::size_t first = 0; first < frames; first += kChunk) {
        const std::size_t n = frames - first < kChunk ? frames - first : kChunk;
        for (std::size_t i = 0; i < n; ++i)
            v[i] = g.next_sample();
        if (has_tap) {
            // Within the scratch's room only: it never grows.
            const std::size_t room = g.scratch.capacity() - g.scratch.size();
            const std::size_t keep = n < room ? n : room;
            g.scratch.insert(g.scratch.end(), v, v + keep);
            not_kept += n - keep;
        }
        audio::RawOf<F> x[kChunk];
        for (std::size_t i = 0; i < n; ++i)
            x[i] = audio::from_f32<F>(v[i]);
        for (std::size_t c = 0; c < ch; ++c) {
            audio::RawOf<F>* at = out + first * ch + c;
            if (c < mask_size && mask[c]) {
                for (std::size_t i = 0; i < n; ++i)
                    at[i * ch] = x[i];
            } else {
                for (std::size_t i = 0; i < n; ++i)
                    at[i * ch] = zero;
            }
        }
    }
    if (not_kept) g.tap_dropped->fetch_add(not_kept, std::memory_order_relaxed);
    if (has_tap) OutputTap::push(*g.tap, g.scratch, g.tap_limit, *g.tap_dropped);
}

}  // namespace kv::analyzer::generator
