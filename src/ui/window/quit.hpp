#pragma once
// Closing the window and controlling the engine from it. The window is only a client: closing it
// need not stop the engine, so a close asks first (while an engine is connected). The engine's
// start, stop and restart are the link's requests, acted on also while the link is down.
//
// Interface thread only; the questions are tasks, so the close handler returns at once.
#include <chrono>
#include <string>

#include "dravik/channels.hpp"
#include "dravik/task.hpp"
#include "ui/window/flows.hpp"

namespace kv::ui::window {

// How long "Shut Down Engine" waits for the engine to stop before the window ends anyway.
inline constexpr std::chrono::seconds kQuitStopBound{7};

// The window's close handler (close button, File › Exit): false keeps the window while the quit
// question runs. With no engine connected the window ends at once (status 0); a second close
// while the question is open does nothing.
bool on_close_requested(const Flows& flows);

// The answer to the quit question, `asked`: Cancel (or another dialog in its place) keeps the
// window; "Leave Running" ends it and leaves the engine; "Shut Down Engine" asks the link to stop
// the engine, waits for that at most 7 s and ends it.
dravik::Task<void> quit_window(Flows flows, dravik::OneshotReceiver<state::DialogAnswer> asked);

// Engine › Restart Engine... and Stop Engine...: each after its question.
dravik::Task<void> confirm_restart_engine(state::DialogState dialog);
dravik::Task<void> confirm_stop_engine(state::DialogState dialog);

}  // namespace kv::ui::window
