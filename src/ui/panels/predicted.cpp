/*
 * Switches the predicted trace on or off by peeking at the window's signals and writing those that
 * must change with it.
 */
#include "ui/panels/predicted.hpp"

#include <algorithm>
#include <string>

#include "ui/panels/strip_access.hpp"

namespace kv::ui::panels {

void set_predicted_shown(const state::WindowState& s, bool on) {
    if (!on) {
        s.predicted_shown.set_if_changed(false);
        return;
    }
    // Stands after the Off branch, so hiding still works during a run.
    if (s.snapshot.peek().running) return;
    s.predicted_shown.set_if_changed(true);
    s.trace_mark.set_if_changed(std::nullopt);
    const std::string& position = s.link.position.peek();
    const bool eq = s.right_tab.peek() == state::RightTab::EQ;
    const std::string source =
        eq ? selected_source_name(strip_context(s.link, s.selected_source, s.eq_mark))
           : std::string();
    // On the EQ tab a used trace of another source does not count, even at this position.
    const auto& traces = s.link.traces.peek();
    const bool any = std::any_of(traces.begin(), traces.end(), [&](const project::Trace& t) {
        return t.used && t.position == position && (!eq || t.source == source);
    });
    if (!any && !s.shown_snapshot.peek()) s.status_message.set(std::string(kPredictedEmpty));
}

}  // namespace kv::ui::panels
