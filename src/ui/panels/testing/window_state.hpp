/*
 * Assembles a complete WindowState for tests without the window's real root. Some pieces are
 * signals a test can set, some are memos that follow the given link or `seats`, and the rest are
 * constants standing where a computed value is expected. The hooks run without any branch, so
 * their order is the same on every render: first `settings` and `folded`, then the fields from top
 * to bottom, since a braced list is evaluated in the order written.
 */
#pragma once
// The window's state for the strip panels' tests and benchmarks, made as the window's root makes
// it but over any engine link: every piece at its first value. Interface thread, inside a render.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dravik/dravik.hpp"
#include "ui/link/engine_link.hpp"
#include "ui/state/window_state.hpp"

namespace kv::ui::panels::test {

// The window's state over `link` as the root makes it, every piece at its first value; the
// seat rows are whatever `seats` holds and the shown snapshot is always none. A hook of the
// root: call it on every render.
inline state::WindowState use_test_window_state(
    const link::EngineLink& link, dravik::Signal<std::optional<state::SeatAverage>> seats) {
    using dravik::use_signal_value;
    // Default-made settings of the window itself. The engine's settings, such as the temperature,
    // are reached through `link` and are not touched by this store.
    auto settings = dravik::use_store([] { return settings::Settings{}; });
    // Makes a memo that reads no signal, so it has nothing to recompute for and keeps the value it
    // captured. It fills fields that have to be memos but that a test does not drive, such as the
    // title "Untitled" or the absent shown snapshot.
    auto constant = [](auto v) { return dravik::use_memo([v] { return v; }); };
    // Made ahead of the list because two fields need the same signal: `folded` itself and the
    // `position_rows` memo that reads it. A second use_signal_value there would give the rows a
    // list of their own, and folding a position would no longer change them.
    auto folded = use_signal_value(std::vector<std::string>());
    // The cell's type follows the argument exactly, which is why the calls below spell it out:
    // `std::size_t{0}` gives a Cell of std::size_t, where a plain 0 would give a Cell of int and
    // not fit the field.
    auto cell = [](auto v) {
        return dravik::use_hook<state::Cell<decltype(v)>>([v] { return state::Cell(v); });
    };
    // The designators have to keep the order in which WindowState declares its fields, so a new
    // field goes in at its declared place. Not every first value is empty or zero: the boost
    // starts at 6.0, the trace list flag at true, the selected source at "Main" and
    // `start_at_login` at 3, and a test that needs something else sets it after the first render.
    // `running`, `unsaved` and `position_rows` are worked out from the link, so a test changes
    // them by setting the link's signals.
    return state::WindowState{
        .link = link,
        .settings = settings,
        .tooltip = dravik::use_store([] { return shared_ui::TooltipState{}; }),
        .open_dropdown = use_signal_value(std::optional<shared_ui::OpenDropdown>()),
        .snapshot = use_signal_value(project::Snapshot{}),
        .predicted_shown = use_signal_value(false),
        .finding = constant(false),
        .running = dravik::use_memo([run = link.run] { return run.read().running; }),
        .status_message = use_signal_value(std::string()),
        .alignment_preview = use_signal_value(std::optional<state::DelayReport>()),
        .meter = use_signal_value(proto::MeterSnapshot{}),
        .project_title = constant(std::string("Untitled")),
        .unsaved = dravik::use_memo([file = link.file] { return file.read().dirty; }),
        .folded = folded,
        .position_rows = dravik::use_memo([traces = link.traces, position = link.position, folded] {
            return state::position_rows(traces.read(), position.read(), folded.read());
        }),
        .left_tab = use_signal_value(state::LeftTab::Positions),
        .right_tab = use_signal_value(state::RightTab::Config),
        .sidebar_menu_at = use_signal_value(std::optional<shared_ui::MenuPoint>()),
        .plot_menu_at = use_signal_value(std::optional<shared_ui::MenuPoint>()),
        .menu_target = use_signal_value(std::optional<state::PromptKind>()),
        .trace_mark = use_signal_value(std::optional<std::size_t>()),
        .marked_trace_id = use_signal_value(std::optional<std::uint32_t>()),
        .trace_wait = use_signal_value(false),
        .trace_count_at_wait = cell(std::size_t{0}),
        .alignment = use_signal_value(std::optional<state::AlignSession>()),
        .fit_result = use_signal_value(state::FitResult{}),
        .fit_busy = use_signal_value(false),
        .fit_boost_db = use_signal_value(6.0f),
        .eq_mark = use_signal_value(std::optional<std::size_t>()),
        .trace_list_flag = use_signal_value(true),
        .trace_list_pick = use_signal_value(std::optional<std::string>()),
        .trace_list_names = use_signal_value(std::vector<std::string>()),
        .fit_moves = use_signal_value(strip::FitMoves{}),
        .shaping_open = use_signal_value(false),
        .selected_source = use_signal_value(std::string("Main")),
        .locked_level = use_signal_value(std::optional<state::LockedLevel>()),
        .plot_mark = use_signal_value(std::optional<std::size_t>()),
        .level_now = use_signal_value(0.0f),
        .seat_average = dravik::use_memo([seats] { return seats.read(); }),
        .plot_overlays = constant(state::PlotOverlays()),
        .trace_deviations = constant(std::vector<std::vector<float>>()),
        .shown_snapshot = constant(std::optional<project::Snapshot>()),
        .prompt = use_signal_value(std::optional<state::PromptKind>()),
        .dialog =
            state::DialogState{
                use_signal_value(std::optional<state::DialogKind>()),
                dravik::use_signal(
                    [] { return std::optional<dravik::OneshotSender<state::DialogAnswer>>(); }),
            },
        .pending_mirror = cell(false),
        .open_request = use_signal_value(std::optional<std::string>()),
        .unsaved_question_open = use_signal_value(false),
        .remote_addresses = use_signal_value(std::vector<std::string>()),
        .remote_choice = use_signal_value(std::string()),
        .remote_address = constant(std::optional<std::string>()),
        .remote_qr = constant(std::optional<std::string>()),
        .start_at_login = use_signal_value(std::uint8_t{3}),
        .told_engine_build = cell(std::optional<std::string>()),
        .pane_drag = use_signal_value(state::PaneDrag{}),
        .resizing = use_signal_value(false),
        .hovered_arrival = use_signal_value(std::optional<std::size_t>()),
        .spl_choice = use_signal_value(state::SplChoice{}),
    };
}

}  // namespace kv::ui::panels::test
