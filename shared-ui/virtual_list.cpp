/*
 * Works out which rows of a long list to build and wraps them in spacers. `keep_list_view` stores
 * what each scroll event reports, `rows_in_view` turns that into a range, and `spaced_rows` pads
 * the built rows to the height of the whole list.
 */
#include "shared-ui/virtual_list.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "util/number_text.hpp"

namespace kv::shared_ui {

namespace {

dravik::Node spacer(std::size_t rows, double row_px) {
    if (rows == 0) return dravik::placeholder();
    return dravik::el("div").attr(
        "style", "height: " + num::fixed(static_cast<double>(rows) * row_px, 0) + "px");
}

}  // namespace

// With a pitch of 20, a top of 1000, a height of 400 and 500 rows, rows 50 to 70 show; steps of 8
// widen this to 48 to 72 and the margin to [36, 84). A pitch that is zero, negative or NaN yields
// the whole list.
RowRange rows_in_view(const ListView& view, double row_px, std::size_t count) {
    if (count == 0 || !(row_px > 0.0)) return {0, count};
    const double height = view.height > 0.0 ? view.height : kAssumedViewPx;
    // A negative top must not reach the cast to an unsigned type.
    const double top = std::max(0.0, view.top);
    const auto first_shown = static_cast<std::size_t>(std::floor(top / row_px));
    const auto last_shown = static_cast<std::size_t>(std::ceil((top + height) / row_px));
    // Whole steps, so that the range stays put while the view moves within one.
    const std::size_t first_step = first_shown / kRowStep * kRowStep;
    const std::size_t last_step = (last_shown + kRowStep - 1) / kRowStep * kRowStep;
    RowRange r;
    r.first = first_step > kRowMargin ? first_step - kRowMargin : 0;
    r.last = std::min(count, last_step + kRowMargin);
    // A view scrolled past the end of a shortened list gives an empty range at `count`, not a
    // reversed one.
    r.first = std::min(r.first, r.last);
    return r;
}

// For a view of top 100 and height 200 with a pitch of 20, row 3 gives 60, row 15 gives 320 - 200
// = 120, and row 14, ending exactly at 300, leaves the top at 100.
double top_revealing(const ListView& view, double row_px, std::size_t row) {
    const double row_top = static_cast<double>(row) * row_px;
    if (row_top < view.top) return row_top;
    const double height = view.height > 0.0 ? view.height : kAssumedViewPx;
    if (row_top + row_px > view.top + height) return row_top + row_px - height;
    return view.top;
}

dravik::Node spaced_rows(RowRange range, std::size_t count, double row_px,
                         std::vector<dravik::Node> rows) {
    std::vector<dravik::Node> nodes;
    nodes.reserve(rows.size() + 2);
    nodes.push_back(spacer(range.first, row_px));
    for (auto& r : rows)
        nodes.push_back(std::move(r));
    // The `min` keeps the unsigned subtraction from wrapping when the range ends beyond `count`.
    nodes.push_back(spacer(count - std::min(count, range.last), row_px));
    return dravik::fragment(std::move(nodes));
}

dravik::Callback<dravik::Event&> keep_list_view(dravik::Signal<ListView> view) {
    return [view](dravik::Event& e) {
        const auto& d = e.data<dravik::ScrollData>();
        view.set_if_changed(ListView{d.scroll_top, static_cast<double>(d.client_height)});
    };
}

std::string scroll_list_script(std::string_view name, double top) {
    return "const e = document.querySelector('[data-list=\"" + std::string(name) +
           "\"]'); if (e) e.scrollTop = " + num::fixed(top, 0) + ";";
}

}  // namespace kv::shared_ui
