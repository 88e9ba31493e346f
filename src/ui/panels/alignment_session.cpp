#include "ui/panels/alignment_session.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace kv::ui::panels {

void cancel_alignment(const StripContext& ctx,
                      const dravik::Signal<std::optional<state::AlignSession>>& alignment,
                      const dravik::Signal<std::optional<state::DelayReport>>& delay_report,
                      const dravik::Signal<std::string>& status_message) {
    if (!alignment.peek()) return;
    const state::AlignSession session = *alignment.take();
    update_design(ctx.design, ctx.link, [&](std::vector<project::Source>& strips) {
        for (const std::string* name : {&session.reference, &session.source}) {
            auto saved = std::find_if(session.saved.begin(), session.saved.end(),
                                      [&](const project::Source& s) { return s.name == *name; });
            if (saved == session.saved.end()) continue;
            auto held = std::find_if(strips.begin(), strips.end(),
                                     [&](const project::Source& s) { return s.name == *name; });
            if (held == strips.end()) {
                strips.push_back(*saved);
            } else {
                *held = *saved;
            }
        }
    });
    delay_report.set_if_changed(std::nullopt);
    status_message.set_if_changed(std::string());
}

}  // namespace kv::ui::panels
