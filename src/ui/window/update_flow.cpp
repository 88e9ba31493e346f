/*
 * Runs the window's update check and install as coroutines on the interface thread, handing the
 * blocking work to the pool and resuming with its result. A check's answer goes through
 * update::check_report, which decides between dialog, notice, log line and silence; the coroutine
 * only carries that out. An install shows its progress first, then either ends the process or logs
 * the error and shows it. Outside effects go through UpdateClient, whose real functions are put
 * together here.
 */
#include "ui/window/update_flow.hpp"

#include <unistd.h>

#include <chrono>
#include <utility>

#include "dravik/reactive.hpp"
#include "dravik/runtime.hpp"
#include "log/log.hpp"
#include "supervisor/stop.hpp"

namespace kv::ui::window {

namespace {

// Made outside the coroutine: g++ 12 destroys an init-capture moved from a coroutine's parameter
// twice.
std::function<Result<std::filesystem::path>()> install_job(update::UpdateInfo info,
                                                           const UpdateClient& client) {
    // The job owns copies of both functions, because it runs on a pool worker and must not refer
    // to the coroutine's client.
    return [info = std::move(info), install = client.install, before = client.before_start] {
        return install(info, before);
    };
}

}  // namespace

UpdateClient update_client(update::HttpOptions http) {
    UpdateClient client;
    client.check = [http] { return update::check_for_update(update::this_product(), http); };
    client.install = [http](update::UpdateInfo info, std::function<void()> before_start) {
        update::InstallOptions options;
        options.http = http;
        options.before_start = std::move(before_start);
        return update::install_update(std::move(info), update::this_product(), options);
    };
    client.before_start = [] {
        // The flush comes second, so that lines logged while the engine stops are written too.
        supervisor::stop_engine(std::chrono::seconds(6));
        log::flush_log_guard();
    };
    // WebKit's threads are still running: no exit handlers.
    client.exit = [] { ::_exit(0); };
    return client;
}

dravik::Task<void> check_for_update(bool interactive, state::DialogState dialog,
                                    panels::BlockingPool pool, UpdateClient client) {
    std::optional<update::UpdateAnswer> answer =
        co_await panels::run_blocking<update::UpdateAnswer>(pool, "update check", client.check);
    // No value means the job ended without a result. Treated as a failed check, it is reported
    // like any other.
    if (!answer) answer = update::CheckFailed{"the update check stopped unexpectedly"};
    update::CheckReport report =
        update::check_report(update::this_product(), interactive, std::move(*answer));
    if (auto* offer = std::get_if<update::OfferUpdate>(&report)) {
        state::open_dialog(dialog, state::dialog::UpdateAvailable{std::move(offer->info)});
    } else if (auto* notice = std::get_if<update::ShowNotice>(&report)) {
        // Only the automatic notice waits; a check the user asked for answers at once.
        if (notice->after_other_dialogs) co_await state::wait_until_no_dialog(dialog);
        state::show_notice(dialog, std::move(notice->title), notice->text);
    } else if (auto* line = std::get_if<update::LogInfo>(&report)) {
        log::log_target(kUpdateLogTarget).info(log::escape_control(line->line));
    }
}

dravik::Task<void> install_update(update::UpdateInfo info, state::DialogState dialog,
                                  panels::BlockingPool pool, UpdateClient client) {
    // Opened before the wait, so it shows while the job runs, and before `info` is moved into the
    // job, since the title needs its version.
    state::open_dialog(
        dialog, state::dialog::UpdateProgress{"Updating to " + info.version_display + "\u2026",
                                              "Downloading and installing the update."});
    auto installed = co_await panels::run_blocking<Result<std::filesystem::path>>(
        pool, "update install", install_job(std::move(info), client));
    // Two layers: the optional is empty when the job gave no result, and the Result inside holds
    // an error when the install failed, such as a checksum mismatch.
    if (installed && *installed) {
        client.exit();
        co_return;
    }
    const std::string error =
        installed ? installed->error() : std::string("the update install stopped unexpectedly");
    log::log_target(kUpdateLogTarget).error(log::escape_control("update failed: " + error));
    state::show_notice(dialog, "Update", "Update failed: " + error);
}

void use_update_check_effect(state::DialogState dialog, panels::BlockingPool pool,
                             UpdateClient client) {
    // Reads nothing: runs once, after the first render.
    dravik::use_effect(
        [dialog, pool, client] { dravik::spawn(check_for_update(false, dialog, pool, client)); });
}

}  // namespace kv::ui::window
