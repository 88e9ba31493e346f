#pragma once
// The live transfer-function frame of a measurement run, also made from a stored trace for
// viewing it. Fields in the order the protocol writes them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tf/grid.hpp"
#include "tf/ir.hpp"

namespace kv::project {

struct Snapshot {
    std::vector<tf::Point> points;
    std::vector<tf::Point> accumulated;
    bool accumulating = false;
    std::array<float, 10> fill{};  // mean coherence per octave, 31.25 Hz … 16 kHz
    std::vector<float> ir;         // view columns in dB
    float ir_ms = 0.0f;
    std::vector<tf::Arrival> arrivals;
    std::vector<tf::Point> spectrum;
    std::vector<std::pair<std::uint8_t, float>> harmonics;  // (order, dB)
    std::uint64_t frame = 0;
    std::uint32_t sample_rate = 0;
    std::uint64_t delay_samples = 0;
    float gate = 0.0f;
    std::optional<std::uint64_t> found_delay;
    float found_quality = 0.0f;
    std::uint64_t frames = 0;
    float mic_db = 0.0f;
    float ref_db = 0.0f;
    std::string status;
    std::string subject;
    bool warning = false;
    bool running = false;
    bool lost = false;
    // Underflows, overflows and input gaps of the run, and those within its last 10 s: a frame
    // measured across one may be off.
    std::uint64_t dropouts = 0;
    std::uint64_t recent_dropouts = 0;
    // How long the input has delivered nothing, once that is a second or more; 0 while it flows.
    std::uint64_t no_input_ms = 0;
    bool operator==(const Snapshot&) const = default;
};

}  // namespace kv::project
