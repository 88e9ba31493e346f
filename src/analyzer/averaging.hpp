#pragma once
// Spectral averaging of one analyzer pass: the newly paired samples fed into every FFT layer
// (frames cut and averaged by tf::TfLayer), the sweep layer's impulse response, harmonics and
// harmonic-free spectrum after each of its frames, and the coherence-weighted long-term
// accumulation of each layer's estimate.
//
// Threads: the analyzer thread's alone; the FFT plans are that thread's.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tf/fft.hpp"
#include "tf/layers.hpp"

namespace kv::analyzer {

// Scratch of the sweep layer's per-frame work, kept between frames.
struct SweepScratch {
    tf::fft::Buffer spectrum;
    std::vector<float> ir;
};

// Feeds one layer the pass's new blocks (equal lengths): the microphone loses what the layer
// still skips, frames are cut while both queues hold a hop, and after each averaged frame of a
// rectangular (sweep) layer `sweep_frame` runs. Returns the frames averaged in this pass; a frame
// with a non-finite sample is neither averaged nor counted.
std::size_t feed_layer(tf::TfLayer& layer, std::span<const float> mic, std::span<const float> ref,
                       SweepScratch& scratch);

// The sweep layer after a frame: its impulse response from the running means; when the peak lies
// more than 2 ms before time zero the layer is marked `wrapped` (the delay is not on the direct
// sound) and its harmonics and clean spectrum are emptied; otherwise each harmonic's level in dB
// relative to the main response is read where its offset puts it, and `linear` becomes the
// spectrum of the response with the harmonics cut away.
void sweep_frame(tf::TfLayer& layer, SweepScratch& scratch);

// Adds the layer's current estimate to its accumulation `frames` times (the frames it averaged
// in this pass) once it has averaged at least `max_frames` frames; before that, the accumulation
// holds the current estimate alone, added once with weights scaled by the frames averaged so far.
// A bin adds weight × H, weight × |H|² and weight, its weight being the coherence in 0..1; bins
// without signal, under the threshold or with a non-finite |H|² add nothing. A non-zero shift
// rotates H to take that many samples of microphone delay out first.
void accumulate(const tf::TfLayer& layer, tf::TfAccum& acc, std::size_t frames);
// The same with the layer's responses (its `responses()`) already worked out.
void accumulate(const tf::TfLayer& layer, std::span<const tf::GridValue> response, tf::TfAccum& acc,
                std::size_t frames);

// The sums emptied and the shift back at 0.
void clear_accum(tf::TfAccum& acc);

// A copy of an accumulation kept to go back to over a dropout or a jump: its sums rounded to
// floats. The sums are doubles so that a day of frames added one by one keeps its mean; a copy
// is only held for a second or two and put back at most once, which rounds them once, a part in
// ten million, in half the bytes.
struct AccumCopy {
    std::vector<tf::Complex> sum_h;
    std::vector<float> sum_power;
    std::vector<float> sum_weight;
    std::size_t n = 0;
    std::int64_t shift = 0;
};

// `to` takes the sums and shift of `from`, in the storage it has.
void copy_accum(const tf::TfAccum& from, AccumCopy& to);
// `to` (an accumulation of the same layer) takes the copy's sums and shift back.
void restore_accum(const AccumCopy& from, tf::TfAccum& to);

// Whether any bin of the accumulation holds weight.
bool has_weight(const tf::TfAccum& acc);

}  // namespace kv::analyzer
