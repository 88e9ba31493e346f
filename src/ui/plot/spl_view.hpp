#pragma once
// The level view (`spl_view`): five level cards (Z, A and C levels and two LAeq values, each with
// its maximum), the RTA panel with the spectrum and its peak hold, and the spectrogram canvas.
// The spectrum paths, hover rows and spectrogram rows arrive as page updates; the card values as
// props. Interface thread; `rta_axis_labels` is pure.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "dravik/node.hpp"
#include "proto/spl_log.hpp"
#include "ui/plot/level_history.hpp"
#include "ui/plot/panel.hpp"

namespace kv::ui::plot {

// The spectrogram's picture in pixels; its canvas holds it twice, one above the other.
inline constexpr int kSpectrogramWidth = 960;
inline constexpr int kSpectrogramHeight = 512;

// Levels in dB of `unit`. Compared with ==, field by field: a NaN never equals itself, so it always
// counts as a change (the record holds no callback or signal to keep).
struct SplViewProps {
    std::array<float, 3> levels{};  // Z, A, C
    std::array<float, 2> leq{};     // short, long LAeq
    std::array<float, 5> maxima{};  // Z, A, C, short LAeq, long LAeq
    std::array<std::string, 2> leq_labels{};
    std::string unit{};
    float top_db = 0.0f;     // top edge of the RTA panel
    float bottom_db = 0.0f;  // bottom edge
    // Where the SPL log's rolling level stands against the limit: the cards take its colour.
    proto::LimitState limit_state = proto::LimitState::Below;
    // The evening's history beside the spectrum and the spectrogram, while the log is followed.
    std::optional<LevelHistoryProps> history{};
    bool operator==(const SplViewProps&) const = default;
};

dravik::Node spl_view(const SplViewProps& props);

// The RTA panel's level labels: from `top_db` down in steps of 10 dB (20 dB for a span over
// 60 dB) to the bottom edge, at most 64; none when the top lies below the bottom or either is NaN.
std::vector<AxisLabel> rta_axis_labels(float top_db, float bottom_db);

}  // namespace kv::ui::plot
