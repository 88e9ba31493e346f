#pragma once
// Long lists that build only the rows in view. Every row of such a list has the same pitch (its
// height and the space below it, in CSS pixels); spacers above and below stand for the rows not
// built, so the scroll bar and the scroll position are those of the whole list. The list keeps
// what the page last told of its scroll in a `ListView`, and builds the rows of `rows_in_view`,
// which moves in steps of several rows so that a small scroll builds nothing new.
//
// Interface thread only.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/dravik.hpp"

namespace kv::shared_ui {

// Where the page has scrolled a list: its scroll top and the height it shows (CSS pixels; 0
// until the page has told).
struct ListView {
    double top = 0.0;
    double height = 0.0;
    bool operator==(const ListView&) const = default;
};

// Rows [first, last) of a list.
struct RowRange {
    std::size_t first = 0;
    std::size_t last = 0;
    bool operator==(const RowRange&) const = default;
};

// The height a list is taken to show before the page has told: a 4K screen's, in full.
inline constexpr double kAssumedViewPx = 2400.0;
// Rows built beyond each edge of the view, and the step in which the built rows move.
inline constexpr std::size_t kRowMargin = 12;
inline constexpr std::size_t kRowStep = 8;

// The rows to build of a list of `count` rows of pitch `row_px` scrolled as `view` says.
RowRange rows_in_view(const ListView& view, double row_px, std::size_t count);

// The scroll top that shows row `row` whole, moving as little as it can: `view.top` when it shows
// already.
double top_revealing(const ListView& view, double row_px, std::size_t row);

// The rows of `range` (built by the caller, in order) between the spacers that stand for the
// rest of the `count` rows. Spacers have no class: only their height.
dravik::Node spaced_rows(RowRange range, std::size_t count, double row_px,
                         std::vector<dravik::Node> rows);

// The scroll handler of a list element: keeps `view` as the page scrolls it.
dravik::Callback<dravik::Event&> keep_list_view(dravik::Signal<ListView> view);

// A script that scrolls the element marked data-list="`name`" to `top`.
std::string scroll_list_script(std::string_view name, double top);

}  // namespace kv::shared_ui
