#include "desktop-shell/links.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace kv::shell {

std::optional<std::string_view> address_scheme(std::string_view address) {
    const auto colon = address.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const auto scheme = address.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return std::nullopt;
    for (char c : scheme) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return scheme;
}

bool browser_link_allowed(std::string_view address) {
    const auto scheme = address_scheme(address);
    if (!scheme) return false;
    auto same = [&](std::string_view name) {
        if (scheme->size() != name.size()) return false;
        for (std::size_t i = 0; i < name.size(); ++i)
            if (std::tolower(static_cast<unsigned char>((*scheme)[i])) != name[i]) return false;
        return true;
    };
    return same("http") || same("https") || same("mailto");
}

kv::Status<> open_with_xdg_open(const std::string& address) {
    std::string program = "xdg-open";
    std::string argument = address;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
    if (rc != 0) return kv::Err{std::string("xdg-open: ") + std::strerror(rc)};
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without a reaper the child stays a zombie until the process ends; the link opened.
    }
    return kv::ok();
}

}  // namespace kv::shell
