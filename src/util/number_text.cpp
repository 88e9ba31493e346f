#include "util/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace kv::num {
namespace {

// Lays out the shortest digits that std::to_chars found in scientific form ("-1.2345e+07")
// positionally into `dst`, which has room for any double (at most 309 integer digits), and
// returns the end. `sci` is never NaN or infinite. Building the text locally and appending it
// once keeps this cheap: files and frames hold hundreds of thousands of floats.
char* layout_scientific(char* dst, const char* sci, const char* end, bool dot_zero) {
    const char* p = sci;
    if (*p == '-') {
        *dst++ = '-';
        ++p;
    }
    // Mantissa digits without the point, then the decimal exponent of the first digit.
    char digits[24];
    int n = 0;
    for (; p != end && *p != 'e'; ++p) {
        if (*p != '.') digits[n++] = *p;
    }
    int exp = 0;
    if (p != end) {
        ++p;  // 'e'
        const bool neg = *p == '-';
        ++p;  // to_chars always writes the exponent's sign
        for (; p != end; ++p)
            exp = exp * 10 + (*p - '0');
        if (neg) exp = -exp;
    }
    const int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
        *dst++ = '0';
        *dst++ = '.';
        std::memset(dst, '0', static_cast<std::size_t>(-point));
        dst += -point;
        std::memcpy(dst, digits, static_cast<std::size_t>(n));
        dst += n;
    } else if (point >= n) {
        std::memcpy(dst, digits, static_cast<std::size_t>(n));
        dst += n;
        std::memset(dst, '0', static_cast<std::size_t>(point - n));
        dst += point - n;
        if (dot_zero) {
            *dst++ = '.';
            *dst++ = '0';
        }
    } else {
        std::memcpy(dst, digits, static_cast<std::size_t>(point));
        dst += point;
        *dst++ = '.';
        std::memcpy(dst, digits + point, static_cast<std::size_t>(n - point));
        dst += n - point;
    }
    return dst;
}

template <class F>
bool append_special(std::string& out, F v) {
    if (std::isnan(v)) {
        out.append(std::signbit(v) ? "-NaN" : "NaN");
        return true;
    }
    if (std::isinf(v)) {
        out.append(v < 0 ? "-inf" : "inf");
        return true;
    }
    return false;
}

template <class F>
void append_shortest(std::string& out, F v, bool dot_zero) {
    if (append_special(out, v)) return;
    char sci[40];
    const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    char text[400];
    const char* e = layout_scientific(text, sci, r.ptr, dot_zero);
    out.append(text, static_cast<std::size_t>(e - text));
}

}  // namespace

void append_f32(std::string& out, float v, bool dot_zero) {
    append_shortest(out, v, dot_zero);
}

std::string f32(float v, bool dot_zero) {
    std::string s;
    append_f32(s, v, dot_zero);
    return s;
}

void append_f64(std::string& out, double v, bool dot_zero) {
    append_shortest(out, v, dot_zero);
}

std::string f64(double v, bool dot_zero) {
    std::string s;
    append_f64(s, v, dot_zero);
    return s;
}

void append_fixed(std::string& out, double v, int decimals, bool plus) {
    // Like Rust, NaN never carries a sign, not even with "+".
    if (std::isnan(v)) {
        out.append("NaN");
        return;
    }
    if (plus && !std::signbit(v)) out.push_back('+');
    if (std::isinf(v)) {
        out.append(v < 0 ? "-inf" : "inf");
        return;
    }
    if (decimals < 0) decimals = 0;
    // libstdc++ rounds the exact binary value, ties to even, whatever the locale or the FPU's
    // rounding mode. A double has at most 309 integer digits.
    const std::size_t cap = 312 + static_cast<std::size_t>(decimals);
    char small[400];
    std::string large;
    char* buf = small;
    if (cap > sizeof small) {
        large.resize(cap);
        buf = large.data();
    }
    auto r = std::to_chars(buf, buf + cap, v, std::chars_format::fixed, decimals);
    if (r.ec == std::errc{}) out.append(buf, r.ptr);
}

std::string fixed(double v, int decimals) {
    std::string s;
    append_fixed(s, v, decimals, false);
    return s;
}

std::string fixed_signed(double v, int decimals) {
    std::string s;
    append_fixed(s, v, decimals, true);
    return s;
}

}  // namespace kv::num
