#include "util/utf8.hpp"

#include <fmt/format.h>

namespace kv::utf8 {
namespace {

inline bool is_cont(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// Length of the sequence a lead byte starts; 0 for bytes that never start one (continuation
// bytes, C0, C1, F5..FF).
inline int lead_width(unsigned char b) {
    if (b < 0x80) return 1;
    if (b < 0xC2) return 0;
    if (b < 0xE0) return 2;
    if (b < 0xF0) return 3;
    if (b < 0xF5) return 4;
    return 0;
}

// The allowed range of the second byte, which rules out overlong forms, surrogates and values
// above U+10FFFF.
inline bool second_ok(unsigned char lead, unsigned char b) {
    switch (lead) {
        case 0xE0:
            return b >= 0xA0 && b <= 0xBF;
        case 0xED:
            return b >= 0x80 && b <= 0x9F;
        case 0xF0:
            return b >= 0x90 && b <= 0xBF;
        case 0xF4:
            return b >= 0x80 && b <= 0x8F;
        default:
            return is_cont(b);
    }
}

struct Step {
    std::size_t len;  // bytes of the sequence (valid) or of its maximal invalid subpart
    bool valid;
    bool incomplete;  // the input ended inside a sequence that was valid so far
};

// Examines the sequence at `i` (< s.size()).
inline Step step(std::string_view s, std::size_t i) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    const unsigned char b0 = p[i];
    const int w = lead_width(b0);
    if (w == 1) return {1, true, false};
    if (w == 0) return {1, false, false};
    for (int k = 1; k < w; ++k) {
        if (i + k >= n) return {static_cast<std::size_t>(k), false, true};
        const unsigned char b = p[i + k];
        if (!(k == 1 ? second_ok(b0, b) : is_cont(b))) {
            return {static_cast<std::size_t>(k), false, false};
        }
    }
    return {static_cast<std::size_t>(w), true, false};
}

}  // namespace

std::string Error::message() const {
    if (error_len) {
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len,
                           valid_up_to);
    }
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Error> validate(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        // Runs of ASCII are the common case.
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const Step st = step(s, i);
        if (!st.valid) {
            Error e;
            e.valid_up_to = i;
            if (!st.incomplete) e.error_len = st.len;
            return e;
        }
        i += st.len;
    }
    return std::nullopt;
}

std::string lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    std::size_t run = 0;  // start of the valid bytes not yet copied
    while (i < s.size()) {
        const Step st = step(s, i);
        if (!st.valid) {
            out.append(s.substr(run, i - run));
            out.append("\xEF\xBF\xBD");
            i += st.len;
            run = i;
        } else {
            i += st.len;
        }
    }
    out.append(s.substr(run));
    return out;
}

char32_t next(std::string_view s, std::size_t& i) {
    if (i >= s.size()) return U'\uFFFD';
    const Step st = step(s, i);
    if (!st.valid) {
        // Never read past a bad sequence: it stands for one replacement character.
        i += st.len;
        return U'\uFFFD';
    }
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
    i += st.len;
    switch (st.len) {
        case 1:
            return p[0];
        case 2:
            return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
        case 3:
            return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        default:
            return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
                   (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    }
}

void append(std::string& out, char32_t c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::size_t count(std::string_view s) {
    std::size_t n = 0;
    for (char c : s)
        n += !is_cont(static_cast<unsigned char>(c));
    return n;
}

std::string_view truncate(std::string_view s, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (is_cont(static_cast<unsigned char>(s[i]))) continue;
        if (seen == n) return s.substr(0, i);
        ++seen;
    }
    return s;
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (u < 0x20) {
                    out += fmt::format("\\u{:04x}", u);
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

}  // namespace kv::utf8
