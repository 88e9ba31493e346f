/*
 * Decides which project file the window opens at start and feeds later ones to the importer. The
 * first render creates a channel, hands its sending end to the supervisor and receives the files
 * queued so far. The receiving end stays in the hook, where a task takes events from it one after
 * the other.
 */
#include "ui/window/open_request.hpp"

#include <memory>
#include <utility>

#include "dravik/runtime.hpp"
#include "supervisor/window_mode.hpp"
#include "ui/window/import.hpp"

namespace kv::ui::window {

bool is_plain_file(const std::filesystem::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to a regular file reports itself as a link
    // and is refused. The error-code overload keeps a missing path from throwing.
    const auto status = std::filesystem::symlink_status(path, ec);
    return !ec && std::filesystem::is_regular_file(status);
}

std::optional<std::string> choose_open_request(std::span<const std::string> args,
                                               const OpenedFiles& pending) {
    if (!pending.empty()) return pending.back().string();
    // args[0] is the program, so a file argument needs at least two entries.
    if (args.size() < 2 || args[1].empty()) return std::nullopt;
    if (!is_plain_file(args[1])) return std::nullopt;
    return args[1];
}

dravik::MpscReceiver<OpenedFiles>& use_open_request(
    std::span<const std::string> args, dravik::Signal<std::optional<std::string>> open_request) {
    return dravik::use_hook<dravik::MpscReceiver<OpenedFiles>>([&] {
        auto [sender, receiver] = dravik::mpsc<OpenedFiles>();
        const OpenedFiles pending = supervisor::mount_window(
            [sender = std::move(sender)](OpenedFiles files) { sender.send(std::move(files)); });
        open_request.set(choose_open_request(args, pending));
        return std::move(receiver);
    });
}

void use_open_project_files(dravik::MpscReceiver<OpenedFiles>& files, const state::WindowState& s,
                            panels::BlockingPool pool) {
    dravik::use_task([&]() -> dravik::Task<void> {
        return [](dravik::MpscReceiver<OpenedFiles>* in, state::WindowState s,
                  panels::BlockingPool pool) -> dravik::Task<void> {
            while (auto event = co_await in->recv()) {
                if (event->empty()) continue;
                std::string last = event->back().string();
                // Awaited inside the loop, so one import ends before the next event is taken.
                co_await import_project_file(s, pool, std::move(last));
            }
        }(&files, s, std::move(pool));
    });
}

}  // namespace kv::ui::window
