/*
 * Small calculations that turn project, snapshot and meter values into what the plots display:
 * drag handles with their tooltips, axis units and limits, and label texts. The handle functions
 * share one model of shaping, in which n knees split 20 Hz to 20 kHz into n + 1 sections. The
 * others stand alone and keep no state.
 */
#include "ui/window/plot_inputs.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "util/number_text.hpp"

namespace kv::ui::window {

project::Source handle_strip(project::Source strip, const std::optional<std::size_t>& zone) {
    // An index past the last zone is treated like no zone: the source keeps its own bands and
    // switch.
    if (zone && *zone < strip.zones.size()) {
        strip.bands = strip.zones[*zone].bands;
        strip.peq = strip.zones[*zone].peq;
    }
    return strip;
}

namespace {

std::size_t knee_count(const project::Shaping& s) {
    return s.model == project::ShapingModel::Galileo ? 3 : 4;
}

// 20 Hz, the knees the model uses, 20 kHz.
float edge(const project::Shaping& s, std::size_t i) {
    if (i == 0) return 20.0f;
    // Index 0 is the lower limit, 1 to the knee count are the knees, and anything above is the
    // upper limit. With three knees, section 3 runs from edge 3 (hz[2]) to edge 4 (20 kHz).
    if (i > knee_count(s)) return 20000.0f;
    return s.hz[i - 1];
}

}  // namespace

plot::PlotHandle shaping_gain_handle(const project::Shaping& s, std::size_t i) {
    // The anchor is the middle on a logarithmic axis: edges of 20 and 500 Hz give sqrt(10000) =
    // 100 Hz.
    const float lo = edge(s, i);
    const float hi = edge(s, i + 1);
    return plot::PlotHandle{
        .label = {},
        .title = "Gain " + std::to_string(i + 1) + ": " + num::fixed_signed(s.gain_db[i], 1) +
                 " dB; drag up or down",
        .class_ = s.on ? "shaping" : "shaping off",
        .kind = plot::HandleKind::LineH,
        .span_lo_hz = lo,
        .span_hi_hz = hi,
        .freq_hz = std::sqrt(lo * hi),
        .level_db = s.gain_db[i],
    };
}

std::vector<plot::PlotHandle> plot_handle_list(RightTab tab, bool shaping_open,
                                               const project::Source& strip) {
    std::vector<plot::PlotHandle> out;
    if (tab != RightTab::EQ) return out;
    if (!shaping_open) {
        for (std::size_t j = 0; j < strip.bands.size(); ++j) {
            const project::Band& b = strip.bands[j];
            out.push_back({
                .label = std::to_string(j + 1),
                .title = "Band " + std::to_string(j + 1) + ": " + num::fixed(b.hz, 0) + " Hz " +
                         num::fixed_signed(b.gain_db, 1) + " dB Q " + num::fixed(b.q, 1) +
                         "; drag to move, wheel for Q",
                .class_ = b.on && strip.peq ? "" : "off",
                .kind = plot::HandleKind::Dot,
                .freq_hz = b.hz,
                .level_db = b.gain_db,
            });
        }
        return out;
    }
    const project::Shaping& s = strip.shaping;
    const std::size_t k = knee_count(s);
    // One more turn than the knee loop below, since there is one more section than knees.
    for (std::size_t i = 0; i <= k; ++i)
        out.push_back(shaping_gain_handle(s, i));
    // A knee's handle sits halfway between the gains on its two sides: 6 dB and -2 dB put it at 2
    // dB.
    for (std::size_t i = 0; i < k; ++i)
        out.push_back({
            .label = {},
            .title = "Knee " + std::to_string(i + 1) + ": " + num::fixed(s.hz[i], 0) +
                     " Hz; drag left or right",
            .class_ = s.on ? "xover" : "xover off",
            .kind = plot::HandleKind::LineV,
            .freq_hz = s.hz[i],
            .level_db = (s.gain_db[i] + s.gain_db[i + 1]) * 0.5f,
        });
    return out;
}

std::string spectrum_unit(float spl_offset_db) {
    return spl_offset_db == 0.0f ? "dBFS" : "dB SPL";
}

float reference_level(float spl_offset_db) {
    // An offset of 94 gives 100, and 120 stays 120.
    return spl_offset_db == 0.0f ? 0.0f : std::ceil(spl_offset_db / 10.0f) * 10.0f;
}

float low_limit_hz(const project::Snapshot& snapshot, std::uint32_t engine_rate, float cycles) {
    // Written as a negation so that NaN also returns 0.
    if (!(cycles > 0.0f)) return 0.0f;
    const float r =
        static_cast<float>(snapshot.sample_rate != 0 ? snapshot.sample_rate : engine_rate);
    std::uint64_t n = snapshot.frame;
    if (n == 0) {
        // Without a frame length one is assumed that grows with the rate in powers of two: 48000
        // gives 32768, while 88200 rounds to 2 and gives 65536. The floor of 1 covers low rates
        // and a rate of 0.
        const auto ratio = static_cast<std::uint64_t>(std::max(std::round(r / 48000.0f), 1.0f));
        n = 32768 * std::bit_ceil(ratio);
    }
    const auto half = static_cast<float>(n / 2);
    // At 48000 Hz with N = 32768 and 8 cycles this is 48000 × 8 ÷ 16384, about 23.4 Hz.
    return half > 0.0f ? r * std::min(cycles, 32.0f) / half : 0.0f;
}

bool dim_flag(const project::Snapshot& s, std::optional<std::size_t> trace_mark,
              bool predicted_shown) {
    if (s.accumulating) return true;
    if (s.running) return false;
    return trace_mark.has_value() || predicted_shown;
}

std::string duration_text(std::uint32_t secs) {
    if (secs < 60) return std::to_string(secs) + " s";
    return std::to_string(secs / 60) + " min";
}

std::pair<std::string, std::string> leq_labels(const proto::MeterSnapshot& m,
                                               std::uint32_t short_secs, std::uint32_t long_secs) {
    std::string first = "LAeq " + duration_text(short_secs);
    // The average is still filling. With a long time of 600 s and 90 s measured the label reads
    // "LAeq 10 min · 1 min so far"; the floor of 1 avoids "0 s so far".
    if (m.running && m.leq_secs < long_secs)
        return {std::move(first), "LAeq " + duration_text(long_secs) + " · " +
                                      duration_text(std::max(m.leq_secs, 1u)) + " so far"};
    return {std::move(first), "LAeq " + duration_text(long_secs)};
}

}  // namespace kv::ui::window
