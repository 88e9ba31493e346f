#pragma once
// Small fixtures for tests that touch files and the environment.
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>

namespace kv::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kv-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

  private:
    std::filesystem::path path_;
};

// Sets or clears one environment variable and puts the old value back.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// A folder its owner may not add to or take from while this lives: read and enter only. The
// permissions bind root too on a thread that runs without_privileges, which holds wherever the
// suite runs (as root in a user namespace too, where the immutable flag cannot be set).
class SealedFolder {
  public:
    explicit SealedFolder(const std::filesystem::path& p) : path_(p) {
        namespace fs = std::filesystem;
        fs::permissions(p, fs::perms::owner_read | fs::perms::owner_exec);
    }
    ~SealedFolder() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    }
    SealedFolder(const SealedFolder&) = delete;
    SealedFolder& operator=(const SealedFolder&) = delete;

  private:
    std::filesystem::path path_;
};

// Runs body on a thread of its own with no effective capabilities, so that file permissions bind
// it as they bind a user even when the suite runs as root. Capabilities belong to a thread: the
// rest of the process keeps its own. Returns what body returns.
template <class F>
auto without_privileges(F&& body) {
    using R = std::invoke_result_t<F&>;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> out{};
    std::exception_ptr failed;
    std::thread([&] {
        try {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
            if (::syscall(SYS_capget, &header, data) != 0)
                throw std::system_error(errno, std::generic_category(), "capget");
            for (auto& d : data)
                d.effective = 0;
            if (::syscall(SYS_capset, &header, data) != 0)
                throw std::system_error(errno, std::generic_category(), "capset");
            if constexpr (std::is_void_v<R>) {
                body();
                out = true;
            } else {
                out.emplace(body());
            }
        } catch (...) {
            failed = std::current_exception();
        }
    }).join();
    if (failed) std::rethrow_exception(failed);
    if constexpr (!std::is_void_v<R>) return std::move(*out);
}

// A file's bytes, empty when it cannot be read.
inline std::string get(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Writes a file, making the folders above it first.
inline void put(const std::filesystem::path& p, std::string_view bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// The same as get, under the name the util and settings tests use.
inline std::string read_file(const std::filesystem::path& p) {
    return get(p);
}

// Unlike put, leaves a missing folder missing, so the write fails there.
inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace kv::test
