#pragma once
// The window's sizes fitted to the monitor it opens on: a first size that leaves the whole window
// (the menu bar with it) inside the work area, and a minimum that a small screen can still hold.
// Pure; any thread.
#include <optional>

#include "desktop-shell/config.hpp"

namespace kv::shell {

struct FittedSize {
    Size inner;                     // the page's first size
    std::optional<Size> min_inner;  // the page's minimum
    bool maximize = false;          // the asked size did not fit: the window fills the work area
};

// `work` is the monitor's work area and `bar_height` what the window adds above the page, both
// in logical pixels. Without a floor the sizes are kept as asked.
FittedSize fit_to_work_area(const WindowAttributes& attributes, Size work, int bar_height);

}  // namespace kv::shell
