#pragma once
// The generator's test signals. The layer set-up tells the periodic ones (sweep, chirp) apart.
#include <cstdint>

namespace kv {

enum class Signal : std::uint8_t { Off, Sine, Pink, Sweep, Chirp };

}  // namespace kv
