#include "update/detail/release_key.hpp"

namespace kv::update::detail {

// The public half of the key of testing/release_signing.cpp; replaces the build's key in every
// executable that links this file.
std::string_view release_public_key_text() {
    return "d3kyBYn1huP6Go5sfG10KmmSi4xr1OspX0Qv1svi6XM=";
}

}  // namespace kv::update::detail
