#pragma once
// What a confirmed name prompt does, what its cancel does, and capture, the transfer view's
// Enter, which opens the Capture prompt. Commands go to the engine only while the link is up and
// are dropped otherwise.
//
// Interface thread only, in handlers and effects.
#include <cstddef>
#include <optional>
#include <string>

#include "dravik/dravik.hpp"
#include "ui/window/flows.hpp"

namespace kv::ui::window {

// Confirms the open prompt with `text` (trimmed). An empty text leaves a prompt that asks for a
// name open, as does a Capture without a source; otherwise the prompt closes first and then its
// kind is carried out.
void submit_name_prompt(const Flows& flows, std::string text);
// Closes the prompt; a Capture's held measurement is discarded.
void cancel_name_prompt(const Flows& flows);
// The prompt's own changes (capture rows, console target).
void set_prompt(const Flows& flows, state::PromptKind kind);

// Enter in the transfer view: while a measurement runs, the engine holds it (Snap) and the
// Capture prompt asks for its source, position and name.
void capture_trace(const Flows& flows);
// The source a capture proposes: the last capture's while the project has it, else the first
// source without a trace at `position`, else the first source; empty without sources.
std::string suggest_capture_source(const std::vector<std::string>& sources,
                                   const std::vector<project::Trace>& traces,
                                   const std::string& position, const std::string& last);

// The root's effect: a Capture prompt that goes away without its submit or cancel (replaced by
// another prompt, closed by a new, opened or imported project) tells the engine to drop the held
// measurement and ends the wait for its trace.
void use_capture_end_effect(const Flows& flows);

// The name prompt over the window while one is open, with its title and first text; an empty
// node otherwise.
dravik::Node prompt_layer(const Flows& flows, std::optional<dravik::Asset> undo_icon);

}  // namespace kv::ui::window
