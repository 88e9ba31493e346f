/*
 * Turns a posted key press into at most one action and carries it out. route_keys installs a
 * handler that takes a KeyScene from the window's signals at the moment of the press; route_key
 * maps key and scene to a KeyAction without touching state, and run_key_action performs it through
 * the flows. The order of the tests in route_key is the priority of the overlays, so moving one
 * changes which open thing gets Enter and Escape. Engine commands leave through send, while
 * settings and signals are written directly.
 */
#include "ui/window/key_listener.hpp"

#include "dravik/runtime.hpp"
#include "proto/command.hpp"
#include "settings/toggles.hpp"
#include "shared-ui/dropdown.hpp"
#include "ui/link/commands.hpp"
#include "ui/panels/alignment_session.hpp"
#include "ui/panels/predicted.hpp"
#include "ui/panels/prompt.hpp"
#include "ui/panels/sidebar.hpp"
#include "ui/panels/strip_edits.hpp"
#include "ui/window/dialog_flow.hpp"
#include "ui/window/live_view.hpp"
#include "ui/window/menu.hpp"
#include "ui/window/project_flows.hpp"
#include "ui/window/prompt_flow.hpp"

namespace kv::ui::window {

namespace {

void send(proto::Command c) {
    link::send_if_connected(link::LinkMessage(std::move(c)));
}

}  // namespace

void start_measurement(const state::WindowState& s) {
    // This test comes first so that the find-on-start question is not asked while the engine is
    // stopped. StartEngine is a request to the link itself, so it is queued here and does not go
    // through send.
    if (std::holds_alternative<link::status::Stopped>(s.link.status.peek()))
        return link::queue_command(link::LinkMessage(link::request::StartEngine{}));
    // The question's dialog takes over from here: Start is not sent on this path.
    if (s.link.settings.peek().find_on_start)
        return state::open_dialog(s.dialog, state::DialogKind(state::dialog::StartMeasurement{}));
    send(proto::cmd::Start{});
}

KeyAction route_key(const KeyPress& key, const KeyScene& scene) {
    const std::string_view code = key.code;
    // An open overlay takes every key, the first of them that is open; a prompt's field takes
    // its own Enter (the page posts none while typing).
    if (scene.dialog) {
        if (code == "Enter") return KeyAction::ConfirmDialog;
        if (code == "Escape") return KeyAction::CancelDialog;
        return KeyAction::Consumed;
    }
    // The page answers a list's keys itself; one that still comes (typed while the list was
    // asked for and not yet drawn) is no shortcut. The window's commands go on.
    if (scene.list && !key.ctrl)
        return code == "Escape" ? KeyAction::CloseDropdown : KeyAction::Consumed;
    if (scene.prompt) {
        if (code == "Enter" && scene.delete_prompt) return KeyAction::SubmitPrompt;
        if (code == "Escape") return KeyAction::CancelPrompt;
        return KeyAction::Consumed;
    }
    if (scene.alignment) return code == "Escape" ? KeyAction::CancelAlignment : KeyAction::Consumed;
    if (scene.finding) {
        if (code == "Enter") return KeyAction::AcceptFind;
        if (code == "Escape") return KeyAction::CancelFind;
        return KeyAction::Consumed;
    }
    // Plain letters belong to the text field, and so do the other Ctrl keys: Ctrl+V while typing
    // gives None and not the dark mode, while Ctrl+S still saves. Escape passes through and ends
    // as CloseDropdown.
    if (key.typing && code != "Escape" &&
        !(key.ctrl && (code == "KeyN" || code == "KeyO" || code == "KeyS" || code == "KeyQ")))
        return KeyAction::None;
    // The shortcuts the File menu shows: the menu binds none, so they are carried here, in
    // either view.
    if (key.ctrl) {
        if (code == "KeyQ") return KeyAction::Quit;
        if (code == "KeyN") return KeyAction::NewProject;
        if (code == "KeyO") return KeyAction::ShowProjects;
        if (code == "KeyS") return key.shift ? KeyAction::SaveAs : KeyAction::Save;
    }
    if (code == "Escape") return KeyAction::CloseDropdown;
    if (code == "KeyV" && key.ctrl) return KeyAction::ToggleDarkMode;
    // Stops the remaining Ctrl combinations before the plain entries, so Ctrl+C does not clear the
    // accumulated data or reset the meter.
    if (key.ctrl) return KeyAction::None;
    // The same letters mean other things in this view: S leads back to the transfer view and C
    // resets the meter. The branch returns for every key, so Space and Enter start no measurement
    // and capture nothing here.
    if (scene.spl_view) {
        if (code == "KeyC") return KeyAction::ResetMeter;
        if (code == "KeyS") return KeyAction::ToTransferView;
        if (code == "KeyQ") return KeyAction::ToggleLeftPane;
        if (code == "KeyE") return KeyAction::ToggleRightPane;
        return KeyAction::None;
    }
    if (code == "KeyS") return KeyAction::ToSplView;
    if (code == "KeyD") return KeyAction::FindDelay;
    if (code == "KeyA") return KeyAction::ToggleAccumulate;
    if (code == "KeyC") return KeyAction::ClearAccumulated;
    if (code == "KeyI") return KeyAction::ToggleShowIr;
    if (code == "KeyX") return KeyAction::TogglePredicted;
    if (code == "KeyL") return KeyAction::ToggleLevelLock;
    if (code == "KeyQ") return KeyAction::ToggleLeftPane;
    if (code == "KeyE") return KeyAction::ToggleRightPane;
    if (code == "Space") return KeyAction::StartOrStop;
    if (code == "Enter") return KeyAction::Capture;
    if (code == "ArrowUp") return KeyAction::MarkPrevious;
    if (code == "ArrowDown") return KeyAction::MarkNext;
    return KeyAction::None;
}

void run_key_action(KeyAction action, const Flows& flows) {
    const state::WindowState& s = flows.s;
    const auto& settings = s.settings;
    const auto& engine = s.link.settings;
    switch (action) {
        case KeyAction::None:
        case KeyAction::Consumed:
            return;
        case KeyAction::AcceptFind:
            return send(proto::cmd::AcceptFind{});
        case KeyAction::CancelFind:
            return send(proto::cmd::CancelFind{});
        case KeyAction::ToggleDarkMode:
            return settings::toggle(settings, &settings::Settings::dark_mode);
        case KeyAction::ToSplView:
            return link::write_store_field(engine, settings::View::Spl);
        case KeyAction::ToTransferView:
            return link::write_store_field(engine, settings::View::Transfer);
        case KeyAction::FindDelay:
            return send(proto::cmd::FindDelay{});
        case KeyAction::ToggleAccumulate:
            return link::set_accumulate(engine, !engine.peek().accumulate);
        case KeyAction::ClearAccumulated:
            return send(proto::cmd::ClearAccumulated{});
        case KeyAction::ResetMeter:
            return send(proto::cmd::ResetMeter{});
        case KeyAction::ToggleShowIr:
            return settings::toggle(settings, &settings::Settings::show_ir);
        case KeyAction::ToggleLeftPane:
            return settings::toggle(settings, &settings::Settings::left_pane);
        case KeyAction::ToggleRightPane:
            return settings::toggle(settings, &settings::Settings::right_pane);
        case KeyAction::CloseDropdown:
            // Both menu positions and the dropdown are cleared together, because KeyScene's list
            // flag is true while any of the three is set.
            s.sidebar_menu_at.set_if_changed(std::nullopt);
            s.plot_menu_at.set_if_changed(std::nullopt);
            return shared_ui::close_dropdown();
        case KeyAction::StartOrStop:
            return run_or_stop(s.link.run, [s] { start_measurement(s); });
        case KeyAction::ConfirmDialog:
            return confirm_dialog(flows);
        case KeyAction::CancelDialog:
            return state::answer_dialog(s.dialog, state::kAnswerCancel);
        case KeyAction::SubmitPrompt:
            // The text is empty because route_key gives SubmitPrompt for deletion prompts alone,
            // which have no field to read.
            return submit_name_prompt(flows, std::string());
        case KeyAction::CancelPrompt:
            // Ctrl+Escape skips the list test in route_key, so a dropdown can still be open when
            // the prompt is cancelled; it is closed first.
            shared_ui::close_dropdown();
            return cancel_name_prompt(flows);
        case KeyAction::CancelAlignment:
            return panels::cancel_alignment(
                panels::strip_context(s.link, s.selected_source, s.eq_mark), s.alignment,
                s.alignment_preview, s.status_message);
        case KeyAction::NewProject:
            return new_project_shortcut(s);
        case KeyAction::ShowProjects:
            return apply_setting_and_save(s);
        case KeyAction::Save:
            // The lambda takes the state as a parameter, not a capture: a coroutine's parameters
            // are copied into its frame, while captures die with the lambda at the end of this
            // statement. The wrapper also drops whatever save_project returns and gives a plain
            // Task<void>.
            spawn_at_root(
                [](state::WindowState w) -> dravik::Task<void> { co_await save_project(w); }(s));
            return;
        case KeyAction::SaveAs:
            return open_save_as_prompt(s);
        case KeyAction::TogglePredicted:
            return panels::set_predicted_shown(s, !s.predicted_shown.peek());
        case KeyAction::ToggleLevelLock:
            return panels::toggle_level_lock(s.locked_level, s.level_now);
        case KeyAction::Capture:
            return capture_trace(flows);
        case KeyAction::MarkPrevious:
            return panels::step_trace_mark(s, -1);
        case KeyAction::MarkNext:
            return panels::step_trace_mark(s, 1);
        case KeyAction::Quit:
            return menu_events(flows, "app_quit");
    }
}

void route_keys(const state::Cell<std::function<void(const PageMessage&)>>& keys,
                const Flows& flows) {
    // A handler already in the cell is kept, so calling this on later renders changes nothing.
    if (keys.get()) return;
    // The flows are captured by copy, since the handler outlives this call; the copy shares the
    // same signals, so it sees later changes.
    keys.set([flows](const PageMessage& m) {
        if (m.type != PageMessage::Type::KeyDown) return;
        const state::WindowState& s = flows.s;
        const auto& prompt = s.prompt.peek();
        // Peeked and not read, as a key press is an event and must not subscribe anything to these
        // signals. delete_prompt tests the prompt for a value before looking inside it.
        const KeyScene scene{
            .dialog = s.dialog.dialog.peek().has_value(),
            .list = s.open_dropdown.peek().has_value() || s.sidebar_menu_at.peek().has_value() ||
                    s.plot_menu_at.peek().has_value(),
            .prompt = prompt.has_value(),
            .delete_prompt = prompt && panels::is_delete_prompt(*prompt),
            .alignment = s.alignment.peek().has_value(),
            .finding = s.finding.peek(),
            .spl_view = s.link.settings.peek().view == settings::View::Spl,
        };
        run_key_action(route_key({m.code, m.ctrl, m.shift, m.typing}, scene), flows);
    });
}

}  // namespace kv::ui::window
