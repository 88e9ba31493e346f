#pragma once
// FFT layers of the live transfer function: each layer estimates the response at one FFT length
// from running means of the reference power, microphone power and cross spectrum.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tf/complex.hpp"
#include "tf/fft.hpp"
#include "tf/grid.hpp"
#include "tf/signal.hpp"

namespace kv::tf {

// First-in first-out samples; the storage stays between passes so steady use allocates nothing.
class SampleQueue {
  public:
    std::size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    void push(std::span<const float> samples);
    // Moves the oldest out.size() samples into out; out.size() must not exceed size().
    void pop_into(std::span<float> out);
    // Forgets the oldest `count` samples (at most size()).
    void drop_front(std::size_t count);
    // Forgets the newest `count` samples (at most size()).
    void drop_back(std::size_t count);
    // Room for `count` samples without growing, for a queue whose longest length is known.
    void reserve(std::size_t count);
    // Samples [from, to) of the queue, oldest at 0, appended to `out`.
    void copy(std::size_t from, std::size_t to, std::vector<float>& out) const;
    void clear() { head_ = len_ = 0; }

  private:
    void grow(std::size_t need);
    std::vector<float> buf_;
    std::size_t head_ = 0;
    std::size_t len_ = 0;
};

// What one framing step did.
enum class FrameStep : std::uint8_t {
    Waiting,   // a queue holds less than a hop: nothing moved
    Filling,   // samples moved into the frames, which are not yet full
    Skipped,   // a full frame with a non-finite sample: not averaged
    Averaged,  // a full frame transformed and added to the running means
};

struct TfLayer {
    // A layer of FFT length n with a periodic Hann window and hop n/2.
    TfLayer(float fs, std::size_t n, std::size_t max_frames);

    fft::RealPlanHandle plan;
    std::vector<float> window;
    SampleQueue mic_queue;
    SampleQueue ref_queue;
    std::vector<float> mic_frame;
    std::vector<float> ref_frame;
    fft::RealBuffer windowed;  // a frame through the window, on its way into the transform
    fft::Buffer ref_spectrum;  // bins 0 … n/2 of the latest frames
    fft::Buffer mic_spectrum;
    std::vector<float> ref_power;
    std::vector<float> mic_power;
    std::vector<Complex> cross;
    std::vector<Complex> linear;
    std::vector<std::size_t> harmonic_offsets;
    std::vector<std::pair<std::uint8_t, float>> harmonics;
    std::size_t n;
    std::size_t hop;
    std::size_t max_frames;
    std::size_t skip = 0;
    std::size_t delay = 0;
    std::size_t filled = 0;
    std::size_t frames = 0;
    float fs;
    float weight_sq = 0.0f;
    float mic_rms = 0.0f;
    float ref_rms = 0.0f;
    float floor = 1e-12f;
    bool rectangular = false;
    bool wrapped = false;

    // Starts averaging afresh with the microphone aligned to `new_delay` samples. The window,
    // plan and sizes stay.
    void reset(std::size_t new_delay);

    // Queues newly paired samples: the microphone block loses its first `skip` samples (the
    // delay alignment), the reference block is taken whole.
    void feed(std::span<const float> mic, std::span<const float> ref);

    // Moves one hop from the queues into the frames and, once the frames are full, transforms
    // them and updates the running means (a new frame weighs 1/min(frames, max_frames)).
    FrameStep step();

    // feed, then step until the queues run short; returns the number of frames averaged.
    std::size_t push(std::span<const float> mic, std::span<const float> ref);

    // Takes the frame of these n samples back out of the running means, as if the step that
    // averaged it had never run (to rounding); the queues and frames stay. False, changing
    // nothing, for a frame with a non-finite sample (never averaged) and when no frame is
    // averaged. With one frame in the average the means are emptied; a layer that averages
    // one frame alone (max_frames 1) cannot give back the frame before, which `can_take_out`
    // says.
    bool take_out(std::span<const float> mic, std::span<const float> ref);
    bool can_take_out() const { return frames <= 1 || max_frames > 1; }

    // H1 estimate of bin k (k < n/2): cross / ref_power, or `linear` where it has been computed;
    // 0 where the microphone is silent or the reference lies under `floor`.
    Complex transfer(std::size_t k) const {
        if (k >= ref_power.size() || mic_power[k] <= 1e-12f || ref_power[k] <= floor) return {};
        if (k < linear.size()) return linear[k];
        return Complex(cross[k].real() / ref_power[k], cross[k].imag() / ref_power[k]);
    }

    // Bias-corrected coherence of bin k in 0..1 for the effective number of averages
    // 1/weight_sq; 0 with one average or less and where transfer() is 0.
    float coherence(std::size_t k) const {
        if (k >= ref_power.size() || mic_power[k] <= 1e-12f || ref_power[k] <= floor) return 0.0f;
        const float navg = averages();
        if (!(navg > 1.0f)) return 0.0f;
        const float sxy = cross[k].real() * cross[k].real() + cross[k].imag() * cross[k].imag();
        const float c = (navg * sxy / (ref_power[k] * mic_power[k]) - 1.0f) / (navg - 1.0f);
        return c >= 0.0f ? (c <= 1.0f ? c : 1.0f) : 0.0f;  // NaN gives 0
    }

    // The effective number of averages, 1/weight_sq (0 before the first frame).
    float averages() const { return weight_sq > 0.0f ? 1.0f / weight_sq : 0.0f; }

    // transfer(k) and coherence(k) of every bin below out.size() (at most n/2), the same values
    // worked out without a branch per bin so that the loop runs in vector registers.
    void responses(std::span<GridValue> out) const;
};

// The long-term, coherence-weighted sums of one layer's responses. Doubles: a day of frames added
// one by one would bend sums of floats (their rounding grows with the sum) and stall them.
struct TfAccum {
    TfAccum(std::size_t n, float fs, float threshold, float full_weight);

    std::vector<std::complex<double>> sum_h;
    std::vector<double> sum_power;
    std::vector<double> sum_weight;
    std::size_t n;
    // Microphone delay in samples taken out by phase rotation before a response is added; the
    // median of signed drift steps, so it may be negative.
    std::int64_t shift = 0;
    float fs;
    float threshold;
    float full_weight;
};

struct LayerSet {
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> max_frames;
    std::vector<TfLayer> layers;  // longest first
    std::vector<TfAccum> accums;  // one per layer, same order
};

// Σ x², added in eight interleaved parts: long frames do not wait on one chain of additions.
float sum_of_squares(std::span<const float> x);

// P: the power of two by which layer lengths grow with the sample rate (1 up to about 72 kHz).
std::size_t size_factor(float fs);

// The harmonic offsets of the sweep that `signal` plays (a chirp sweeps for 0.1 s, a sweep for
// sweep_secs but at least 0.1 s), in samples at fs: how long the logarithmic sweep takes to rise
// by 2, 3, 4 and 5 times. Empty for signals that do not sweep.
std::vector<std::size_t> harmonic_offsets(float fs, Signal signal, float sweep_secs);

// Layers for one analyzer run: one rectangular layer of the given period (a sweep or chirp
// running), else four Hann layers of 32768, 16384, 4096 and 1024 times P.
LayerSet build_layers(float fs, std::optional<std::size_t> period, float sweep_secs, Signal signal,
                      float average_secs, float coherence_threshold);

}  // namespace kv::tf
