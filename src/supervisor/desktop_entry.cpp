#include "supervisor/desktop_entry.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "util/utf8.hpp"

namespace kv::supervisor {

namespace {

std::optional<std::filesystem::path> home() {
    if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return std::filesystem::path(pw->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* fallback) {
    if (const char* v = std::getenv(variable); v != nullptr && v[0] == '/') return v;
    auto h = home();
    if (!h) return std::nullopt;
    return *h / fallback;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

}  // namespace

std::optional<std::filesystem::path> xdg_data_home() {
    return xdg_folder("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> xdg_config_home() {
    return xdg_folder("XDG_CONFIG_HOME", ".config");
}

Result<std::string> desktop_exec(const std::filesystem::path& program, std::string_view after) {
    const std::string& path = program.native();
    if (!utf8::valid(path)) return Err("the path " + utf8::lossy(path) + " is not UTF-8 text");
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f) {
            return Err("the path " + utf8::lossy(path) + " holds a control character");
        }
        if (c == '%') {
            return Err("the path " + path + " holds a %, which desktop launchers refuse");
        }
    }
    // Inside double quotes an argument escapes ", `, $ and \ with a backslash; the file format
    // then writes every backslash twice.
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        if (c == '\\') value += '\\';
        value += c;
    }
    if (!after.empty()) {
        value += ' ';
        value += after;
    }
    return value;
}

std::optional<std::string> desktop_entry_value(std::string_view text, std::string_view key) {
    bool in_group = false;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        const std::string_view bare = trim_blanks(line);
        if (bare.empty() || bare.front() == '#') continue;
        if (bare.front() == '[') {
            in_group = bare == "[Desktop Entry]";
            continue;
        }
        if (!in_group) continue;
        const std::size_t eq = bare.find('=');
        if (eq == std::string_view::npos) continue;
        if (trim_blanks(bare.substr(0, eq)) != key) continue;
        return std::string(trim_blanks(bare.substr(eq + 1)));
    }
    return std::nullopt;
}

}  // namespace kv::supervisor
