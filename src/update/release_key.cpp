#include "update/detail/release_key.hpp"

namespace kv::update::detail {

// Weak: the tests link a definition of their own with a key whose secret half they hold.
__attribute__((weak)) std::string_view release_public_key_text() {
    return KARVELT_RELEASE_PUBLIC_KEY;
}

}  // namespace kv::update::detail
