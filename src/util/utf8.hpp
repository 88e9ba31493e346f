#pragma once
// UTF-8 validation, lossy decoding, and counting and cutting by Unicode scalar values.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kv::utf8 {

struct Error {
    std::size_t valid_up_to = 0;           // bytes before the bad sequence
    std::optional<std::size_t> error_len;  // length of the bad sequence; none when it is cut short
    // "invalid utf-8 sequence of {n} bytes from index {i}" or
    // "incomplete utf-8 byte sequence from index {i}".
    std::string message() const;
};

// Nothing when `s` is valid UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
std::optional<Error> validate(std::string_view s);
inline bool valid(std::string_view s) {
    return !validate(s);
}

// Every maximal invalid subpart becomes U+FFFD.
std::string lossy(std::string_view s);

// Decodes the scalar value starting at `i` of valid UTF-8 and advances `i` past it.
char32_t next(std::string_view s, std::size_t& i);
void append(std::string& out, char32_t c);

// Number of scalar values in valid UTF-8.
std::size_t count(std::string_view s);
// The longest prefix of valid UTF-8 holding at most `n` scalar values.
std::string_view truncate(std::string_view s, std::size_t n);

// Valid UTF-8 without the scalar values for which `drop` holds at its end, or at both ends; a
// view into `s`.
template <class Pred>
std::string_view trim_end_if(std::string_view s, Pred drop) {
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t lead = end - 1;
        while (lead > 0 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80)
            --lead;
        std::size_t i = lead;
        if (!drop(next(s, i))) break;
        end = lead;
    }
    return s.substr(0, end);
}

template <class Pred>
std::string_view trim_if(std::string_view s, Pred drop) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t i = begin;
        if (!drop(next(s, i))) break;
        begin = i;
    }
    return trim_end_if(s.substr(begin), drop);
}

// Appends `text` as a JSON string: quotation mark and reverse solidus escaped, \b \t \n \f \r,
// other control characters as \u00xx in lower case, everything else (solidus, non-ASCII) raw.
void append_json_string(std::string& out, std::string_view text);

}  // namespace kv::utf8
