#pragma once
// Texts that go into page scripts and markup: JSON string literals and numbers. Any thread.
#include <optional>
#include <string>
#include <string_view>

namespace kv::shared_ui {

// A JSON string literal, double-quoted, safe inside a script body: never throws; invalid UTF-8
// becomes U+FFFD, and U+2028 and U+2029 are escaped.
std::string json_literal(std::string_view text);

// Shortest text that reads back as the same double, without exponent and without ".0"; every NaN
// is "NaN", the infinities "inf" and "-inf".
std::string number_text(double value);
// The same for a single-precision value.
std::string number_text_f32(float value);
// Exactly `decimals` digits after the point, ties to even; every NaN is "NaN".
std::string fixed_text(double value, int decimals);

// An element's `aria-label`: none for an empty name, so that its content names it.
std::optional<std::string> aria_label(std::string name);

}  // namespace kv::shared_ui
