#include "util/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

#include "util/utf8.hpp"

extern char** environ;

namespace kv {

std::uint64_t modification_seconds(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return 0;
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

std::uint64_t build_stamp() {
    static const std::uint64_t stamp = modification_seconds("/proc/self/exe");
    return stamp;
}

bool has_arg_in(std::span<const std::string> argv, std::string_view flag) {
    if (argv.empty()) return false;
    for (const std::string& arg : argv.subspan(1)) {
        // An argument that is not text is never a flag, whatever bytes the flag holds.
        if (arg == flag && utf8::valid(arg)) return true;
    }
    return false;
}

std::span<const std::string> process_args() {
    // Read once: the kernel's copy is the exact bytes the process was started with, whatever
    // their encoding.
    static const std::vector<std::string> args = [] {
        std::vector<std::string> out;
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t start = 0;
        while (start < all.size()) {
            std::size_t end = all.find('\0', start);
            if (end == std::string::npos) end = all.size();
            out.emplace_back(all, start, end - start);
            start = end + 1;
        }
        return out;
    }();
    return args;
}

bool has_arg(std::string_view flag) {
    return has_arg_in(process_args(), flag);
}

void open_folder_with(std::filesystem::path folder, std::string program,
                      std::function<void(const std::string&)> failed) {
    auto run = [folder = std::move(folder), program = std::move(program), failed]() mutable {
        std::string path = folder.string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The file manager talks to nobody through our standard input and output.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        char* argv[] = {program.data(), path.data(), nullptr};
        pid_t pid = 0;
        const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            if (failed) failed(std::system_category().message(rc));
            return;
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    };
    try {
        std::thread(std::move(run)).detach();
    } catch (const std::system_error& e) {
        if (failed) failed(e.code().message());
    }
}

}  // namespace kv
