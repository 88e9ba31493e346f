#include "supervisor/window_mode.hpp"

#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace kv::supervisor {

std::vector<Submenu> window_menu(std::string_view version) {
    using K = MenuEntry::Kind;
    const MenuEntry separator{.kind = K::Separator};
    return {
        {"File",
         {
             {.id = "file_new", .text = "New Project", .accelerator = "<Control>n"},
             {.id = "file_open", .text = "Open...", .accelerator = "<Control>o"},
             separator,
             {.id = "file_save", .text = "Save", .accelerator = "<Control>s"},
             {.id = "file_save_as", .text = "Save As...", .accelerator = "<Control><Shift>s"},
             separator,
             {.id = "file_import", .text = "Import..."},
             {.id = "file_export", .text = "Export..."},
             {.id = "file_export_spl", .text = "Export SPL log\u2026"},
             separator,
             {.id = "app_quit", .text = "Exit", .accelerator = "<Control>q"},
         }},
        {"Engine",
         {
             {.id = "engine_start", .text = "Start Engine"},
             {.id = "engine_restart", .text = "Restart Engine..."},
             {.id = "engine_stop", .text = "Stop Engine..."},
         }},
        {"Help",
         {
             {.id = "help_open_logs", .text = "Open Logs Folder"},
             {.id = "help_check_updates", .text = "Check for Updates..."},
             separator,
             {.text = fmt::format("Version {}", version), .enabled = false},
         }},
    };
}

namespace {

struct OpenFiles {
    std::mutex mu;
    bool window_mounted = false;
    std::vector<std::filesystem::path> pending_opens;
    std::function<void(std::vector<std::filesystem::path>)> later;
};

OpenFiles& open_files() {
    static OpenFiles files;
    return files;
}

bool is_url(std::string_view item) {
    const std::size_t colon = item.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    if (!std::isalpha(static_cast<unsigned char>(item[0]))) return false;
    for (char c : item.substr(0, colon)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            return std::nullopt;
        }
        const int byte = std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16);
        if (byte == 0) return std::nullopt;  // no path holds a NUL
        out += static_cast<char>(byte);
        i += 2;
    }
    return out;
}

}  // namespace

std::filesystem::path local_path_of(std::string_view item) {
    if (item.empty()) return {};
    if (!is_url(item)) {
        std::error_code ec;
        auto abs = std::filesystem::absolute(std::filesystem::path(item), ec);
        return ec ? std::filesystem::path(item) : abs.lexically_normal();
    }
    constexpr std::string_view kFile = "file://";
    if (item.size() < kFile.size()) return {};
    for (std::size_t i = 0; i < kFile.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(item[i])) != kFile[i]) return {};
    }
    std::string_view rest = item.substr(kFile.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return {};
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return {};
    rest = rest.substr(slash);
    if (const std::size_t cut = rest.find_first_of("?#"); cut != std::string_view::npos) {
        rest = rest.substr(0, cut);
    }
    auto decoded = percent_decode(rest);
    if (!decoded) return {};
    return std::filesystem::path(*decoded);
}

std::vector<std::string> file_arguments(std::span<const std::string> argv) {
    std::vector<std::string> out;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (argv[i].starts_with("--")) continue;
        out.push_back(argv[i]);
    }
    return out;
}

void queue_opened_files(std::span<const std::string> items) {
    std::vector<std::filesystem::path> paths;
    for (const std::string& item : items) {
        auto path = local_path_of(item);
        if (!path.empty()) paths.push_back(std::move(path));
    }
    if (paths.empty()) return;
    OpenFiles& f = open_files();
    std::function<void(std::vector<std::filesystem::path>)> later;
    {
        std::lock_guard lock(f.mu);
        if (!f.window_mounted) {
            f.pending_opens.insert(f.pending_opens.end(), paths.begin(), paths.end());
            return;
        }
        later = f.later;
    }
    if (later) later(std::move(paths));
}

std::vector<std::filesystem::path> mount_window(
    std::function<void(std::vector<std::filesystem::path>)> later) {
    OpenFiles& f = open_files();
    std::lock_guard lock(f.mu);
    f.window_mounted = true;
    f.later = std::move(later);
    return std::exchange(f.pending_opens, {});
}

bool window_mounted() {
    OpenFiles& f = open_files();
    std::lock_guard lock(f.mu);
    return f.window_mounted;
}

void detail::reset_opened_files_for_tests() {
    OpenFiles& f = open_files();
    std::lock_guard lock(f.mu);
    f.window_mounted = false;
    f.pending_opens.clear();
    f.later = nullptr;
}

}  // namespace kv::supervisor
