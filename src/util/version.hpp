#pragma once
#include <string_view>

namespace kv {

// The program's version text, e.g. "0.1.0".
std::string_view version();

}  // namespace kv
