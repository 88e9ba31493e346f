/*
 * Draws the open dialog and carries out its primary action. The layer subscribes to the dialog
 * signal and hands the panel callbacks, which either close the dialog and start follow-up work or
 * pass an answer to the dialog state.
 */
#include "ui/window/dialog_flow.hpp"

#include <type_traits>
#include <utility>

#include "dravik/runtime.hpp"
#include "proto/command.hpp"
#include "ui/link/commands.hpp"
#include "ui/panels/dialog.hpp"
#include "ui/window/update_flow.hpp"

namespace kv::ui::window {

void confirm_dialog(const Flows& flows) {
    const state::DialogState& dialog = flows.s.dialog;
    // A copy, so `offer` below still points at live data after the signal is cleared.
    const std::optional<state::DialogKind> open = dialog.dialog.peek();
    if (!open) return;
    if (std::holds_alternative<state::dialog::Notice>(*open)) {
        dialog.dialog.set(std::nullopt);
    } else if (const auto* offer = std::get_if<state::dialog::UpdateAvailable>(&*open)) {
        update::UpdateInfo info = offer->info;
        dialog.dialog.set(std::nullopt);
        // The offer is closed first because the install gets the same dialog state and may need it
        // for its own messages.
        spawn_at_root(install_update(std::move(info), dialog, flows.pool, flows.update));
    } else if (std::holds_alternative<state::dialog::StartMeasurement>(*open)) {
        dialog.dialog.set(std::nullopt);
        link::send_if_connected(link::LinkMessage(proto::Command(proto::cmd::Start{})));
    } else {
        // Not cleared here: closing is left to answer_dialog, as for the other two buttons.
        state::answer_dialog(dialog, state::kAnswerPrimary);
    }
}

dravik::Node dialog_layer(const Flows& flows) {
    const auto& open = flows.s.dialog.dialog.read();
    if (!open) return dravik::placeholder();
    const state::DialogState dialog = flows.s.dialog;
    return dravik::component(
        panels::message_dialog,
        panels::MessageDialogProps{
            *open,
            [flows] { confirm_dialog(flows); },
            [dialog] { state::answer_dialog(dialog, state::kAnswerAlternative); },
            [dialog] { state::answer_dialog(dialog, state::kAnswerCancel); },
        },
        "message_dialog");
}

}  // namespace kv::ui::window
