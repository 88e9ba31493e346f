#pragma once
// The engine-link hook: the first hook of the window's root component. Its first render makes
// sure an engine answers (starting one when none does), creates the window's mirror of the engine
// and the process's command queue, and starts the link task; later renders return the same
// EngineLink.
//
// Interface thread only. The first render may block it: a probe, and up to about five seconds
// while an engine it started comes up.
#include "ui/link/engine_link.hpp"
#include "ui/link/link_task.hpp"

namespace kv::ui::link {

// Call on every render of the root component, first and unconditionally. `config` counts on the
// first render only.
EngineLink use_engine_link(const LinkConfig& config = {});

}  // namespace kv::ui::link
