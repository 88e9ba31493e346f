/*
 * Keeps unsaved changes from being lost when the open project is saved, replaced or closed for
 * another. new_project and open_project both pass through confirm_unsaved, which may itself run
 * save_project, and they go on only when it gives true. The flag unsaved_question_open in the
 * window state is the lock these flows share.
 */
#include "ui/window/project_flows.hpp"

#include <utility>

#include "dravik/runtime.hpp"
#include "proto/command.hpp"
#include "ui/link/commands.hpp"
#include "ui/window/effects.hpp"
#include "ui/window/flows.hpp"

namespace kv::ui::window {

namespace {

bool connected() {
    return link::link_connected.load();
}

void send(proto::Command command) {
    link::send_if_connected(link::LinkMessage(std::move(command)));
}

}  // namespace

dravik::Task<bool> save_project(state::WindowState s) {
    if (!connected()) {
        state::show_notice(s.dialog, "Save", kNotConnected);
        co_return false;
    }
    if (s.link.file.peek().name.empty()) {
        open_save_as_prompt(s);
        co_return false;
    }
    // Taken before Save is sent, so that a notice counted from here on ends the wait.
    const std::uint64_t notices = s.link.notice.peek().counter;
    const dravik::TimePoint asked = dravik::now();
    send(proto::cmd::Save{});
    for (;;) {
        co_await dravik::sleep(kProjectLook);
        // The flag is looked at before the notices: a save that worked counts as one even when
        // some notice came up within the same 20 ms.
        if (!s.link.file.peek().dirty) co_return true;
        // The engine said something (a failed save shows its own notice): stop waiting.
        if (s.link.notice.peek().counter != notices) co_return false;
        if (dravik::now() - asked >= kSaveBound) co_return false;
    }
}

dravik::Task<bool> confirm_unsaved(state::WindowState s) {
    if (!s.link.file.peek().dirty) co_return true;
    if (s.unsaved_question_open.peek()) co_return false;
    // Set before the first await, because a second flow started while this one waits for another
    // dialog must already find it.
    s.unsaved_question_open.set(true);
    co_await state::wait_until_no_dialog(s.dialog);
    // Read after the wait, as the project's name may have changed meanwhile.
    std::string name = s.link.file.peek().name;
    if (name.empty()) name = "Untitled";
    // Operands of co_await stay plain locals: GCC 12 destroys some temporaries there twice.
    state::DialogKind question = state::dialog::UnsavedChanges{std::move(name)};
    const state::DialogAnswer answer = co_await state::ask_dialog(s.dialog, std::move(question));
    // Alternative goes on without saving, Primary only if the save succeeds, and another answer
    // leaves this false. A project without a name therefore ends the flow on Primary: save_project
    // opens the Save As prompt and returns false.
    bool go_on = answer == state::kAnswerAlternative;
    if (answer == state::kAnswerPrimary) {
        dravik::Task<bool> saving = save_project(s);
        go_on = co_await std::move(saving);
    }
    // Released only after the save, so that no second question opens during its wait.
    s.unsaved_question_open.set(false);
    co_return go_on;
}

dravik::Task<void> new_project(state::WindowState s) {
    dravik::Task<bool> asking = confirm_unsaved(s);
    if (!co_await std::move(asking)) co_return;
    // The view is cleared only after the question, since a refusal must leave it as it was.
    reset_project_view(s);
    send(proto::cmd::New{});
}

dravik::Task<void> open_project(state::WindowState s, std::string name) {
    dravik::Task<bool> asking = confirm_unsaved(s);
    if (!co_await std::move(asking)) co_return;
    reset_project_view(s);
    send(proto::cmd::Open{std::move(name)});
}

void new_project_shortcut(const state::WindowState& s) {
    if (!connected()) return state::show_notice(s.dialog, "New Project", kNotConnected);
    spawn_at_root(new_project(s));
}

void open_save_as_prompt(const state::WindowState& s) {
    if (!connected()) return state::show_notice(s.dialog, "Save As", kNotConnected);
    s.prompt.set(state::prompt::SaveAs{});
}

}  // namespace kv::ui::window
