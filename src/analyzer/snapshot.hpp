#pragma once
// The live snapshot's computations: each layer's (and each accumulation's) response bin by bin
// and on the grid, optionally windowed to a number of periods of each frequency, merged into the
// live and the accumulated transfer function; the octave fill; the coherence-weighted impulse
// response view with its arrivals; the microphone spectrum; the mean coherence of the status.
//
// Threads: the analyzer thread's alone (FFT plans of the calling thread). Everything is computed
// outside the shared record's lock and swapped in afterwards.
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tf/grid.hpp"
#include "tf/ir.hpp"
#include "tf/layers.hpp"

namespace kv::analyzer {

// The layer's running means bin by bin, bins 0 … n/2 − 1: H (the clean spectrum where the sweep
// layer has one, else the cross spectrum over the reference power) and the coherence; (0, 0)
// where either side has no power.
void layer_bins(const tf::TfLayer& layer, std::vector<tf::GridValue>& out);

// The accumulation bin by bin: the weighted RMS magnitude with the phase of the weighted mean,
// and the confidence min(weight / full weight, 1); (0, 0) where no weight was added.
void accum_bins(const tf::TfAccum& acc, std::vector<tf::GridValue>& out);

// The grid response of one layer's bins; with `cycles` > 0 each point's value is instead the
// windowed DFT of the layer's impulse response over that many periods, the weight staying the
// band's.
tf::GridResponse layer_grid(std::size_t n, float fs, std::span<const tf::GridValue> bins,
                            float cycles);

// Mean third value of the merged response in ten octave bands centred on 31.25 Hz … 16 kHz; 0
// for a band without grid points.
std::array<float, 10> octave_fill(std::span<const tf::GridValue> merged);

// The first layer's microphone power on the grid in dB (window power taken out), less the
// calibration where it has a value.
std::vector<tf::Point> spectrum_points(const tf::TfLayer& layer, std::span<const float> cal);

// What a full snapshot replaces.
struct SnapshotParts {
    std::vector<tf::Point> points;
    std::vector<tf::Point> accumulated;  // only with accumulation on
    std::array<float, 10> fill{};        // only with accumulation on
    std::vector<float> ir;
    float ir_ms = 0.0f;
    std::vector<tf::Arrival> arrivals;
    std::vector<tf::Point> spectrum;
    std::vector<std::pair<std::uint8_t, float>> harmonics;
    float mean_coherence = 0.0f;
};

// One full snapshot of the layers (longest first), given with their bins (`layer_bins` of each),
// and of their accumulations. With `accumulate` the accumulated response is made too, and when
// the first accumulation holds weight it gives the impulse response and its coherence weighting.
SnapshotParts compute_snapshot(std::span<const tf::TfLayer> layers,
                               std::span<const std::vector<tf::GridValue>> bins,
                               std::span<const tf::TfAccum> accums, bool accumulate, float cycles,
                               std::span<const float> cal, float fs);

}  // namespace kv::analyzer
