#pragma once
// The alignment session's end: cancelling puts the strips of both sources back as they were when
// the session opened. Interface thread only.
#include <optional>
#include <string>

#include "dravik/reactive.hpp"
#include "ui/panels/strip_access.hpp"
#include "ui/state/alignment.hpp"

namespace kv::ui::panels {

// Takes the session out (nothing more when none is open); for the reference and then the aligned
// source, the strip is replaced whole by its saved copy (a name without one is left as it is);
// the delay report goes and the status line is emptied.
void cancel_alignment(const StripContext& ctx,
                      const dravik::Signal<std::optional<state::AlignSession>>& alignment,
                      const dravik::Signal<std::optional<state::DelayReport>>& delay_report,
                      const dravik::Signal<std::string>& status_message);

}  // namespace kv::ui::panels
