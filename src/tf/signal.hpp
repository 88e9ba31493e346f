#pragma once
#include <cstdint>

namespace kv::tf {

// The generator's test signal; the engine settings choose it and the layer set-up reads it.
enum class Signal : std::uint8_t { Off, Sine, Pink, Sweep, Chirp };

}  // namespace kv::tf
