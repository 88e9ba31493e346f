/*
 * Runs one project export as a single coroutine: it asks the engine, polls for the answer, decodes
 * its base64 text and hands the bytes to the save dialog. The answer does not come back through
 * the request but shows up in s.link.exported, so a counter and the project name tell a fresh
 * reply from an older one. Engine, decoding and write errors end in a notice; a refused unsaved
 * question ends the task silently.
 */
#include "ui/window/project_export.hpp"

#include <utility>
#include <variant>

#include "dravik/runtime.hpp"
#include "log/log.hpp"
#include "project/names.hpp"
#include "proto/command.hpp"
#include "ui/link/commands.hpp"
#include "ui/window/file_dialogs.hpp"
#include "ui/window/project_flows.hpp"
#include "util/base64.hpp"

namespace kv::ui::window {

dravik::Task<void> export_project(state::WindowState s,
                                  std::shared_ptr<panels::SaveFileChooser> chooser,
                                  std::string name) {
    if (name.empty()) {
        state::show_notice(s.dialog, "Export", "Save the project first (Save As).");
        co_return;
    }
    if (!link::link_connected.load()) {
        state::show_notice(s.dialog, "Export", kNotConnected);
        co_return;
    }
    // Another project's name skips the question, since the unsaved changes belong to the open
    // project.
    if (name == s.link.file.peek().name) {
        // So that the file holds the changes made so far.
        dravik::Task<bool> asking = confirm_unsaved(s);
        if (!co_await std::move(asking)) co_return;
    }
    // Read before the request goes out: with counter 4 here, a reply left from an earlier export
    // of the same name still has 4 and is passed over, while 5 is taken.
    const std::uint64_t before = s.link.exported.peek().counter;
    const dravik::TimePoint asked = dravik::now();
    link::send_if_connected(link::LinkMessage(proto::Command(proto::cmd::Export{name})));
    std::optional<Result<std::string>> reply;
    while (!reply) {
        co_await dravik::sleep(kProjectLook);
        // Only a reply about this project: two exports at once each get their own.
        const link::ExportedReply& last = s.link.exported.peek();
        // The reply is tested before the time, so one found on the look that passes the bound
        // still counts.
        if (last.counter != before && last.name == name) {
            reply = last.data;
        } else if (dravik::now() - asked > kExportBound) {
            state::show_notice(s.dialog, "Export", "No answer from the engine for " + name + ".");
            co_return;
        }
    }
    if (!*reply) {
        state::show_notice(s.dialog, "Export failed", reply->error());
        co_return;
    }
    // The first * opens the optional, the second the Result; both are known to hold a value by
    // now.
    Result<std::vector<std::uint8_t>> bytes = base64::decode(**reply);
    if (!bytes) {
        state::show_notice(s.dialog, "Export failed", bytes.error());
        co_return;
    }
    if (!chooser) co_return;  // no window to ask where
    panels::SaveRequest request{"Export Project",
                                name + "." + std::string(project::kProjectExtension),
                                project_file_filter()};
    dravik::Task<panels::SaveOutcome> saving = panels::save_file_dialog(
        std::move(chooser), std::move(request), std::string(bytes->begin(), bytes->end()));
    const panels::SaveOutcome outcome = co_await std::move(saving);
    // An outcome that is neither Saved nor Failed ends the task without a notice.
    if (const auto* saved = std::get_if<panels::save::Saved>(&outcome)) {
        log::log_target("karvelt::window").info("project exported: {}", saved->path);
    } else if (const auto* failed = std::get_if<panels::save::Failed>(&outcome)) {
        state::show_notice(s.dialog, "Export failed", failed->error);
    }
}

}  // namespace kv::ui::window
