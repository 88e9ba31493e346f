#include "util/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include "util/utf8.hpp"

namespace kv::unicode {
namespace {

bool all_ascii(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

}  // namespace

bool is_white_space(char32_t c) {
    return u_hasBinaryProperty(UChar32(c), UCHAR_WHITE_SPACE);
}

std::string_view trim(std::string_view s) {
    return utf8::trim_if(s, is_white_space);
}

std::string to_lower(std::string_view s) {
    std::string out;
    if (all_ascii(s)) {
        out.assign(s);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    // The root locale ("") gives Unicode's full, language-neutral mapping, with the context of
    // final sigma; the default locale would bring in Turkish or Lithuanian rules.
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(s.size()));
    UErrorCode err = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())),
                              sink, nullptr, err);
    if (U_FAILURE(err)) return std::string(s);
    return out;
}

bool needs_escape(char32_t c) {
    if (c < 0x80) return c < 0x20 || c == 0x7F;
    switch (u_charType(UChar32(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return true;
        default:
            return u_hasBinaryProperty(UChar32(c), UCHAR_GRAPHEME_EXTEND);
    }
}

}  // namespace kv::unicode
