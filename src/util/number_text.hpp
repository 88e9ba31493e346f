#pragma once
// Locale-independent number text in the forms files, protocol lines and labels use.
#include <string>

namespace kv::num {

// Shortest decimal that reads back as the same f32, in plain positional notation, never an
// exponent: 1e-7f -> "0.0000001", 1e11f -> "100000000000". With `dot_zero`, whole numbers get
// ".0" ("3.0", "-0.0"); without it they do not ("3", "-0"). NaN is "NaN" ("-NaN" with the sign
// bit set); infinities "inf"/"-inf" (never ".0").
void append_f32(std::string& out, float v, bool dot_zero = true);
std::string f32(float v, bool dot_zero = true);

// The same for f64 (shortest round-trip digits of the double).
void append_f64(std::string& out, double v, bool dot_zero = true);
std::string f64(double v, bool dot_zero = true);

// `{:.N}`: exactly N decimals, rounded from the exact binary value, ties to even; NaN "NaN",
// infinities "inf"/"-inf". `{:+.N}` adds "+" before non-negative values (also +0.0, "+inf").
std::string fixed(double v, int decimals);
std::string fixed_signed(double v, int decimals);
// Appends `{:.N}` (`{:+.N}` with `plus`) to `out`; negative `decimals` count as 0.
void append_fixed(std::string& out, double v, int decimals, bool plus = false);

}  // namespace kv::num
