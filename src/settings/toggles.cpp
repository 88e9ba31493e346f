#include "settings/toggles.hpp"

#include <algorithm>
#include <cmath>

#include "util/numeric.hpp"

namespace kv::settings::edit {

void toggle(Settings& s, bool Settings::*field) {
    s.*field = !(s.*field);
}

void set_ui_size(Settings& s, UiSize size) {
    if (s.ui_size == size) return;
    s.ui_size = size;
    s.left_width = 0.0f;
    s.right_width = 0.0f;
}

void set_wing_parts(Settings& s, const project::Parts& parts) {
    s.wing_parts = parts;
}

namespace {
constexpr std::pair<Weighting, std::string_view> kWeightingLabels[] = {
    {Weighting::Z, "Z (flat)"},
    {Weighting::A, "A (ear, noise limits)"},
    {Weighting::C, "C (near flat, peaks)"},
};
}  // namespace

std::optional<Weighting> weighting_from_label(std::string_view label) {
    for (const auto& [w, text] : kWeightingLabels) {
        if (text == label) return w;
    }
    return std::nullopt;
}

std::string_view weighting_label(Weighting w) {
    for (const auto& [value, text] : kWeightingLabels) {
        if (value == w) return text;
    }
    return {};
}

std::uint8_t smoothing_from_text(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return 0;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return 0;
    }
    return static_cast<std::uint8_t>(value);
}

float spl_range_top_from_entry(const Settings& s, double entered, float offset_db) {
    float x = static_cast<float>(entered) - offset_db;
    if (std::isnan(x)) x = 0.0f;
    return num::min(num::max(x, s.spl_range_bottom_db + 10.0f), 200.0f);
}

float spl_range_bottom_from_entry(const Settings& s, double entered, float offset_db) {
    float x = static_cast<float>(entered) - offset_db;
    x = std::isnan(x) ? 0.0f : num::max(x, -200.0f);
    return num::min(x, s.spl_range_top_db - 10.0f);
}

}  // namespace kv::settings::edit
