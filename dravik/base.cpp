#include "dravik/base.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

namespace dravik {

void fail(std::string_view message) {
    std::fprintf(stderr, "dravik: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

std::string type_name_of(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string out = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    return out;
}

Name Name::intern(std::string_view text) {
    static std::mutex mutex;
    static std::unordered_set<std::string> names;
    std::lock_guard lock(mutex);
    const std::string& stored = *names.emplace(text).first;
    return Name(stored.data(), stored.size());
}

}  // namespace dravik
