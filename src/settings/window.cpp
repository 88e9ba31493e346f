#include "settings/window.hpp"

#include <algorithm>
#include <cmath>

#include "log/log.hpp"
#include "settings/file.hpp"
#include "settings/text_form.hpp"
#include "util/files.hpp"

namespace kv::settings {

namespace fs = std::filesystem;

void Settings::clamp_ranges() {
    float bottom = spl_range_bottom_db;
    bottom = std::isnan(bottom) ? 0.0f : std::clamp(bottom, -200.0f, 190.0f);
    float top = spl_range_top_db;
    if (std::isnan(top)) top = 0.0f;
    top = std::min(std::max(top, bottom + 10.0f), 200.0f);
    spl_range_bottom_db = bottom;
    spl_range_top_db = top;
    for (float* width : {&left_width, &right_width}) {
        *width = std::isfinite(*width) ? std::clamp(*width, 0.0f, 10000.0f) : 0.0f;
    }
}

Settings Settings::read(const fs::path& path) {
    return file::load(path, "settings", Settings{});
}

Settings Settings::load() {
    Settings settings;
    if (auto dir = config_dir("karvelt")) {
        settings = read(*dir / "settings.ron");
    } else {
        log::log_target(kSettingsLogTarget).warn("no config dir, using default settings");
    }
    settings.clamp_ranges();
    return settings;
}

void Settings::save_to(const fs::path& path, const Settings& settings) {
    file::save(path, settings);
}

void Settings::save(const Settings& settings) {
    if (auto dir = config_dir("karvelt")) save_to(*dir / "settings.ron", settings);
}

}  // namespace kv::settings
