#pragma once
// The Export card's actions: the Compass file of the selected strip, saved where the user
// chooses, and the sends to a WING console (every remembered route again, or one prompted strip).
// They read the window's signals once when they start and leave their outcome in the notice
// text; the files and console texts are built by the export library.
//
// Threads: the interface thread. The handlers start their tasks at the root, so a save dialog or
// a send outlives the tab that started it; each console exchange runs on the pool for blocking
// work, one at a time. A task dropped with the window sends, writes and shows nothing more.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/reactive.hpp"
#include "dravik/task.hpp"
#include "export/wing_send.hpp"
#include "ui/panels/blocking.hpp"
#include "ui/panels/save_dialog.hpp"
#include "ui/panels/strip_access.hpp"
#include "ui/state/dialog.hpp"
#include "ui/state/settings_store.hpp"

namespace kv::ui::panels {

// The root's one-line message to the user; each outcome replaces the previous text.
using NoticeText = dravik::Signal<std::string>;

// Where console exchanges run: the pool, and the exchange itself (wing_exchange with its
// defaults in the window).
struct ConsoleAccess {
    BlockingPool pool;
    exports::Exchange exchange;
};

// The real exchange on `pool`.
ConsoleAccess console_access(BlockingPool pool);

// What the Export card's handlers need of the window.
struct ExportContext {
    StripContext strips;
    state::SettingsStore settings;
    NoticeText notice;
    std::shared_ptr<SaveFileChooser> chooser;
    ConsoleAccess console;
    // Where an export that left a part of the strip out says so in a notice; none: the status
    // line alone.
    std::optional<state::DialogState> dialog = std::nullopt;
};

// The "Galileo file" press: the selected source's strip in its chosen zone with the ticked
// parts as a Compass file; the file's error in the notice, or a save_compass_task started.
void write_compass_settings(const ExportContext& ctx);

// Asks where to save `bytes` and shows "Saved {path}{notes}" or "Save failed: {error}";
// nothing when the dialog is cancelled. Notes (", {note}" each) also open a notice in `dialog`.
dravik::Task<void> save_compass_task(std::shared_ptr<SaveFileChooser> chooser, NoticeText notice,
                                     std::string channel_name, std::string bytes, std::string notes,
                                     std::optional<state::DialogState> dialog = std::nullopt);

// The "Send all" press: every route of every strip planned again as the strips are now and sent
// to the console address of the settings by a wing_send_task.
void resend_wing_routes(const ExportContext& ctx);

// Sends the plans one after another (a plan that is an error is not sent) and shows one
// summary, "Wing {target}: {outcome}, …", where a route the console answered adds its plan's
// notes as the prompted send does ("{target}: {reply}{notes}"). Those notes also open one notice
// in `dialog`, a line per note under its route.
dravik::Task<void> wing_send_task(ConsoleAccess console, std::string address,
                                  std::vector<exports::RoutePlan> plans, NoticeText notice,
                                  std::optional<state::DialogState> dialog = std::nullopt);

// Sends one planned strip and shows "Wing {target}: {reply}{notes}" or
// "Wing send failed: {error}"; a reply with notes also opens a notice in `dialog`.
dravik::Task<void> wing_send_prompted(ConsoleAccess console, std::string address,
                                      std::string plan_text, std::string target,
                                      std::string notes_suffix, NoticeText notice,
                                      std::optional<state::DialogState> dialog = std::nullopt);

// The notice of an export that left parts of the strip out: `done` ("Saved …"), then each note
// of `notes_suffix` (", {note}" each) as a line of a list. Nothing without notes or a dialog.
void show_left_out(const std::optional<state::DialogState>& dialog, std::string title,
                   std::string_view done, std::string_view notes_suffix);

}  // namespace kv::ui::panels
