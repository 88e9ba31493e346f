#include "update/detail/release_key.hpp"

namespace kv::update::detail {

std::string_view release_public_key_text() {
    return KARVELT_RELEASE_PUBLIC_KEY;
}

}  // namespace kv::update::detail
