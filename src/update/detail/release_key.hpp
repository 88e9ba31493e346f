#pragma once
// The release key's text as built: the build option's key, unless the executable links the
// tests' key (testing/test_release_key.cpp), which takes its place.
#include <string_view>

namespace kv::update::detail {

std::string_view release_public_key_text();

}  // namespace kv::update::detail
