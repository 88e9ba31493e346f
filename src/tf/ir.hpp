#pragma once
// Impulse responses for display: the coherence-weighted envelope, the gate that shows where the
// energy lies, the 600-column view with its arrivals, and the impulse response synthesised from a
// grid response.
//
// An impulse response is circular: sample 0 is time zero and the samples before it sit at the
// end of the list, as an inverse FFT leaves them.
#include <cstddef>
#include <span>
#include <vector>

#include "tf/complex.hpp"
#include "tf/grid.hpp"

namespace kv::tf {

struct Arrival {
    float ms = 0.0f;  // from time zero, a multiple of 0.1
    float db = 0.0f;  // whole dB relative to the strongest sample of the view, −60 … 0
    bool operator==(const Arrival&) const = default;
};

inline constexpr std::size_t kIrColumns = 600;

struct IrView {
    std::vector<float> columns;     // kIrColumns levels in dB, −60 … 0, or empty
    std::vector<Arrival> arrivals;  // at most 6, in time order
    float gate_ms = 0.0f;           // choose_gate's length, which the view spans
};

// Hilbert envelope of the response with each frequency weighted by the coherence of its grid
// point (≤ 0.2 removes it, ≥ 0.5 keeps it whole). Without exactly 240 coherences, or for an empty
// response, the response comes back unchanged. A NaN coherence weighs 0.
std::vector<float> weighted_ir(std::span<const float> ir, float fs,
                               std::span<const float> coherence);

// weighted_ir(impulse_from_bins(n, bins), fs, coherence) without transforming the bins there
// and back.
std::vector<float> weighted_ir_from_bins(std::size_t n, float fs, std::span<const GridValue> bins,
                                         std::span<const float> coherence);

// Display length in ms: 40, 80, 160 or 320.
float choose_gate(std::span<const float> env, float fs);

// Columns from 2 ms before time zero to the gate, and the arrivals. Only the samples that exist
// are shown: at most the last half of env before time zero and the first half from it; a view
// longer than that is silent beyond them rather than reading the response round again.
IrView ir_view(std::span<const float> env, float fs);

struct PhaseStep {
    Complex z;  // conj(H_i) · H_(i+1)
    float a;    // 2π (f_(i+1) − f_i)
};

// Steps between neighbouring grid points i, i+1 for i in [first, end) where both magnitudes reach
// the threshold. `end` is limited to the last index that has a neighbour in h, mag and the grid.
std::vector<PhaseStep> phase_steps(std::span<const Complex> h, std::span<const float> mag,
                                   float threshold, std::size_t first, std::size_t end);

inline constexpr std::size_t kGridIrLen = 16384;

// kGridIrLen samples synthesised from 240 grid values: the bulk delay is found from the phase
// slope, removed for interpolation onto FFT bins and put back. Fewer than 240 values give zeros.
std::vector<float> ir_from_grid(std::span<const Complex> h, float fs);

}  // namespace kv::tf
