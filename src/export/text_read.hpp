#pragma once
// The readers the exports share for numbers and words typed by people or written in listings:
// console targets, enumeration and float values. Pure functions; any thread.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kv::exports {

// An unsigned 32-bit decimal: one optional leading "+", then ASCII digits only. None for an
// empty text, a lone sign, a "-", any other character or a value above 4294967295.
std::optional<std::uint32_t> read_u32(std::string_view text);

// A decimal number as the double nearest to it, with one optional leading "+" or "-". None for
// text that is not a number and for infinite or not-a-number results ("inf", "nan", "1e400");
// a value too small for a double reads as a zero of its sign.
std::optional<double> read_f64(std::string_view text);

// The pieces of a text between runs of White_Space characters, empty pieces dropped; views into
// `text`. Bytes that are not UTF-8 count as part of a word.
std::vector<std::string_view> words(std::string_view text);

}  // namespace kv::exports
