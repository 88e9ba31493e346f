#pragma once
// The window and the engine are two processes of one executable and may come from different
// builds. The link records a difference in its status; this check tells the user once per
// difference, and offers to restart the engine when the window is the newer build.
// Interface thread only.
#include <optional>
#include <string>

#include "dravik/task.hpp"
#include "ui/link/engine_link.hpp"
#include "ui/state/window_state.hpp"

namespace kv::ui::window {

struct BuildDifference {
    std::string key;      // what the user was told about: the engine's pid, or the link's reason
    std::string message;  // one sentence, plain text
    bool ask = false;     // the window is the newer build: offer the restart
    bool operator==(const BuildDifference&) const = default;
};

// None for an engine of this build and for every status but a connection or a refusal.
std::optional<BuildDifference> build_difference(const link::LinkStatus& status);

// The effect: wakes on the link's status only; a difference equal to the one last told does
// nothing.
void use_check_engine_build(dravik::Signal<link::LinkStatus> status,
                            state::Cell<std::optional<std::string>> told,
                            state::DialogState dialog);

// Waits until no dialog is open; then the notice "Older window" (the window is the older build),
// or the question, whose "Restart Engine" restarts the engine with this build.
dravik::Task<void> older_window_notice(state::DialogState dialog, std::string message, bool ask);

}  // namespace kv::ui::window
