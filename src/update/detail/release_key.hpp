#pragma once
// The release key's text as built. Defined by exactly one of two small libraries: the program's
// (the build option's key) or the tests' (a key whose secret half the tests hold).
#include <string_view>

namespace kv::update::detail {

std::string_view release_public_key_text();

}  // namespace kv::update::detail
