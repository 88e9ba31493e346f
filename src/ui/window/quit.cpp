/*
 * Asks before the window closes and before the engine is stopped or restarted. A close request
 * opens the question and starts quit_window, which waits for the answer on a oneshot receiver and
 * then ends the window or leaves it open. The stop and restart requests go through
 * link::queue_command and not through the send that needs a connection.
 */
#include "ui/window/quit.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "dravik/channels.hpp"
#include "dravik/runtime.hpp"
#include "log/log.hpp"
#include "ui/link/commands.hpp"

namespace kv::ui::window {

namespace {

// With a host the process exits; without one only the log is flushed and control returns to the
// caller.
void end_window(const Flows& flows) {
    if (flows.host) {
        flows.host->exit_process(0);
    } else {
        log::flush_log_guard();
    }
}

}  // namespace

bool on_close_requested(const Flows& flows) {
    if (!link::link_connected.load()) {
        end_window(flows);
        return true;
    }
    const auto& shown = flows.s.dialog.dialog.peek();
    // Only an open Quit question turns a close away here; with another dialog shown, the quit
    // question is still opened.
    if (shown && std::holds_alternative<state::dialog::Quit>(*shown)) return false;
    // The question opens here rather than in its task: the window runs tasks only once the page
    // has caught up, and a close right after the last answer must find that question gone.
    spawn_at_root(quit_window(
        flows, state::open_question(flows.s.dialog,
                                    state::dialog::Quit{flows.s.link.run.peek().running})));
    return false;
}

dravik::Task<void> quit_window(Flows flows, dravik::OneshotReceiver<state::DialogAnswer> asked) {
    const std::optional<state::DialogAnswer> given = co_await asked.recv();
    // A receiver that ends without a value counts as Cancel, so a lost question keeps the window.
    const state::DialogAnswer answer = given.value_or(state::kAnswerCancel);
    if (answer == state::kAnswerCancel) co_return;
    if (answer == state::kAnswerPrimary) {
        // The sender travels with the request and this task keeps the receiver. What it receives
        // is not looked at: stopped or out of time, the window ends.
        auto [reply, stopped] = dravik::oneshot<bool>();
        link::queue_command(link::LinkMessage(link::request::StopEngine{std::move(reply)}));
        const dravik::TimePoint deadline = dravik::now() + kQuitStopBound;
        co_await dravik::recv_until(stopped, deadline);
    }
    end_window(flows);
}

dravik::Task<void> confirm_restart_engine(state::DialogState dialog) {
    state::DialogKind question = state::dialog::RestartEngine{};
    const state::DialogAnswer answer = co_await state::ask_dialog(dialog, std::move(question));
    if (answer == state::kAnswerPrimary)
        link::queue_command(link::LinkMessage(link::request::RestartEngine{}));
}

dravik::Task<void> confirm_stop_engine(state::DialogState dialog) {
    state::DialogKind question = state::dialog::StopEngine{};
    const state::DialogAnswer answer = co_await state::ask_dialog(dialog, std::move(question));
    // Sent without a reply sender, as nothing here waits for the stop.
    if (answer == state::kAnswerPrimary)
        link::queue_command(link::LinkMessage(link::request::StopEngine{}));
}

}  // namespace kv::ui::window
