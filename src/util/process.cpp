#include "util/process.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "util/utf8.hpp"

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

}  // namespace kv
