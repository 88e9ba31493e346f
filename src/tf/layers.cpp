/*
 * Turns paired microphone and reference blocks into running averages of spectra, from which
 * response and coherence are read per frequency bin. Samples pass through two ring buffers into
 * sliding frames of n samples; a full, finite pair is windowed, transformed and mixed into the
 * means, which share one frame weight and one reference floor. Undoing a frame inverts that
 * mixing. The builder at the end picks frame lengths, hops and averaging lengths for a sample rate
 * and signal. A new delay needs a reset first, since queued samples and means belong to one
 * alignment.
 */
#include "tf/layers.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "tf/complex.hpp"
#include "tf/signal.hpp"
#include "util/numeric.hpp"

namespace kv::tf {

namespace {

// Σ f(x), added in eight interleaved parts.
template <class F>
float lanes(std::span<const float> x, F f) {
    float part[8] = {};
    const float* __restrict p = x.data();
    std::size_t i = 0;
    for (; i + 8 <= x.size(); i += 8)
        for (std::size_t l = 0; l < 8; ++l)
            part[l] += f(p[i + l]);
    // The last size % 8 samples go to part 0: of 11 samples, 8 fill the parts once and 3 land
    // here.
    for (; i < x.size(); ++i)
        part[0] += f(p[i]);
    float total = 0.0f;
    for (const float v : part)
        total += v;
    return total;
}

float lane_total(std::span<const float> x) {
    return lanes(x, [](float v) { return v; });
}

}  // namespace

float sum_of_squares(std::span<const float> x) {
    return lanes(x, [](float v) { return v * v; });
}

// Needs need >= len_. Unwraps the ring, so the oldest sample ends up at index 0 of the new
// storage.
void SampleQueue::grow(std::size_t need) {
    std::vector<float> bigger(std::max(need, buf_.size() * 2));
    // Saved because pop_into counts len_ down to 0 while it copies.
    const std::size_t had = len_;
    pop_into(std::span<float>(bigger.data(), had));  // oldest first, at the start
    buf_ = std::move(bigger);
    head_ = 0;
    len_ = had;
}

void SampleQueue::push(std::span<const float> samples) {
    // Also keeps an empty push on a queue without storage away from the copies below.
    if (samples.empty()) return;
    if (len_ + samples.size() > buf_.size()) grow(len_ + samples.size());
    const std::size_t cap = buf_.size();
    std::size_t tail = head_ + len_;
    // head_ < cap and len_ < cap here, so one subtraction wraps: head 6, length 5, capacity 8
    // gives 11, then 3.
    if (tail >= cap) tail -= cap;
    // What does not fit before the end of the storage continues at its start: capacity 8, tail 6
    // and 5 samples split into 2 and 3.
    const std::size_t first = std::min(samples.size(), cap - tail);
    std::memcpy(buf_.data() + tail, samples.data(), first * sizeof(float));
    std::memcpy(buf_.data(), samples.data() + first, (samples.size() - first) * sizeof(float));
    len_ += samples.size();
}

void SampleQueue::pop_into(std::span<float> out) {
    // A request beyond the queue's length fills only the front of out and leaves the rest as it
    // was.
    const std::size_t n = std::min(out.size(), len_);
    if (n == 0) return;
    const std::size_t cap = buf_.size();
    const std::size_t first = std::min(n, cap - head_);
    std::memcpy(out.data(), buf_.data() + head_, first * sizeof(float));
    std::memcpy(out.data() + first, buf_.data(), (n - first) * sizeof(float));
    head_ += n;
    if (head_ >= cap) head_ -= cap;
    len_ -= n;
    // An empty queue restarts at index 0, so the next push goes in as one piece.
    if (len_ == 0) head_ = 0;
}

void SampleQueue::drop_front(std::size_t count) {
    count = std::min(count, len_);
    len_ -= count;
    // The test for empty also avoids a modulo by zero when no storage was ever allocated.
    head_ = len_ == 0 ? 0 : (head_ + count) % buf_.size();
}

void SampleQueue::drop_back(std::size_t count) {
    // The write position is derived from head_ + len_, so shortening len_ is enough to forget the
    // newest samples.
    len_ -= std::min(count, len_);
    if (len_ == 0) head_ = 0;
}

void SampleQueue::reserve(std::size_t count) {
    if (count > buf_.size()) grow(count);
}

void SampleQueue::copy(std::size_t from, std::size_t to, std::vector<float>& out) const {
    to = std::min(to, len_);
    // An empty queue always returns here, so cap below is not zero.
    if (from >= to) return;
    const std::size_t n = to - from;
    const std::size_t cap = buf_.size();
    const std::size_t start = (head_ + from) % cap;
    const std::size_t first = std::min(n, cap - start);
    const std::size_t at = out.size();
    out.resize(at + n);
    std::memcpy(out.data() + at, buf_.data() + start, first * sizeof(float));
    std::memcpy(out.data() + at + first, buf_.data(), (n - first) * sizeof(float));
}

// The initialisers use n_ because the member n is declared after the vectors and has no value yet;
// plan is declared first, so its bin count can size the spectra. The means hold n/2 bins, one
// fewer than the spectra, leaving out bin n/2.
TfLayer::TfLayer(float fs_, std::size_t n_, std::size_t max_frames_)
    : plan(fft::real_plan(n_, fft::Direction::Forward)),
      window(n_),
      mic_frame(n_),
      ref_frame(n_),
      windowed(n_),
      ref_spectrum(plan->bins()),
      mic_spectrum(plan->bins()),
      ref_power(n_ / 2),
      mic_power(n_ / 2),
      cross(n_ / 2),
      n(n_),
      hop(n_ / 2),
      max_frames(max_frames_),
      fs(fs_) {
    const float nf = static_cast<float>(n_);
    // Dividing by n rather than n − 1 makes windows half a frame apart add up to 1: for n = 1024,
    // entries 256 and 768 are both 0.5.
    for (std::size_t i = 0; i < n_; ++i)
        window[i] = 0.5f - 0.5f * std::cos(static_cast<float>(i) * kTwoPi / nf);
}

void TfLayer::reset(std::size_t new_delay) {
    mic_queue.clear();
    ref_queue.clear();
    // The frames keep their old samples, but step averages nothing until n new ones have replaced
    // them.
    filled = 0;
    frames = 0;
    std::fill(ref_power.begin(), ref_power.end(), 0.0f);
    std::fill(mic_power.begin(), mic_power.end(), 0.0f);
    std::fill(cross.begin(), cross.end(), Complex{});
    floor = 1e-12f;  // it follows the reference mean just cleared
    linear.clear();
    harmonics.clear();
    wrapped = false;
    // feed counts skip down to 0, while delay keeps the full value.
    skip = new_delay;
    delay = new_delay;
    weight_sq = 0.0f;
}

void TfLayer::feed(std::span<const float> mic, std::span<const float> ref) {
    // The delay may span several blocks: with skip 1000 and blocks of 512, the first is dropped
    // whole and the second loses 488.
    const std::size_t s = std::min(skip, mic.size());
    skip -= s;
    mic_queue.push(mic.subspan(s));
    ref_queue.push(ref);
}

FrameStep TfLayer::step() {
    // A hop of 0 must report Waiting, or push would loop for ever.
    if (hop == 0 || mic_queue.size() < hop || ref_queue.size() < hop) return FrameStep::Waiting;
    // A hop longer than the frame (never made by build_layers) keeps only the newest n samples.
    const std::size_t moved = std::min(hop, n);
    // Source and destination overlap when the hop is under half the frame, hence memmove.
    for (auto* frame : {&mic_frame, &ref_frame})
        std::memmove(frame->data(), frame->data() + moved, (n - moved) * sizeof(float));
    std::vector<float> discard;
    if (hop > n) {
        discard.resize(hop - n);
        mic_queue.pop_into(discard);
        ref_queue.pop_into(discard);
    }
    mic_queue.pop_into(std::span<float>(mic_frame).last(moved));
    ref_queue.pop_into(std::span<float>(ref_frame).last(moved));
    filled = std::min(filled + hop, n);
    if (filled < n) return FrameStep::Filling;

    const float mic_sum = sum_of_squares(mic_frame);
    const float ref_sum = sum_of_squares(ref_frame);
    // Tested before the means are touched, because a NaN mixed into them would stay until a reset.
    // The bad sample remains in the frame, so at hop n/2 it can cost two frames.
    if (!std::isfinite(mic_sum + ref_sum)) return FrameStep::Skipped;
    const float nf = static_cast<float>(n);
    mic_rms = std::sqrt(mic_sum / nf);
    ref_rms = std::sqrt(ref_sum / nf);
    for (auto [frame, spectrum] :
         {std::pair{&ref_frame, &ref_spectrum}, {&mic_frame, &mic_spectrum}}) {
        // The window is applied to a copy, since the next overlapping step needs the plain
        // samples.
        for (std::size_t i = 0; i < n; ++i)
            windowed[i] = (*frame)[i] * window[i];
        plan->forward(windowed, *spectrum);
    }

    frames += 1;
    // max_frames 0 (never made by build_layers) averages like 1.
    const std::size_t m = std::max<std::size_t>(std::min(frames, max_frames), 1);
    // Weights run 1, 1/2, 1/3 and so on, a plain mean, until max_frames is reached; from then on w
    // is constant and older frames fade exponentially.
    const float w = 1.0f / static_cast<float>(m);
    // Sum of the squared weights of all frames in the mean. Two equal frames give 0.25 + 0.25 =
    // 0.5, so averages() is 2; with max_frames 4 it settles at 1/7, so averages() nears 7.
    weight_sq = (1.0f - w) * (1.0f - w) * weight_sq + w * w;
    const std::size_t bins = n / 2;
    for (std::size_t k = 0; k < bins; ++k) {
        const Cf x = Cf::from(ref_spectrum[k]);
        const Cf y = Cf::from(mic_spectrum[k]);
        ref_power[k] += w * (norm_sq(x) - ref_power[k]);
        mic_power[k] += w * (norm_sq(y) - mic_power[k]);
        const Cf xy = mul_conj(x, y);
        cross[k] = Complex(cross[k].real() + w * (xy.re - cross[k].real()),
                           cross[k].imag() + w * (xy.im - cross[k].imag()));
    }
    // Bins more than 40 dB below the mean reference power count as having no reference.
    if (bins > 0) floor = 1e-4f * lane_total(ref_power) / static_cast<float>(bins);
    return FrameStep::Averaged;
}

void TfLayer::responses(std::span<GridValue> out) const {
    const std::size_t count = std::min(out.size(), ref_power.size());
    const float navg = averages();
    const bool averaged = navg > 1.0f;
    const float fl = floor;
    const float* ref = ref_power.data();
    const float* mic = mic_power.data();
    const Complex* xy = cross.data();
    GridValue* o = out.data();
    for (std::size_t k = 0; k < count; ++k) {
        const float r = ref[k];
        const float m = mic[k];
        const float cr = xy[k].real();
        const float ci = xy[k].imag();
        // What the silent bins compute is thrown away: they take 0 below.
        const bool live = !(m <= 1e-12f || r <= fl);
        const float sxy = cr * cr + ci * ci;
        // Removes the bias of few averages: with navg 4, a raw ratio of 0.25 becomes 0 and 0.7
        // becomes 0.6. A zero divisor can give infinity or NaN here; the selections below discard
        // it.
        const float c = (navg * sxy / (r * m) - 1.0f) / (navg - 1.0f);
        const float coh = c >= 0.0f ? (c <= 1.0f ? c : 1.0f) : 0.0f;
        const float hr = cr / r;
        const float hi = ci / r;
        o[k].re = live ? hr : 0.0f;
        o[k].im = live ? hi : 0.0f;
        o[k].coherence = live && averaged ? coh : 0.0f;
    }
    // The sweep layer's clean spectrum stands in for the cross spectrum where it exists.
    const std::size_t clean = std::min(count, linear.size());
    // Only the response is replaced; the coherence still comes from the cross spectrum.
    for (std::size_t k = 0; k < clean; ++k) {
        if (mic[k] <= 1e-12f || ref[k] <= fl) continue;
        o[k].re = linear[k].real();
        o[k].im = linear[k].imag();
    }
}

// The samples must be those of the newest averaged frame: once max_frames is passed, older frames
// weigh less than the w removed here.
bool TfLayer::take_out(std::span<const float> mic, std::span<const float> ref) {
    if (frames == 0 || mic.size() < n || ref.size() < n || !can_take_out()) return false;
    mic = mic.first(n);
    ref = ref.first(n);
    if (!std::isfinite(sum_of_squares(mic) + sum_of_squares(ref))) return false;
    const std::size_t bins = n / 2;
    // Read before frames is lowered, so that m equals the value step used for this frame.
    const std::size_t m = std::max<std::size_t>(std::min(frames, max_frames), 1);
    frames -= 1;
    // With m = 1 the factor keep would be 0 and the inversion below would divide by it.
    if (m == 1) {
        // The frame was the whole average.
        std::fill(ref_power.begin(), ref_power.end(), 0.0f);
        std::fill(mic_power.begin(), mic_power.end(), 0.0f);
        std::fill(cross.begin(), cross.end(), Complex{});
        weight_sq = 0.0f;
        floor = 1e-12f;
        return true;
    }
    // Must use the same window and transform as step. It overwrites the stored spectra with those
    // of the removed frame.
    for (auto [frame, spectrum] : {std::pair{&ref, &ref_spectrum}, {&mic, &mic_spectrum}}) {
        for (std::size_t i = 0; i < n; ++i)
            windowed[i] = (*frame)[i] * window[i];
        plan->forward(windowed, *spectrum);
    }
    // The step's p + w·(x − p) solved for p.
    const float w = 1.0f / static_cast<float>(m);
    const float keep = 1.0f - w;
    // Inverts step's update: for the second frame, (0.5 − 0.25) / 0.25 gives back 1.
    weight_sq = std::max((weight_sq - w * w) / (keep * keep), 0.0f);
    for (std::size_t k = 0; k < bins; ++k) {
        const Cf x = Cf::from(ref_spectrum[k]);
        const Cf y = Cf::from(mic_spectrum[k]);
        // Rounding can leave a power slightly below zero, so it is clamped; the cross spectrum may
        // have either sign and is not.
        ref_power[k] = std::max((ref_power[k] - w * norm_sq(x)) / keep, 0.0f);
        mic_power[k] = std::max((mic_power[k] - w * norm_sq(y)) / keep, 0.0f);
        const Cf xy = mul_conj(x, y);
        cross[k] =
            Complex((cross[k].real() - w * xy.re) / keep, (cross[k].imag() - w * xy.im) / keep);
    }
    if (bins > 0) floor = 1e-4f * lane_total(ref_power) / static_cast<float>(bins);
    return true;
}

std::size_t TfLayer::push(std::span<const float> mic, std::span<const float> ref) {
    feed(mic, ref);
    std::size_t averaged = 0;
    for (;;) {
        const FrameStep s = step();
        // Every other result has used up a hop of samples, so the loop ends.
        if (s == FrameStep::Waiting) return averaged;
        if (s == FrameStep::Averaged) ++averaged;
    }
}

TfAccum::TfAccum(std::size_t n_, float fs_, float threshold_, float full_weight_)
    : sum_h(n_ / 2),
      sum_power(n_ / 2),
      sum_weight(n_ / 2),
      n(n_),
      fs(fs_),
      threshold(threshold_),
      full_weight(full_weight_) {}

std::size_t size_factor(float fs) {
    const std::size_t m = num::saturating_cast<std::size_t>(std::round(fs / 48000.0f));
    // 44100 and 48000 Hz give 1, 96000 gives 2; 144000 gives m = 3, which is rounded up to 4.
    if (m <= 1) return 1;
    // Beyond any real rate; keeps bit_ceil defined.
    return std::bit_ceil(std::min<std::size_t>(m, std::size_t{1} << 40));
}

std::vector<std::size_t> harmonic_offsets(float fs, Signal signal, float sweep_secs) {
    std::vector<std::size_t> out;
    if (signal != Signal::Sweep && signal != Signal::Chirp) return out;
    // fmax: a NaN sweep time counts as the shortest sweep.
    const float duration = signal == Signal::Chirp ? 0.1f : std::fmax(sweep_secs, 0.1f);
    // The sweep is taken to rise from 20 Hz to 20 kHz, or to half the sample rate if lower. At 48
    // kHz with a 1 s sweep the span is ln 1000 ≈ 6.91, so the second harmonic lies about 4816
    // samples away.
    const float span = std::log(std::fmin(0.5f * fs, 20000.0f) / 20.0f);
    for (int k = 2; k <= 5; ++k)
        out.push_back(num::saturating_cast<std::size_t>(
            fs * (duration * std::log(static_cast<float>(k)) / span)));
    return out;
}

LayerSet build_layers(float fs, std::optional<std::size_t> period, float sweep_secs, Signal signal,
                      float average_secs, float coherence_threshold) {
    LayerSet set;
    if (period) {
        const std::size_t p = *period;
        // At least 2 frames, because with one the effective average count stays at 1 and coherence
        // at 0. One second at 48 kHz with a period of 65536 would otherwise give 1.
        const std::size_t frames = std::max<std::size_t>(
            num::saturating_cast<std::size_t>(std::ceil(average_secs * fs / static_cast<float>(p))),
            2);
        TfLayer layer(fs, p, frames);
        // Replaces the constructor's half-frame hop and Hann window: a frame of exactly one period
        // of a repeating signal needs no taper.
        layer.hop = p;
        std::fill(layer.window.begin(), layer.window.end(), 1.0f);
        layer.rectangular = true;
        layer.harmonic_offsets = harmonic_offsets(fs, signal, sweep_secs);
        set.sizes.push_back(p);
        set.max_frames.push_back(frames);
        set.layers.push_back(std::move(layer));
    } else {
        const std::size_t P = size_factor(fs);
        for (std::size_t base : {32768u, 16384u, 4096u, 1024u}) {
            const std::size_t size = num::saturating_mul(base, P);
            // Frames start size/2 apart, so one second at 48 kHz takes 3 frames of 32768 but 94 of
            // 1024.
            const std::size_t frames = std::max<std::size_t>(
                num::saturating_cast<std::size_t>(
                    std::ceil(average_secs * fs / static_cast<float>(size / 2))),
                1);
            set.sizes.push_back(size);
            set.max_frames.push_back(frames);
            set.layers.emplace_back(fs, size, frames);
        }
    }
    // Relies on sizes, max_frames and layers having been filled in step, one entry each per layer.
    for (std::size_t i = 0; i < set.layers.size(); ++i)
        set.accums.emplace_back(
            set.sizes[i], fs, coherence_threshold,
            static_cast<float>(num::saturating_mul<std::size_t>(2, set.max_frames[i])));
    return set;
}

}  // namespace kv::tf
