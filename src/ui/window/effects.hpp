#pragma once
// The root's effects, one function each, called by the root in its creation order. Each makes
// its effect on the first render (a hook: later renders get the same effect back) over copies of
// the handles it reads and writes. An effect reads (subscribes) what wakes it and only peeks what
// it writes; every write compares first.
//
// Interface thread only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/panels/blocking.hpp"
#include "ui/panels/strip_access.hpp"
#include "ui/state/window_state.hpp"
#include "ui/window/host.hpp"

namespace kv::ui::window {

// Starts the reveal of the window once the page is styled; runs once. Once shown with the link
// connected, logs how long after the start the engine's state was first painted.
void use_page_ready_effect(std::shared_ptr<WindowHost> host,
                           dravik::Signal<link::LinkStatus> link_status);
// The page body's class: theme and interface size, and again on a page made anew after a crash
// (`page_generation`, which the root keeps equal to the host's). The host's view takes the theme's
// ground colour too.
void use_body_class_effect(const state::SettingsStore& settings,
                           dravik::Signal<std::uint32_t> page_generation,
                           std::shared_ptr<WindowHost> host = nullptr);
// The page's ground in each theme, as the window's sheet paints it (0xRRGGBB).
inline constexpr std::uint32_t kDarkGround = 0x0b0c0e;
inline constexpr std::uint32_t kLightGround = 0xf4f5f7;
std::string body_class_script(bool dark_mode, settings::UiSize size);
// A page made anew after a crash has none of the old page's pointer state: a splitter drag under
// way ends without a change (else it would take over the next press), and nothing is resized or
// hovered.
void use_new_page_effect(dravik::Signal<std::uint32_t> page_generation,
                         dravik::Signal<state::PaneDrag> pane_drag, dravik::Signal<bool> resizing,
                         dravik::Signal<std::optional<std::size_t>> hovered_arrival);
// The tooltip closes when a dialog, a prompt, a menu, a list or the find-delay alert opens: the
// element it points at is covered, and no pointer leaves it to close it.
void use_tooltip_close_effect(const state::WindowState& s);
// A measurement that starts or stops empties the status line; a start also hides Predicted,
// drops the alignment preview (the alignment guard closes an open alignment).
void use_run_start_effect(dravik::Memo<bool> running, dravik::Signal<std::string> status_message,
                          dravik::Signal<bool> predicted_shown,
                          dravik::Signal<std::optional<state::DelayReport>> alignment_preview);
// The native window's title: "Karvelt - {project}{*}".
void use_window_title_effect(dravik::Memo<bool> unsaved, dravik::Memo<std::string> project_title);
std::string window_title(const std::string& project_title, bool unsaved);
// The folded positions into settings.ron when they changed.
void use_folded_save_effect(dravik::Signal<std::vector<std::string>> folded,
                            state::SettingsStore settings);
// The marked trace is kept by its id, so that it follows the same trace through deletes, hides
// and new captures: the id follows a new mark, the mark follows the id through a changed list
// (or to the newest trace once a capture's trace has come).
using Traces = dravik::Signal<std::vector<project::Trace>>;
void use_marked_trace_id_effect(dravik::Signal<std::optional<std::size_t>> trace_mark,
                                Traces traces,
                                dravik::Signal<std::optional<std::uint32_t>> marked_trace_id);
void use_trace_mark_effect(Traces traces, dravik::Signal<bool> trace_wait,
                           state::Cell<std::size_t> trace_count_at_wait,
                           dravik::Signal<std::optional<std::uint32_t>> marked_trace_id,
                           dravik::Signal<std::optional<std::size_t>> trace_mark);
// The trace marked on the plot follows its trace in the same way: through deletes it keeps the
// trace, and it drops once the trace is gone or hidden.
void use_plot_mark_effect(Traces traces, dravik::Signal<std::optional<std::size_t>> plot_mark);
// A capture starts waiting for its trace: the count it waits past and the flag together.
void begin_trace_wait(const state::WindowState& s);

// An open alignment closes (its strips put back) when the right pane leaves the Align tab and
// when a measurement starts.
void use_alignment_guard_effect(dravik::Signal<state::RightTab> right_tab,
                                dravik::Memo<bool> running, panels::StripContext strips,
                                dravik::Signal<std::optional<state::AlignSession>> alignment,
                                dravik::Signal<std::optional<state::DelayReport>> preview,
                                dravik::Signal<std::string> status_message);
// Mirrors the run's pending capture; when it ends, an open Capture prompt closes.
void use_pending_capture_effect(dravik::Signal<proto::Run> run, state::Cell<bool> mirror,
                                dravik::Signal<std::optional<state::PromptKind>> prompt);
// Every engine notice (also the same text again) ends a capture's wait and shows the notice.
void use_engine_notice_effect(dravik::Signal<link::EngineNotice> notice,
                              dravik::Signal<bool> trace_wait, state::DialogState dialog);
// What a new, opened or imported project clears: the alignment (dropped, strips as they are),
// its preview, the status line, the trace mark, the fit result, the name prompt and the choices
// made for the selected source (forget_source_choices).
void reset_project_view(const state::WindowState& s);
// The view is reset whenever the engine reports a loaded project.
void use_project_reset_effect(const state::WindowState& s);
// What belongs to the selected source alone: the zone chosen in the Fit card, the seat picked in
// its list and the other sources summed into Predicted. A zone index or seat of one source means
// another place in the next.
void forget_source_choices(const state::WindowState& s);
// Forgets them whenever the source they act on changes: another one selected, or the selected
// one deleted (the first listed takes its place).
void use_source_choice_effect(const state::WindowState& s);
// Once the engine is connected, the file the window was asked to open is imported, once.
void use_open_request_effect(const state::WindowState& s, panels::BlockingPool pool);

}  // namespace kv::ui::window
