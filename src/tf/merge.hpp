#pragma once
// From FFT resolution onto the 240-point grid: the merge of a layer set's grid responses, the
// integration of a power spectrum into grid bands, and one DFT bin with a window of a fixed
// number of periods.
#include <cstddef>
#include <span>
#include <vector>

#include "tf/complex.hpp"
#include "tf/grid.hpp"

namespace kv::tf {

// Crossover frequency of layer i (1, 2 or 3) of the four-layer set at this rate.
float crossover(float fs, std::size_t layer);

// Layer 0 is the base; each shorter layer i takes over around its crossover over a third of an
// octave (linear in log frequency, on the complex values). The result is then divided by the
// calibration curve (dB per grid point; shorter or empty curves correct fewer points).
// Layers past the fourth are ignored; grid points missing from a layer are not blended from it
// and the result is as long as layer 0 (at most 240); no layers give an empty result.
GridResponse merge_layers(float fs, std::span<const GridResponse> layers,
                          std::span<const float> cal);

// 240 band powers: each bin a rectangle df = fs/n wide around k·df, shared between the bands it
// overlaps. Bin 0 never counts. Bins past the given powers count as absent; when fewer than two
// usable bins remain (n < 4) every band is 0.
std::vector<float> bands_from_bins(std::size_t n, float fs, std::span<const float> power);

// One FFT layer's response given bin by bin: bin k (at k·fs/n) as (re, im, weight) for k = 0 …
// n/2 − 1; bins missing from a shorter list count as silent.
//
// The 240 grid values of such a layer: magnitude and weight averaged over the bins of each grid
// band (bin 0 never counts), the phase read at the grid frequency itself between its two
// neighbouring bins' unit phasors, or the nearer bin's phase where the two disagree. A layer
// under 4 bins long gives 240 zeros.
GridResponse grid_from_bins(std::size_t n, float fs, std::span<const GridValue> bins);

// The layer's impulse response of n samples: bins 1 … n/2 − 1 mirrored into a real signal (bins 0
// and n/2 left at zero), transformed back and divided by n. Time zero is sample 0.
std::vector<float> impulse_from_bins(std::size_t n, std::span<const GridValue> bins);

// Σ g(i)·x[i]·e^(−i·2π·f·i/fs) for i from 1 ms before time zero (taken from the end of x) to v
// samples after, v = cycles periods of f within 2 … len/2 and cycles at most 34; the second
// half of the window tapers with a half cosine. An empty x gives 0; a window start so early that
// it would take a sample twice is moved up to the first sample not yet in the window.
Complex dft_bin(std::span<const float> x, float fs, float f, float cycles);

}  // namespace kv::tf
