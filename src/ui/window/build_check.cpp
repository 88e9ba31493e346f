#include "ui/window/build_check.hpp"

#include <utility>

#include "dravik/runtime.hpp"
#include "ui/link/commands.hpp"

namespace kv::ui::window {

std::optional<BuildDifference> build_difference(const link::LinkStatus& status) {
    if (const auto* c = std::get_if<link::status::Connected>(&status)) {
        if (!c->another_build) return std::nullopt;
        return BuildDifference{std::to_string(c->pid),
                               "The engine still runs an older build of Karvelt.",
                               !c->engine_newer};
    }
    if (const auto* i = std::get_if<link::status::Incompatible>(&status)) {
        return BuildDifference{i->reason,
                               "The engine is another build (" + i->reason +
                                   "); another Karvelt may be open: quit it.",
                               !i->engine_newer};
    }
    return std::nullopt;
}

void use_check_engine_build(dravik::Signal<link::LinkStatus> status,
                            state::Cell<std::optional<std::string>> told,
                            state::DialogState dialog) {
    dravik::use_effect([=] {
        const auto difference = build_difference(status.read());
        if (!difference || told.get() == difference->key) return;
        told.set(difference->key);
        dravik::spawn(older_window_notice(dialog, difference->message, difference->ask));
    });
}

dravik::Task<void> older_window_notice(state::DialogState dialog, std::string message, bool ask) {
    co_await state::wait_until_no_dialog(dialog);
    if (!ask) {
        state::show_notice(dialog, "Older window",
                           "This window is an older build than the engine. Quit Karvelt and open "
                           "it again.");
        co_return;
    }
    // Operands of co_await are kept plain: GCC 12 destroys some temporaries there twice.
    state::DialogKind question = state::dialog::EngineAnotherBuild{std::move(message)};
    const state::DialogAnswer answer = co_await state::ask_dialog(dialog, std::move(question));
    if (answer == state::kAnswerAlternative) link::queue_command(link::request::RestartEngine{});
}

}  // namespace kv::ui::window
