/*
 * Builds the state of the window's root and starts the activities that work on it. use_root first
 * sets up the engine link and the settings, then makes the signals, memos and cells, in an order
 * that lets derived values take the ones before them. It moves them all into one Root and only
 * then installs the effects, tasks and listeners that need the finished state. At the end it
 * provides that state to the components below. The hooks carry no key, so keep their calls
 * unconditional and in the same order on every render.
 */
#include "ui/window/root_state.hpp"

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/thread_pool.hpp>

#include "dravik/runtime.hpp"
#include "ui/link/hook.hpp"
#include "ui/panels/air.hpp"
#include "ui/panels/start_at_login.hpp"
#include "ui/state/settings_store.hpp"
#include "ui/window/build_check.hpp"
#include "ui/window/derived.hpp"
#include "ui/window/effects.hpp"
#include "ui/window/flows.hpp"
#include "ui/window/key_listener.hpp"
#include "ui/window/listeners.hpp"
#include "ui/window/open_request.hpp"
#include "ui/window/plot_loop.hpp"
#include "ui/window/remote_refresh.hpp"
#include "ui/window/update_flow.hpp"

namespace kv::ui::window {

namespace {

using dravik::use_signal_value;

// Provides `value` to everything below the root, on the first render only.
template <class T>
T provide_once(T value) {
    // Must be a reference: the write below has to reach the stored flag, or the value would be
    // provided again on each render.
    bool& provided = dravik::use_hook<bool>([] { return false; });
    if (!provided) {
        dravik::provide_context(value);
        provided = true;
    }
    // On later renders this gives back the argument of that render, while the context keeps the
    // one from the first.
    return value;
}

// The first value counts on the first render only; what later renders pass in is dropped.
template <class T>
state::Cell<T> use_cell(T first) {
    return dravik::use_hook<state::Cell<T>>([&] { return state::Cell<T>(std::move(first)); });
}

// Two workers for the window's blocking work (file reads, probes), for the root's life.
panels::BlockingPool use_blocking_pool() {
    // Held through a shared pointer because an asio thread_pool can be neither copied nor moved.
    // With two workers, a third blocking job waits until one of the first two is done.
    auto& pool = dravik::use_hook<std::shared_ptr<boost::asio::thread_pool>>(
        [] { return std::make_shared<boost::asio::thread_pool>(2); });
    return panels::blocking_pool(*pool);
}

}  // namespace

Root use_root(const AppOptions& options) {
    // The link first: it may hold the first render while it starts the engine.
    auto link = provide_once(link::use_engine_link(options.link));
    // Made early, as the body class, the fold state and the effect that saves it all take the
    // settings.
    auto settings = provide_once(state::use_settings_store());
    auto tooltip = provide_once(dravik::use_store([] { return shared_ui::TooltipState{}; }));
    auto open_dropdown = provide_once(use_signal_value(std::optional<shared_ui::OpenDropdown>()));
    use_page_ready_effect(options.host, link.status);
    // The page the window shows now; a page made anew after a crash lost the body's class.
    auto page_generation = use_signal_value(std::uint32_t{0});
    // This runs on each render, so the signal is written only when the generation differs. It is
    // not moved into the root and stays usable for the new page effect further down.
    page_generation.set_if_changed(dravik::use_page_generation());
    use_body_class_effect(settings, page_generation, options.host);

    auto snapshot = use_signal_value(project::Snapshot{});
    auto predicted_shown = use_signal_value(false);
    auto finding = use_finding(link);
    auto running = use_running(link);
    auto status_message = use_signal_value(std::string());
    auto alignment_preview = use_signal_value(std::optional<state::DelayReport>());
    // Takes the run state together with the status message, the predicted view and the alignment
    // preview, so all four have to exist first.
    use_run_start_effect(running, status_message, predicted_shown, alignment_preview);

    auto meter = use_signal_value(proto::MeterSnapshot{});
    plot::PlotSender plot_page = plot::use_plot_page();

    auto project_title = use_project_title(link);
    auto unsaved = use_unsaved(link);
    use_window_title_effect(unsaved, project_title);
    // Starts from the saved settings, taken once; from then on the signal leads and the effect
    // after it carries changes back to the settings.
    auto folded = dravik::use_signal([&] { return settings.peek().folded; });
    use_folded_save_effect(folded, settings);
    // The closure copies the three signal handles and reads their values inside, so the rows come
    // from the current traces, position and folds and not from those of the first render.
    auto position_rows = dravik::use_memo([traces = link.traces, position = link.position, folded] {
        return state::position_rows(traces.read(), position.read(), folded.read());
    });

    auto left_tab = use_signal_value(state::LeftTab::Positions);
    auto right_tab = use_signal_value(state::RightTab::Config);
    auto sidebar_menu_at = use_signal_value(std::optional<shared_ui::MenuPoint>());
    auto plot_menu_at = use_signal_value(std::optional<shared_ui::MenuPoint>());
    auto menu_target = use_signal_value(std::optional<state::PromptKind>());
    auto trace_mark = use_signal_value(std::optional<std::size_t>());
    auto marked_trace_id = use_signal_value(std::optional<std::uint32_t>());
    // Shared with the capture flow: discarding a held measurement puts it back to false, so that
    // no wait is left for a trace that will not come.
    auto trace_wait = use_signal_value(false);
    use_marked_trace_id_effect(trace_mark, link.traces, marked_trace_id);
    // The type is written out because a bare 0 would make a cell of int.
    auto trace_count_at_wait = use_cell<std::size_t>(0);
    // Comes after the signal for the marked trace's id, which this effect and the one before it
    // both take.
    use_trace_mark_effect(link.traces, trace_wait, trace_count_at_wait, marked_trace_id,
                          trace_mark);

    auto alignment = use_signal_value(std::optional<state::AlignSession>());
    auto fit_result = use_signal_value(state::FitResult{});
    auto fit_busy = use_signal_value(false);
    auto fit_boost_db = use_signal_value(6.0f);
    auto eq_mark = use_signal_value(std::optional<std::size_t>());
    auto trace_list_flag = use_signal_value(true);
    auto trace_list_pick = use_signal_value(std::optional<std::string>());
    auto trace_list_names = use_signal_value(std::vector<std::string>());
    auto fit_moves = use_signal_value(strip::FitMoves{});
    auto shaping_open = use_signal_value(false);
    // Begins with the first source the project has at that moment: A for a list of A and B, and an
    // empty name for an empty list.
    auto selected_source = dravik::use_signal([&] {
        const auto& sources = link.sources.peek();
        return sources.empty() ? std::string() : sources.front();
    });
    auto locked_level = use_signal_value(std::optional<state::LockedLevel>());
    auto plot_mark = use_signal_value(std::optional<std::size_t>());
    use_plot_mark_effect(link.traces, plot_mark);
    auto level_now = use_signal_value(0.0f);
    // Needs a strip context before the named one below exists, so it gets one of its own from the
    // same three parts.
    auto seat_average = use_seat_average(panels::strip_context(link, selected_source, eq_mark),
                                         right_tab, alignment);
    // A chain in order: the seat average goes into the overlays, and the overlays go into the
    // drawn points.
    auto plot_overlays = use_plot_overlays(link, seat_average);
    use_drawn_points(link.traces, plot_overlays);

    // Blocking work (file reads, comb fits) leaves the interface thread for these workers.
    const panels::BlockingPool pool = use_blocking_pool();
    // This and the air compensation take the pool, so they cannot move above the line that makes
    // it.
    auto trace_deviations = use_trace_deviations(link.traces, pool);
    panels::use_air_compensation(link, pool);
    // Made while link is still whole, since link is moved into the root below. The alignment guard
    // and the components under the root use this same value.
    const panels::StripContext strips = panels::strip_context(link, selected_source, eq_mark);
    // Draws on the prediction switch, the alignment, its preview, the trace mark and the open
    // right tab, and so has to follow all of them.
    auto shown_snapshot = use_shown_snapshot(strips, predicted_shown, alignment_preview, alignment,
                                             trace_mark, right_tab);
    auto prompt = use_signal_value(std::optional<state::PromptKind>());
    // Two signals that belong together: the question shown, and the sender through which its
    // answer goes to the flow that waits for it.
    state::DialogState dialog{
        use_signal_value(std::optional<state::DialogKind>()),
        dravik::use_signal(
            [] { return std::optional<dravik::OneshotSender<state::DialogAnswer>>(); }),
    };
    auto pending_mirror = use_cell(false);
    auto open_request = use_signal_value(std::optional<std::string>());
    auto unsaved_question_open = use_signal_value(false);
    auto remote_addresses = use_signal_value(std::vector<std::string>());
    auto remote_choice = use_signal_value(std::string());
    // Another chain: the addresses and the user's choice give one address, and that address gives
    // the QR code.
    auto remote_address = use_remote_address(remote_addresses, remote_choice);
    auto remote_qr = use_remote_qr(remote_address);
    auto start_at_login = use_signal_value(std::uint8_t{3});
    // A cell that starts out empty; the engine build check at the end of the setup gets it through
    // the state.
    auto told_engine_build = use_cell(std::optional<std::string>());
    auto pane_drag = use_signal_value(state::PaneDrag{});
    auto resizing = use_signal_value(false);
    auto hovered_arrival = use_signal_value(std::optional<std::size_t>());

    // The designated initializers have to follow the order in which WindowState declares its
    // fields. Each local named in a std::move is spent after this statement, so the code below
    // goes through root and uses only the locals that were not moved: strips, pool and
    // page_generation.
    Root root{
        state::WindowState{
            .link = std::move(link),
            .settings = std::move(settings),
            .tooltip = std::move(tooltip),
            .open_dropdown = std::move(open_dropdown),
            .snapshot = std::move(snapshot),
            .predicted_shown = std::move(predicted_shown),
            .finding = std::move(finding),
            .running = std::move(running),
            .status_message = std::move(status_message),
            .alignment_preview = std::move(alignment_preview),
            .meter = std::move(meter),
            .project_title = std::move(project_title),
            .unsaved = std::move(unsaved),
            .folded = std::move(folded),
            .position_rows = std::move(position_rows),
            .left_tab = std::move(left_tab),
            .right_tab = std::move(right_tab),
            .sidebar_menu_at = std::move(sidebar_menu_at),
            .plot_menu_at = std::move(plot_menu_at),
            .menu_target = std::move(menu_target),
            .trace_mark = std::move(trace_mark),
            .marked_trace_id = std::move(marked_trace_id),
            .trace_wait = std::move(trace_wait),
            .trace_count_at_wait = std::move(trace_count_at_wait),
            .alignment = std::move(alignment),
            .fit_result = std::move(fit_result),
            .fit_busy = std::move(fit_busy),
            .fit_boost_db = std::move(fit_boost_db),
            .eq_mark = std::move(eq_mark),
            .trace_list_flag = std::move(trace_list_flag),
            .trace_list_pick = std::move(trace_list_pick),
            .trace_list_names = std::move(trace_list_names),
            .fit_moves = std::move(fit_moves),
            .shaping_open = std::move(shaping_open),
            .selected_source = std::move(selected_source),
            .locked_level = std::move(locked_level),
            .plot_mark = std::move(plot_mark),
            .level_now = std::move(level_now),
            .seat_average = std::move(seat_average),
            .plot_overlays = std::move(plot_overlays),
            .trace_deviations = std::move(trace_deviations),
            .shown_snapshot = std::move(shown_snapshot),
            .prompt = std::move(prompt),
            .dialog = std::move(dialog),
            .pending_mirror = std::move(pending_mirror),
            .open_request = std::move(open_request),
            .unsaved_question_open = std::move(unsaved_question_open),
            .remote_addresses = std::move(remote_addresses),
            .remote_choice = std::move(remote_choice),
            .remote_address = std::move(remote_address),
            .remote_qr = std::move(remote_qr),
            .start_at_login = std::move(start_at_login),
            .told_engine_build = std::move(told_engine_build),
            .pane_drag = std::move(pane_drag),
            .resizing = std::move(resizing),
            .hovered_arrival = std::move(hovered_arrival),
        },
        std::move(plot_page),
        PageInput{use_cell(std::function<void(const PageMessage&)>()),
                  use_cell(std::function<void(const PageMessage&)>())},
        NativeHandlers{use_cell(std::function<void(const std::string&)>()),
                       use_cell(std::function<bool()>())},
    };
    // A reference into root, not a copy; it serves the calls below and is not kept beyond this
    // function.
    const state::WindowState& s = root.state;
    // The rest of the window's activities, in their order; the state they touch is all made.
    use_alignment_guard_effect(s.right_tab, s.running, strips, s.alignment, s.alignment_preview,
                               s.status_message);
    // Works on the prompt signal that the name prompts use as well, so it can only be installed
    // once that signal is in the state.
    use_pending_capture_effect(s.link.run, s.pending_mirror, s.prompt);
    use_engine_notice_effect(s.link.notice, s.trace_wait, s.dialog);
    use_new_page_effect(page_generation, s.pane_drag, s.resizing, s.hovered_arrival);
    use_tooltip_close_effect(s);
    // The choice between the given client and the default one is made on the first render and then
    // kept; a later change in options.update has no effect. The update check and the flows share
    // this one client.
    const UpdateClient& update = dravik::use_hook<UpdateClient>(
        [&] { return options.update ? *options.update : update_client(); });
    use_update_check_effect(s.dialog, pool, update);
    use_project_reset_effect(s);
    use_source_choice_effect(s);
    // Comes before the effect that acts on the request: the command line arguments may fill
    // open_request, and the returned reference is what the opened files go through below.
    auto& opened_files = use_open_request(options.args, s.open_request);
    use_open_request_effect(s, pool);
    use_open_project_files(opened_files, s, pool);
    // The handlers are cells inside root.native, so root has to exist before they are installed.
    use_close_request_handler(options.host, root.native);
    // An empty probe in the options is allowed; the hook then puts the default one in its place.
    use_remote_status_refresh(s.remote_addresses, pool, options.remote_probe);
    dravik::use_task([&] { return panels::refresh_start_at_login(s.start_at_login, pool); });
    use_check_engine_build(s.link.status, s.told_engine_build, s.dialog);
    use_menu_events(options.host, root.native);
    // Bundles the state, the host, the pool and the update client for the handlers, and therefore
    // comes after all of them.
    const Flows& flows = use_flows(root, options.host, pool, update);
    use_plot_update_loop(s, root.plot_page);
    use_key_listener(root.input);
    // Needs the flows, which is why the keys are routed only here, after the listener that
    // delivers them to root.input is in place.
    route_keys(root.input.keys, flows);
    use_pane_resize_listener(root.input);
    // Provided last, once the state is complete. The link, the settings, the tooltip and the open
    // dropdown were already provided at the top.
    provide_once(root.state);
    provide_once(strips);
    provide_once(root.input);
    provide_once(root.native);
    provide_once(pool);
    return root;
}

}  // namespace kv::ui::window
