#include "util/version.hpp"

// Defined by the program's build-time stamp, else by version_default.cpp.
extern "C" const char kv_version_text[];

namespace kv {

std::string_view version() {
    return kv_version_text;
}

}  // namespace kv
