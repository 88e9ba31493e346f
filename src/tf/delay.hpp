#pragma once
// The delay between the reference and the microphone, found by deconvolution.
#include <cstddef>
#include <optional>
#include <span>

namespace kv::tf {

struct FoundDelay {
    std::size_t lag;  // samples by which the microphone trails the reference
    float quality;    // peak over RMS of the deconvolved response over the searched lags
};

// Searches lags 0 … min(fs/2, M − 1) over the newest M samples common to both blocks. The lag is
// the first local maximum of the first peak reaching 70 % of the strongest, so a direct sound
// wins over a stronger later reflection. Nothing for blocks under 3 samples, a rate under 4 Hz,
// or a silent block.
std::optional<FoundDelay> find_delay(std::span<const float> mic, std::span<const float> reference,
                                     float fs);

}  // namespace kv::tf
