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

// Copies n bytes from `src` to `dst` and says whether they can stand in a JSON string as they
// are: no quote, backslash, control character or byte from 0x80 up. Path texts and rows are plain
// all through and make up most of a batch, so checking rides along with the copy: each vector is
// loaded once, stored and tested, the last one overlapping the one before.
#if defined(__x86_64__)
// For n ≥ 32 on processors with AVX2, 64 bytes a round. Signed bytes: those from 0x80 up are
// negative; and a quote (0x22) xor 2 is 0x20, so after the xor one comparison finds quotes,
// control characters (still below 0x20) and bytes from 0x80 up together. No lambdas inside: they
// would not take the target.
__attribute__((target("avx2"))) bool copy_plain_avx2(const char* src, std::size_t n, char* dst) {
    const __m256i two = _mm256_set1_epi8(2);
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i limit = _mm256_set1_epi8(0x21);
    __m256i any = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 32), b);
        const __m256i low = _mm256_or_si256(_mm256_cmpgt_epi8(limit, _mm256_xor_si256(a, two)),
                                            _mm256_cmpgt_epi8(limit, _mm256_xor_si256(b, two)));
        const __m256i slashes =
            _mm256_or_si256(_mm256_cmpeq_epi8(a, backslash), _mm256_cmpeq_epi8(b, backslash));
        any = _mm256_or_si256(any, _mm256_or_si256(low, slashes));
    }
    for (; i < n; i += 32) {
        const std::size_t at = std::min(i, n - 32);
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + at));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + at), v);
        any = _mm256_or_si256(any, _mm256_cmpgt_epi8(limit, _mm256_xor_si256(v, two)));
        any = _mm256_or_si256(any, _mm256_cmpeq_epi8(v, backslash));
    }
    return _mm256_testz_si256(any, any) != 0;
}

// For 16 ≤ n (n < 32 where AVX2 is there).
bool copy_plain_sse2(const char* src, std::size_t n, char* dst) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(' ');  // a signed comparison, as above
    __m128i any = _mm_setzero_si128();
    for (std::size_t i = 0; i < n; i += 16) {
        const std::size_t at = std::min(i, n - 16);
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + at), v);
        any = _mm_or_si128(any, _mm_cmplt_epi8(v, space));
        any = _mm_or_si128(any, _mm_cmpeq_epi8(v, quote));
        any = _mm_or_si128(any, _mm_cmpeq_epi8(v, backslash));
    }
    return _mm_movemask_epi8(any) == 0;
}
#endif

bool copy_plain(std::string_view s, char* dst) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2 && s.size() >= 32) return copy_plain_avx2(s.data(), s.size(), dst);
    if (s.size() >= 16) return copy_plain_sse2(s.data(), s.size(), dst);
    // Ids and attribute names: padded to one vector and tested there.
    char padded[16];
    std::memset(padded, 'a', sizeof padded);
    if (!s.empty()) {
        std::memcpy(padded, s.data(), s.size());
        std::memcpy(dst, s.data(), s.size());
    }
    char ignored[16];
    return copy_plain_sse2(padded, sizeof padded, ignored);
#else
    bool plain = true;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        dst[i] = s[i];
        plain &= c >= 0x20 && c != '"' && c != '\\' && c < 0x80;
    }
    return plain;
#endif
}

// The batch's text, written through a cursor into a string sized once for the plain case and
// grown only when escapes make a text longer.
class Writer {
  public:
    explicit Writer(std::size_t estimate) { out_.resize(estimate); }

    void raw(std::string_view s) {
        room(s.size());
        std::memcpy(out_.data() + at_, s.data(), s.size());
        at_ += s.size();
    }

    // The text of a JSON string, without its quotes.
    void string_text(std::string_view s) {
        room(s.size());
        if (copy_plain(s, out_.data() + at_)) {
            at_ += s.size();
            return;
        }
        std::string escaped;
        append_escaped_utf8(escaped, utf8::valid(s) ? s : std::string_view(utf8::lossy(s)));
        raw(escaped);
    }

    std::string take() && {
        out_.resize(at_);
        return std::move(out_);
    }

  private:
    void room(std::size_t n) {
        if (at_ + n > out_.size()) out_.resize(std::max(out_.size() * 2, at_ + n));
    }

    std::string out_;
    std::size_t at_ = 0;
};

}  // namespace

std::string encode_updates(std::span<const PlotUpdate> batch) {
    std::size_t size = 2;
    for (const PlotUpdate& u : batch)
        size += u.id.size() + u.attr.size() + u.value.size() + 12;
    Writer out(size);
    out.raw("[");
    bool first = true;
    for (const PlotUpdate& u : batch) {
        out.raw(first ? "[\"" : ",[\"");
        first = false;
        out.string_text(u.id);
        out.raw("\",\"");
        out.raw(u.attr);  // a static name from ids.hpp, plain by construction
        out.raw("\",\"");
        out.string_text(u.value);
        out.raw("\"]");
    }
    out.raw("]");
    return std::move(out).take();
}

}  // namespace kv::ui::plot
