#pragma once
// The desktop window's own preferences, kept in settings.ron and never sent to the engine. The
// engine's project store reads the same file once, for the two project entries.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project/strip_records.hpp"

namespace kv::settings {

enum class UiSize : std::uint8_t { Tiny, Small, Normal };
enum class Weighting : std::uint8_t { Z, A, C };

struct Settings {
    bool dark_mode = true;
    UiSize ui_size = UiSize::Tiny;
    bool show_ir = true;
    bool show_coh = true;
    bool show_mag = true;
    std::string wing_ip;
    std::string wing_target;
    project::Parts wing_parts{true, true, true, true, true, true, true};
    bool show_phase = true;
    bool show_rta = false;
    bool show_reflect = true;
    Weighting weighting = Weighting::Z;
    std::uint8_t spl_smoothing = 3;
    float spl_range_top_db = -20.0f;
    float spl_range_bottom_db = -100.0f;
    std::uint8_t smoothing = 0;
    bool left_pane = true;
    bool right_pane = true;
    float left_width = 0.0f;
    float right_width = 0.0f;
    std::vector<std::string> recent_projects;  // file paths, carried along unchanged
    std::optional<std::string> last_project;   // a file path, carried along unchanged
    std::vector<std::string> folded;

    bool operator==(const Settings&) const = default;

    // settings.ron of the configuration folder, read and clamped; never fails.
    static Settings load();
    // One settings file with the label "settings", not clamped; never fails.
    static Settings read(const std::filesystem::path& path);
    // Writes settings.ron of the configuration folder; failures are logged.
    static void save(const Settings& settings);
    static void save_to(const std::filesystem::path& path, const Settings& settings);

    // The level range and the pane widths brought into what the window can draw.
    void clamp_ranges();
};

}  // namespace kv::settings
