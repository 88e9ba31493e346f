#include "ui/plot/update.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "util/utf8.hpp"

namespace kv::ui::plot {
namespace {

// Valid UTF-8 with quotes, backslashes and control characters escaped; runs between them are
// copied whole.
void append_escaped_utf8(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                out.append("\\u00");
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xf]);
        }
    }
    out.append(s.data() + run, s.size() - run);
}

#if defined(__x86_64__)
// For n ≥ 32 on processors with AVX2: 64 bytes a round, the vectors' tests independent of each
// other. Signed bytes: those from 0x80 up are negative; and a quote (0x22) xor 2 is 0x20, so after
// the xor one comparison finds quotes, control characters (still below 0x20) and bytes from 0x80
// up together. No lambdas inside: they would not take the target.
__attribute__((target("avx2"))) bool plain_avx2(const char* p, std::size_t n) {
    const __m256i two = _mm256_set1_epi8(2);
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i limit = _mm256_set1_epi8(0x21);
    __m256i any = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
        const __m256i low = _mm256_or_si256(_mm256_cmpgt_epi8(limit, _mm256_xor_si256(a, two)),
                                            _mm256_cmpgt_epi8(limit, _mm256_xor_si256(b, two)));
        const __m256i slashes =
            _mm256_or_si256(_mm256_cmpeq_epi8(a, backslash), _mm256_cmpeq_epi8(b, backslash));
        any = _mm256_or_si256(any, _mm256_or_si256(low, slashes));
    }
    // The rest, in vectors that may overlap what was seen.
    for (;; i += 32) {
        const std::size_t at = std::min(i, n - 32);
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
        any = _mm256_or_si256(any, _mm256_cmpgt_epi8(limit, _mm256_xor_si256(v, two)));
        any = _mm256_or_si256(any, _mm256_cmpeq_epi8(v, backslash));
        if (at + 32 >= n) break;
    }
    return _mm256_testz_si256(any, any) != 0;
}

// For 16 ≤ n ≤ 32 (and longer texts without AVX2).
bool plain_sse2(const char* p, std::size_t n) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(' ');  // a signed comparison, as above
    __m128i any = _mm_setzero_si128();
    for (std::size_t i = 0;; i += 16) {
        const std::size_t at = std::min(i, n - 16);
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
        any = _mm_or_si128(any, _mm_cmplt_epi8(v, space));
        any = _mm_or_si128(any, _mm_cmpeq_epi8(v, quote));
        any = _mm_or_si128(any, _mm_cmpeq_epi8(v, backslash));
        if (at + 16 >= n) break;
    }
    return _mm_movemask_epi8(any) == 0;
}
#else
// Elsewhere, byte by byte.
bool plain_scalar(std::string_view s) {
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return false;
    }
    return true;
}
#endif

// Whether a JSON string holds `s` as it is: no quote, backslash, control character or byte from
// 0x80 up. Path texts and rows are plain all through and make up most of a batch, so this must run
// at about the speed of a copy: whole vectors, the last one overlapping the one before, and short
// texts padded to one vector.
bool plain(std::string_view s) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2 && s.size() >= 32) return plain_avx2(s.data(), s.size());
    if (s.size() >= 16) return plain_sse2(s.data(), s.size());
    char padded[16];
    std::memset(padded, 'a', sizeof padded);
    if (!s.empty()) std::memcpy(padded, s.data(), s.size());
    return plain_sse2(padded, sizeof padded);
#else
    return plain_scalar(s);
#endif
}

// The text of a JSON string, without its quotes.
void append_string_text(std::string& out, std::string_view s) {
    if (plain(s)) {
        out.append(s);
    } else if (utf8::valid(s)) {
        append_escaped_utf8(out, s);
    } else {
        append_escaped_utf8(out, utf8::lossy(s));
    }
}

}  // namespace

std::string encode_updates(std::span<const PlotUpdate> batch) {
    std::size_t size = 2;
    for (const PlotUpdate& u : batch)
        size += u.id.size() + u.attr.size() + u.value.size() + 12;
    std::string out;
    out.reserve(size);
    out.push_back('[');
    for (const PlotUpdate& u : batch) {
        out.append(out.size() > 1 ? ",[\"" : "[\"");
        append_string_text(out, u.id);
        out.append("\",\"");
        append_string_text(out, u.attr);
        out.append("\",\"");
        append_string_text(out, u.value);
        out.append("\"]");
    }
    out.push_back(']');
    return out;
}

}  // namespace kv::ui::plot
