#pragma once
// Unicode properties (on ICU) that names, keys and the RON writer need.
#include <string>
#include <string_view>

namespace kv::unicode {

bool is_white_space(char32_t c);  // the White_Space property
// Removes White_Space characters from both ends of valid UTF-8.
std::string_view trim(std::string_view s);
// Full lower-case mapping of valid UTF-8, final sigma included ("ΟΔΟΣ" -> "οδος").
std::string to_lower(std::string_view s);
// True for characters a string literal must write as \u{...}: not printable (general categories
// Cc, Cf, Cs, Co, Cn, Zl, Zp, and Zs other than U+0020) or Grapheme_Extend.
bool needs_escape(char32_t c);

}  // namespace kv::unicode
