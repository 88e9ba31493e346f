#include "util/version.hpp"

namespace kv {

std::string_view version() {
    return KARVELT_VERSION_TEXT;
}

}  // namespace kv
