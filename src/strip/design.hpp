#pragma once
// What a source strip does at one frequency: its filters, parametric bands, shaping curve and
// zone EQ; the flat chain the exports use; the defaults and limits every strip is held to.
// These responses are the one definition the predicted sum, the alignment search, the EQ fit,
// the window's curves and the exports share.
#include <cmath>
#include <span>
#include <string_view>
#include <utility>

#include "project/records.hpp"
#include "project/strip_records.hpp"
#include "tf/complex.hpp"

namespace kv::strip {

using tf::Complex;

// A frequency or corner counts only when it is positive and finite.
inline bool valid_hz(float hz) {
    return std::isfinite(hz) && hz > 0.0f;
}

// The response of a strip's high-pass (`lowpass` false) or low-pass (`lowpass` true) filter.
// The processor's own shapes ignore the slot and the slope.
Complex filter_response(const project::Filter& filter, float f, bool lowpass);

// The analogue prototypes of the RBJ equaliser bands.
Complex response(const project::Band& band, float f);

// The broad shaping curve of either model.
Complex response(const project::Shaping& shaping, float f);

// The strip's equaliser part: shaping, bands when `peq` is on, and the EQ and air band of every
// zone whose position is `zone` (an empty name selects none). Gain, polarity, delay and the
// filters are not part of it.
Complex response(const project::Source& strip, std::string_view zone, float f);

// `response` of the strip at every given frequency, with what does not depend on the frequency
// worked out once per call; the values are those of the single-frequency form.
void response_curve(const project::Source& strip, std::string_view zone,
                    std::span<const float> freqs, std::span<Complex> out);

// The strip as one flat chain for outside equipment: the zone's EQ and air band folded into the
// band list, zones and routes removed, and the parts adjusted to what the chain now holds.
std::pair<project::Source, project::Parts> chain_for(const project::Source& strip,
                                                     std::string_view zone,
                                                     const project::Parts& parts);

// Brings every value of a strip that arrived from outside into its range, its texts cut to 120
// characters. Never fails.
void sanitize(project::Source& strip);

// Gains within −15 … 12 dB and the knees the model uses ascending at least a third of an octave
// apart inside 20 Hz … 20 kHz.
void sanitize(project::Shaping& shaping);

// A copy of the first strip of that name in the design, else a new strip for it. The design is
// only read.
project::Source strip_by_name(const project::Design& design, std::string_view name);

}  // namespace kv::strip
