#include "export/text_read.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace kv::exports {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// from_chars reports both ends of the double's range as out of range. A text it accepted whose
// first significant digit sits below the smallest double is an underflow (a zero); anything else
// is an overflow.
bool underflows(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') ++i;
    long magnitude = 0;  // decimal exponent of the first non-zero digit, before the exponent part
    bool found = false;
    long int_digits = 0;
    while (i < text.size() && is_digit(text[i])) {
        if (!found && text[i] != '0') {
            found = true;
            magnitude = -int_digits;  // corrected by the count of integer digits below
        }
        ++int_digits;
        ++i;
    }
    if (found) magnitude += int_digits - 1;
    if (i < text.size() && text[i] == '.') {
        ++i;
        long place = 0;
        while (i < text.size() && is_digit(text[i])) {
            --place;
            if (!found && text[i] != '0') {
                found = true;
                magnitude = place;
            }
            ++i;
        }
    }
    if (!found) return true;
    long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        while (i < text.size() && is_digit(text[i])) {
            if (exponent < 1'000'000) exponent = exponent * 10 + (text[i] - '0');
            ++i;
        }
        if (negative) exponent = -exponent;
    }
    return magnitude + exponent < 0;
}

}  // namespace

std::optional<std::uint32_t> read_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFF'FFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::optional<double> read_f64(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value = 0.0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ptr != end) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        if (!underflows(text)) return std::nullopt;
        return text.front() == '-' ? -0.0 : 0.0;
    }
    if (ec != std::errc() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t at = i;
        const char32_t c = utf8::next(text, i);
        // A bad byte decodes as U+FFFD, which is not white space.
        if (unicode::is_white_space(c)) {
            if (at > start) out.push_back(text.substr(start, at - start));
            start = i;
        }
    }
    if (text.size() > start) out.push_back(text.substr(start));
    return out;
}

}  // namespace kv::exports
