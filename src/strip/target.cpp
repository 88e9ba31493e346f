#include "strip/target.hpp"

#include <array>
#include <cmath>

#include "util/numeric.hpp"

namespace kv::strip {
namespace {

struct Knot {
    float hz;
    float db;
};

// One point per ISO third-octave centre, 20 Hz … 20 kHz.
constexpr std::array<Knot, 31> kHouse{{
    {20.0f, 0.0f},      {25.0f, 1.0f},     {31.5f, 3.0f},     {40.0f, 4.5f},     {50.0f, 5.5f},
    {63.0f, 6.0f},      {80.0f, 6.0f},     {100.0f, 5.5f},    {125.0f, 4.3f},    {160.0f, 2.6f},
    {200.0f, 1.3f},     {250.0f, 0.5f},    {315.0f, 0.1f},    {400.0f, 0.0f},    {500.0f, 0.0f},
    {630.0f, 0.0f},     {800.0f, 0.0f},    {1000.0f, 0.0f},   {1250.0f, 0.0f},   {1600.0f, 0.0f},
    {2000.0f, -0.3f},   {2500.0f, -0.65f}, {3150.0f, -1.05f}, {4000.0f, -1.6f},  {5000.0f, -2.3f},
    {6300.0f, -3.1f},   {8000.0f, -4.1f},  {10000.0f, -5.5f}, {12500.0f, -8.7f}, {16000.0f, -13.4f},
    {20000.0f, -17.0f},
}};

float house_db(float f) {
    if (f <= 20.0f) return 0.0f;
    if (f >= 20000.0f) return -17.0f;
    // A NaN frequency finds no table point; it is given the flat level rather than a read past
    // the table's end.
    for (std::size_t k = 1; k < kHouse.size(); ++k) {
        if (kHouse[k].hz > f) {
            const Knot& a = kHouse[k - 1];
            const Knot& b = kHouse[k];
            return a.db + (b.db - a.db) * std::log(f / a.hz) / std::log(b.hz / a.hz);
        }
    }
    return 0.0f;
}

}  // namespace

float target_db(float bass_db, bool on, float f) {
    const float c = on ? house_db(f) : 0.0f;
    return num::min(c, 0.0f) + bass_db * num::max(c, 0.0f) / 6.0f;
}

}  // namespace kv::strip
