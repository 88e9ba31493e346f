#include "ui/panels/start_at_login.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "supervisor/autostart.hpp"
#include "util/process.hpp"

namespace kv::ui::panels {

namespace {

std::uint8_t code(supervisor::LoginState state) {
    return static_cast<std::uint8_t>(state);
}

}  // namespace

dravik::Task<void> refresh_start_at_login(LoginState state, BlockingPool pool) {
    for (;;) {
        // Plain locals before the await: the job and its name live in this frame.
        std::function<std::uint8_t()> job = [] { return code(supervisor::start_at_login_state()); };
        std::string what = "start at login read";
        const std::optional<std::uint8_t> read =
            co_await run_blocking<std::uint8_t>(pool, std::move(what), std::move(job));
        if (read && *read != state.peek()) state.set(*read);
        co_await dravik::sleep(std::chrono::seconds(2));
    }
}

dravik::Task<void> set_start_at_login(bool on, LoginState state, state::DialogState dialog,
                                      BlockingPool pool) {
    std::function<supervisor::LoginChange()> job = [on] {
        return supervisor::set_start_at_login(on);
    };
    std::string what = "start at login change";
    std::optional<supervisor::LoginChange> change =
        co_await run_blocking<supervisor::LoginChange>(pool, std::move(what), std::move(job));
    // A job that panicked was reported; the refresh shows the entry as it is.
    if (!change) co_return;
    if (change->error) state::show_notice(dialog, "Start at Login didn't change", *change->error);
    if (code(change->state) != state.peek()) state.set(code(change->state));
}

void open_startup_apps() {
    const auto entry = supervisor::autostart_file();
    if (!entry) return;
    // A folder that is not there yet is made, so the file manager has something to open.
    std::error_code ignored;
    std::filesystem::create_directories(entry->parent_path(), ignored);
    open_startup_apps_at(entry->parent_path(), "xdg-open");
}

void open_startup_apps_at(std::filesystem::path folder, std::string program) {
    // No file manager: nothing to tell.
    open_folder_with(std::move(folder), std::move(program), nullptr);
}

}  // namespace kv::ui::panels
