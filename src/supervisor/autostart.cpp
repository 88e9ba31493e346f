#include "supervisor/autostart.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "log/log.hpp"
#include "supervisor/child.hpp"
#include "supervisor/desktop_entry.hpp"
#include "util/files.hpp"

namespace kv::supervisor {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "Karvelt::supervisor::autostart";
constexpr std::uintmax_t kMaxEntryBytes = 64 * 1024;

// The entry's text, or nothing when there is no regular file of a sensible size to read.
std::optional<std::string> read_entry(const fs::path& file) {
    std::error_code ec;
    const auto st = fs::status(file, ec);
    if (ec || !fs::is_regular_file(st)) return std::nullopt;
    if (fs::file_size(file, ec) > kMaxEntryBytes || ec) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string entry_text(std::string_view exec) {
    std::string text =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Karvelt Engine\n"
        "Comment=Keeps the Karvelt engine running, with its tray icon\n"
        "Exec=";
    text += exec;
    text +=
        "\n"
        "Icon=karvelt\n"
        "Terminal=false\n";
    return text;
}

}  // namespace

std::optional<fs::path> autostart_file() {
    auto config = xdg_config_home();
    if (!config) return std::nullopt;
    return *config / "autostart" / "karvelt-engine.desktop";
}

Result<std::string> start_at_login_command_for(const Result<fs::path>& exe) {
    if (!exe) return Err("this program's path is unknown");
    return desktop_exec(*exe, "--engine --supervise");
}

Result<std::string> start_at_login_command() {
    return start_at_login_command_for(own_executable());
}

LoginState start_at_login_state_at(const fs::path& file, const Result<fs::path>& exe) {
    const auto text = read_entry(file);
    if (!text) return LoginState::Off;
    const auto command = start_at_login_command_for(exe);
    if (!command) return LoginState::Off;
    // Paths on Linux have letter case: the command must be ours exactly.
    if (desktop_entry_value(*text, "Exec") != *command) return LoginState::Off;
    if (desktop_entry_value(*text, "Hidden") == "true" ||
        desktop_entry_value(*text, "X-GNOME-Autostart-enabled") == "false") {
        return LoginState::TurnedOff;
    }
    return LoginState::On;
}

LoginState start_at_login_state() {
    auto file = autostart_file();
    if (!file) return LoginState::Off;
    return start_at_login_state_at(*file, own_executable());
}

LoginChange set_start_at_login_at(const fs::path& file, const Result<fs::path>& exe, bool on) {
    std::optional<std::string> error;
    if (on) {
        auto command = start_at_login_command_for(exe);
        if (!command) {
            error = command.error();
        } else {
            std::error_code ec;
            fs::create_directories(file.parent_path(), ec);
            if (ec) {
                error = file.parent_path().string() + ": " + ec.message();
            } else if (auto written = write_atomic(file, entry_text(*command)); !written) {
                error = written.error();
            }
        }
    } else {
        std::error_code ec;
        fs::remove(file, ec);
        // A failed removal of an entry that is gone anyway counts as done.
        std::error_code gone;
        if (ec && fs::symlink_status(file, gone).type() != fs::file_type::not_found) {
            error = file.string() + ": " + ec.message();
        }
    }
    if (error) log::log_target(kLogTarget).warn("login item: {}", log::escape_control(*error));
    return {start_at_login_state_at(file, exe), error};
}

LoginChange set_start_at_login(bool on) {
    auto file = autostart_file();
    if (!file) {
        const std::string error = "no home folder for the autostart entry";
        log::log_target(kLogTarget).warn("login item: {}", error);
        return {LoginState::Off, error};
    }
    return set_start_at_login_at(*file, own_executable(), on);
}

}  // namespace kv::supervisor
