#pragma once
// A captured measurement of one source at one position: its grid response and confidence, the
// impulse-response view with its arrivals, and the stored impulse responses (layers) from which
// the response can be computed again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "project/snapshot.hpp"
#include "tf/grid.hpp"
#include "tf/ir.hpp"

namespace kv::project {

using Arrival = tf::Arrival;

// One (re, im) value of a response.
using Pair = std::pair<float, float>;

// Samples in one millisecond at fs (48 at 48 kHz, 44 at 44.1 kHz): where time zero sits in a
// stored layer.
std::size_t samples_per_ms(float fs);

// Bounds of the validity check. Every length a file gives is paid for with transforms of that
// length when it loads, so none may be longer than real files hold. The analyzer's longest layer
// is one sweep period, capped by the settings at 1,440,000 samples (30 s at 48 kHz); the
// longest layer of the other signals is 32768 times the rate's pairing factor, 2^20 at 1 MHz.
// An old-form trace holds n/2 bins of an FFT of at most 2^23.
inline constexpr std::uint32_t kMaxSampleRate = 1000000;
inline constexpr std::uint64_t kMinFftLen = 256;
inline constexpr std::uint64_t kMaxFftLen = std::uint64_t{1} << 23;
inline constexpr std::uint64_t kMaxLayerLen = 1'440'000;

// An impulse response stored as 16-bit integers: p samples before time zero, then n/2 from it.
struct Layer {
    std::uint64_t n = 0;
    float scale = 0.0f;
    std::vector<std::int16_t> ir;
    bool operator==(const Layer&) const = default;

    // Stores the last p and the first n/2 samples of a circular response of length n.
    static Layer store(std::span<const float> response, float fs);

    // A frame of n samples with the stored ones put back in place (time zero at index 0).
    std::vector<float> to_frame(float fs) const;
};

// The full-resolution response of one FFT layer: bin k (at k·fs/n) for k = 0, 1, … with at least
// n/2 entries.
struct LayerResponse {
    std::size_t n = 0;
    std::span<const tf::GridValue> bins;
};

struct Trace {
    std::string name;
    std::string source;
    std::string position = "Position 1";
    std::uint32_t fs = 0;
    std::uint64_t n = 0;  // not 0 only in an old-form trace held in linear FFT bins
    std::uint64_t delay_samples = 0;
    float gate = 0.0f;
    std::vector<Pair> h;
    std::vector<float> confidence;
    std::vector<float> ir;
    float ir_ms = 0.0f;
    std::vector<Arrival> arrivals;
    std::vector<Layer> layers;
    std::vector<float> cal;
    bool visible = true;
    bool used = true;
    std::uint32_t id = 0;
    std::uint64_t frame_size = 0;
    bool flipped = false;
    // Never stored or sent: the response windowed with the current cycles setting, and the
    // display points made from it (else from h).
    std::vector<Pair> windowed;
    std::vector<tf::Point> points;
    bool operator==(const Trace&) const = default;

    // A trace from a grid response of 240 (re, im, coherence) values (`new` is a keyword).
    static Trace fresh(std::string name, std::uint32_t fs, std::uint64_t delay_samples, float gate,
                       std::span<const tf::GridValue> response);

    // A captured trace from 1 to 4 layer responses, longest first.
    static Trace from_layers(std::string name, std::uint32_t fs, std::uint64_t delay_samples,
                             float gate, std::span<const LayerResponse> layers,
                             std::span<const float> cal);

    // A processed or predicted trace standing for `trace`, without layers or view.
    static Trace derive(const Trace& trace, std::span<const tf::GridValue> response);

    void refresh_points();
    void set_flipped(bool value);

    // Nothing when the trace may be loaded, else the text that says why not.
    std::optional<std::string> check() const;

    // The response again from the layers with a window of `cycles` periods; empty when cycles is
    // 0 or less or there are no layers (a NaN cycles computes, with the longest window).
    std::vector<Pair> recompute(float cycles) const;

    // ir, arrivals and ir_ms from the first layer.
    void refresh_ir();

    Snapshot snapshot() const;
};

// Leaves `used` on only the first used trace of each source and position.
void unuse_duplicate_traces(std::vector<Trace>& traces);

}  // namespace kv::project
