/*
 * Turns a picked menu item's identifier into one action through a chain of string comparisons.
 * Quick actions run in place. Those that may wait for a dialog, a file or the network are
 * coroutines started at the root, so the menu event returns at once. Restarting and stopping the
 * engine go through a confirmation task, while starting it is queued directly. The window host may
 * be null: quitting and opening the logs then do nothing, and the file flows receive a null
 * chooser.
 */
#include "ui/window/menu.hpp"

#include "dravik/runtime.hpp"
#include "ui/link/commands.hpp"
#include "ui/window/import.hpp"
#include "ui/window/project_export.hpp"
#include "ui/window/project_flows.hpp"
#include "ui/window/quit.hpp"
#include "ui/window/spl_export.hpp"
#include "ui/window/update_flow.hpp"

namespace kv::ui::window {

std::vector<supervisor::Submenu> menu_model(std::string_view version) {
    return supervisor::window_menu(version);
}

void apply_setting_and_save(const state::WindowState& s) {
    // The view is written only when the level view is up, so opening the project list from the
    // transfer view sends no engine setting.
    if (s.link.settings.peek().view == settings::View::Spl)
        link::write_store_field(s.link.settings, settings::View::Transfer);
    if (s.right_tab.peek() == state::RightTab::EQ) s.right_tab.set(state::RightTab::Config);
    s.settings.field(&settings::Settings::left_pane).set(true);
    // Saved after the field is set, so the opened left pane is part of what is written.
    settings::Settings::save(s.settings.peek());
    s.left_tab.set_if_changed(state::LeftTab::Projects);
}

void menu_events(const Flows& flows, const std::string& id) {
    const state::WindowState& s = flows.s;
    if (id == "app_quit") {
        // The same as the close button: the close handler decides.
        if (flows.host) flows.host->request_close();
    } else if (id == "engine_start") {
        link::queue_command(link::LinkMessage(link::request::StartEngine{}));
    } else if (id == "engine_restart") {
        spawn_at_root(confirm_restart_engine(s.dialog));
    } else if (id == "engine_stop") {
        spawn_at_root(confirm_stop_engine(s.dialog));
    } else if (id == "help_check_updates") {
        spawn_at_root(check_for_update(true, s.dialog, flows.pool, flows.update));
    } else if (id == "help_open_logs") {
        if (flows.host) flows.host->open_logs_folder();
    } else if (id == "file_new") {
        new_project_shortcut(s);
    } else if (id == "file_open") {
        apply_setting_and_save(s);
    } else if (id == "file_save") {
        // The state is passed as a parameter, which is copied into the coroutine's frame. A
        // capture would live in the lambda object, and that is gone once this statement ends.
        spawn_at_root(
            [](state::WindowState w) -> dravik::Task<void> { co_await save_project(w); }(s));
    } else if (id == "file_save_as") {
        open_save_as_prompt(s);
    } else if (id == "file_import") {
        spawn_at_root(
            choose_import_file(s, flows.pool, flows.host ? flows.host->open_chooser() : nullptr));
    } else if (id == "file_export") {
        spawn_at_root(export_project(s, flows.host ? flows.host->save_chooser() : nullptr,
                                     s.link.file.peek().name));
    } else if (id == "file_export_spl") {
        spawn_at_root(
            export_spl_log(s, flows.host ? flows.host->save_chooser() : nullptr, flows.pool));
    }
}

}  // namespace kv::ui::window
