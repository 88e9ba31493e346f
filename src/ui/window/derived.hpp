#pragma once
// The root's derived values: memos over the engine link and the window's own signals, so that
// the tree, the effects and the plot loop read one finished value. Each `use_…` makes its memo on
// the root's first render and returns the same handle later; the pure functions beside them are
// what the memos compute. Interface thread for the hooks; the pure functions are any thread's.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dravik/reactive.hpp"
#include "project/snapshot.hpp"
#include "project/strip_records.hpp"
#include "project/trace.hpp"
#include "ui/link/engine_link.hpp"
#include "ui/state/window_state.hpp"

namespace kv::ui::window {

dravik::Memo<bool> use_finding(const link::EngineLink& link);
dravik::Memo<bool> use_running(const link::EngineLink& link);
// The open project's name; "Untitled" while it has none.
dravik::Memo<std::string> use_project_title(const link::EngineLink& link);
dravik::Memo<bool> use_unsaved(const link::EngineLink& link);

std::string project_title_of(const project::ProjectFile& file);

}  // namespace kv::ui::window
