/*
 * Reads RON text by recursive descent: a cursor, p_, moves forward between begin_ and end_, and
 * the methods consume tokens from it or throw detail::ReadError carrying byte offsets.
 * run_reader() is the way in: it applies the leading enable attributes to the options, calls the
 * supplied read function, refuses trailing text, and turns what was thrown into a "line:column:
 * message" string. Structures are read as a strict sequence, an opening call that enters a nesting
 * level, then one call per field or item, and a closing step that consumes the bracket and leaves
 * the level. skip_value() walks the same grammar without storing anything. For long lists,
 * item_spans() finds the element boundaries, part() makes a reader over one range of the text, and
 * finish_read_list() moves the main reader past the list.
 */
#include "ron/reader.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <thread>

#include "ron/ron.hpp"
#include "util/utf8.hpp"

namespace kv::ron {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_ascii_ident_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_ascii_ident_rest(char c) {
    return is_ascii_ident_start(c) || is_digit(c);
}

// The value is worked out for hexadecimal first and then held against the base, so '9' in base 8
// and 'e' in base 10 both give -1. The second case is what lets a run of decimal digits stop
// before an exponent.
int digit_value(char c, int base) {
    int d;
    if (c >= '0' && c <= '9') {
        d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
    } else {
        return -1;
    }
    return d < base ? d : -1;
}

// The scalar value at `p` and its length in bytes; 0 when the bytes there are not valid UTF-8.
std::size_t decode(const char* p, const char* end, char32_t& c) {
    // Reads *p at once, so p must be before end. The leading byte alone gives the length: 110xxxxx
    // means 2 bytes, 1110xxxx 3 and 11110xxx 4. A continuation byte such as 0x80 matches none of
    // these and yields 0.
    const auto b = static_cast<unsigned char>(*p);
    const std::size_t len = b < 0x80         ? 1
                            : (b >> 5) == 6  ? 2
                            : (b >> 4) == 14 ? 3
                            : (b >> 3) == 30 ? 4
                                             : 0;
    // A character cut off by the end of the range counts as invalid, which also keeps the view
    // below inside the text.
    if (len == 0 || static_cast<std::size_t>(end - p) < len) return 0;
    const std::string_view s(p, len);
    if (!kv::utf8::valid(s)) return 0;
    std::size_t i = 0;
    c = kv::utf8::next(s, i);
    return len;
}

// Text from the input shown in a message: at most 64 characters and then "…", with control
// characters and bytes that are not UTF-8 escaped, so that a message stays one short line
// whatever the input holds. The positions beside it stay exact.
constexpr std::size_t kShownChars = 64;

std::string shown(std::string_view text) {
    std::string s;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++chars) {
        // Tested before the next character is taken, so a text of exactly 64 characters is shown
        // whole, and the ellipsis appears when there is a 65th. An escape counts as one character
        // however long it prints.
        if (chars == kShownChars) {
            s += "\u2026";
            break;
        }
        char32_t c = 0;
        const std::size_t n = decode(text.data() + i, text.data() + text.size(), c);
        if (n == 0) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
            s += buf;
            // A bad byte is escaped alone and decoding resumes at the very next one, so valid
            // characters after it are still shown as themselves.
            ++i;
            continue;
        }
        if (c == '\n') {
            s += "\\n";
        } else if (c == '\r') {
            s += "\\r";
        } else if (c == '\t') {
            s += "\\t";
        } else if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
            s += buf;
        } else {
            s.append(text.substr(i, n));
        }
        i += n;
    }
    return s;
}

// Appended, not "`" + shown(name): GCC 12 warns falsely of an overlap in that concatenation.
std::string quoted(std::string_view name) {
    std::string out = "`";
    out += shown(name);
    out += '`';
    return out;
}

std::string count_words(std::size_t n) {
    if (n == 0) return "zero elements";
    if (n == 1) return "one element";
    return std::to_string(n) + " elements";
}

}  // namespace

// The reader keeps pointers into the text and hands out names as views of it, so the text must
// outlive both. begin_ is the origin for the offsets in errors, while p_ moves.
Reader::Reader(std::string_view text, const Options& options)
    : begin_(text.data()),
      p_(text.data()),
      end_(text.data() + text.size()),
      opt_(options),
      memory_left_(options.memory_limit) {}

void Reader::over_memory_limit() const {
    fail("The values need more memory than the text's size allows");
}

// Reports at the cursor, so a caller must still be standing on the offending character; once it
// has moved on it needs fail_at() or fail_span().
void Reader::fail(std::string message) const {
    fail_at(offset(), std::move(message));
}

// Equal ends mark a point rather than a range, and format_error() then prints a single position.
void Reader::fail_at(std::size_t at, std::string message) const {
    throw detail::ReadError{at, at, std::move(message)};
}

void Reader::fail_span(std::size_t from, std::size_t to, std::string message) const {
    throw detail::ReadError{from, to, std::move(message)};
}

// Running out of input takes precedence over the caller's message, since "Expected comma" at the
// end of a truncated text would hide the real cause.
void Reader::fail_eof_or(std::string_view message) const {
    fail(p_ == end_ ? std::string("Unexpected end of RON") : std::string(message));
}

void Reader::too_deep() const {
    fail("Exceeded recursion limit of " + std::to_string(opt_.recursion_limit) + " nested levels");
}

// Loops until a byte starts neither white space nor a comment, because the two may alternate in
// any number. A '/' not followed by '/' or '*' also stops it and is left for the caller to reject.
void Reader::skip_ws_slow() {
    while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x0B || c == 0x0C) {
            ++p_;
            continue;
        }
        const std::size_t left = static_cast<std::size_t>(end_ - p_);
        if (c == '/' && left >= 2 && p_[1] == '/') {
            // The newline is not consumed here; the outer loop takes it as white space.
            while (p_ != end_ && *p_ != '\n')
                ++p_;
            continue;
        }
        if (c == '/' && left >= 2 && p_[1] == '*') {
            // Block comments nest.
            const std::size_t start = offset();
            std::size_t level = 0;
            do {
                // An unclosed comment runs to the end of the text, so the error points back to
                // where the outermost one opened.
                if (end_ - p_ < 2) fail_at(start, "Unclosed block comment");
                if (p_[0] == '/' && p_[1] == '*') {
                    ++level;
                    p_ += 2;
                } else if (p_[0] == '*' && p_[1] == '/') {
                    --level;
                    p_ += 2;
                } else {
                    ++p_;
                }
            } while (level > 0);
            continue;
        }
        // U+0085, and U+200E, U+200F, U+2028, U+2029.
        if (c == 0xC2 && left >= 2 && static_cast<unsigned char>(p_[1]) == 0x85) {
            p_ += 2;
            continue;
        }
        if (c == 0xE2 && left >= 3 && static_cast<unsigned char>(p_[1]) == 0x80) {
            const auto d = static_cast<unsigned char>(p_[2]);
            if (d == 0x8E || d == 0x8F || d == 0xA8 || d == 0xA9) {
                p_ += 3;
                continue;
            }
        }
        return;
    }
}

void Reader::expect(char c, std::string_view message) {
    skip_ws();
    if (p_ != end_ && *p_ == c) {
        ++p_;
        return;
    }
    fail_eof_or(message);
}

// ---- Identifiers ----

// Bytes of the identifier at `p`, 0 when none starts there. Raw strings and byte literals are
// not identifiers although they start with a letter.
std::size_t Reader::ident_length(const char* p) const {
    if (p == end_) return 0;
    const std::size_t left = static_cast<std::size_t>(end_ - p);
    // The raw form has no separate rule for its first character: a digit may directly follow r#.
    if (*p == 'r' && left >= 2 && p[1] == '#') {
        // r#name, with . + - allowed inside.
        const char* q = p + 2;
        while (q != end_) {
            if (is_ascii_ident_rest(*q) || *q == '.' || *q == '+' || *q == '-') {
                ++q;
                continue;
            }
            char32_t c;
            // An ASCII byte that failed the test above gets length 0 and ends the name without a
            // property lookup; c is read only when decode() has set it.
            const std::size_t len = static_cast<unsigned char>(*q) >= 0x80 ? decode(q, end_, c) : 0;
            if (len == 0 || !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_XID_CONTINUE))
                break;
            q += len;
        }
        // Nothing usable after r# means this is no identifier. That is how r#"text"# gets 0 and is
        // told apart from r#name.
        return q == p + 2 ? 0 : static_cast<std::size_t>(q - p);
    }
    if ((*p == 'r' && left >= 2 && p[1] == '"') ||
        (*p == 'b' && left >= 2 && (p[1] == '"' || p[1] == '\'')) ||
        (*p == 'b' && left >= 3 && p[1] == 'r' && (p[2] == '"' || p[2] == '#'))) {
        return 0;
    }
    const char* q = p;
    bool start = true;
    while (q != end_) {
        // The first character is held to the stricter start rule, so "a1" is a name while "1a" has
        // length 0.
        if (start ? is_ascii_ident_start(*q) : is_ascii_ident_rest(*q)) {
            ++q;
            start = false;
            continue;
        }
        char32_t c;
        const std::size_t len = static_cast<unsigned char>(*q) >= 0x80 ? decode(q, end_, c) : 0;
        if (len == 0 || !u_hasBinaryProperty(static_cast<UChar32>(c),
                                             start ? UCHAR_XID_START : UCHAR_XID_CONTINUE)) {
            break;
        }
        q += len;
        start = false;
    }
    return static_cast<std::size_t>(q - p);
}

// The result is a view into the text with any r# removed, while the cursor moves over the full
// token. For r#type it returns "type" and advances 6 bytes.
std::string_view Reader::ident() {
    skip_ws();
    const std::size_t len = ident_length(p_);
    if (len == 0) fail_eof_or("Expected identifier");
    std::string_view name(p_, len);
    p_ += len;
    if (name.size() > 2 && name[0] == 'r' && name[1] == '#') name.remove_prefix(2);
    return name;
}

// Skips white space but leaves the name itself unread. To step over it a caller must use
// ident_length() again, not name.size(), which is 2 short for an r# name.
bool Reader::peek_ident(std::string_view& name) {
    skip_ws();
    const std::size_t len = ident_length(p_);
    if (len == 0) return false;
    name = std::string_view(p_, len);
    if (name.size() > 2 && name[0] == 'r' && name[1] == '#') name.remove_prefix(2);
    return true;
}

// ---- Scalars ----

bool Reader::read_bool() {
    skip_ws();
    const std::size_t len = ident_length(p_);
    // The whole identifier is compared, so "trueish" is not read as true with a remainder. The r#
    // prefix is still included here, which makes r#true no boolean.
    const std::string_view w(p_, len);
    if (w == "true" || w == "false") {
        p_ += len;
        return w.size() == 4;
    }
    fail_eof_or("Expected boolean");
}

// One number token of the grammar, checked but not converted.
struct Reader::Number {
    const char* start;     // the sign, if any
    const char* body;      // after the sign and a base prefix
    const char* body_end;  // before a type suffix
    // For "-12u8", start is at the sign, body at '1', body_end at 'u' and end after the '8'. For
    // "inff32", body_end lies after "inf".
    const char* end;
    bool negative = false;
    int base = 10;
    bool is_float = false;
    bool special = false;  // inf or NaN
    int int_bits = 0;      // width of an i/u suffix
    bool int_signed = false;
};

// Works on a local pointer and moves p_ only when a complete token has been accepted. Errors
// inside a token span from its sign to the point where it went wrong, with the caller's
// description of what was expected.
Reader::Number Reader::lex_number(const char* what) {
    skip_ws();
    if (p_ == end_) fail_eof_or(what);
    Number n{};
    n.start = p_;
    const char* q = p_;
    if (*q == '+' || *q == '-') {
        n.negative = *q == '-';
        ++q;
    }
    auto fail_token = [&](const char* to) {
        fail_span(static_cast<std::size_t>(n.start - begin_), static_cast<std::size_t>(to - begin_),
                  what);
    };
    // Nothing of a number here at all: the error is at this point.
    if (q == end_ || !(is_digit(*q) || *q == '.' || *q == 'i' || *q == 'N')) {
        // A sign that is the last thing in the text is reported as a span over the sign.
        if (q == end_ && q != p_) fail_token(q);
        fail(what);
    }
    if (q != end_ && (*q == 'i' || *q == 'N')) {
        // Takes the longest identifier before comparing, so "info" is refused as a whole and not
        // read as "inf" followed by "o".
        const std::string_view w(q, ident_length(q));
        if (w == "inf" || w == "NaN" || w == "inff32" || w == "inff64" || w == "NaNf32" ||
            w == "NaNf64") {
            n.body = q;
            n.body_end = q + 3;
            n.end = q + w.size();
            n.is_float = true;
            n.special = true;
            p_ = n.end;
            return n;
        }
        fail_token(q + w.size());
    }
    // Needs a real digit first, so "_1" and "0x_1" are refused, while "1__0" and "1_" pass. In
    // base 16 the letters a to f count as digits and are never taken for an exponent or suffix.
    auto digits = [&](int base) {
        // A digit first, then digits and underscores.
        if (q == end_ || digit_value(*q, base) < 0) return false;
        while (q != end_ && (*q == '_' || digit_value(*q, base) >= 0))
            ++q;
        return true;
    };
    if (end_ - q >= 2 && q[0] == '0' && (q[1] == 'x' || q[1] == 'o' || q[1] == 'b')) {
        n.base = q[1] == 'x' ? 16 : q[1] == 'o' ? 8 : 2;
        q += 2;
        n.body = q;
        if (!digits(n.base)) fail_token(q);
    } else {
        n.body = q;
        const bool whole = digits(10);
        bool fraction = false;
        // Either side of the point may be empty, as in "1." and ".5", but not both.
        if (q != end_ && *q == '.') {
            ++q;
            fraction = digits(10);
            n.is_float = true;
            if (!whole && !fraction) fail_token(q);
        } else if (!whole) {
            fail_token(q == end_ ? q : q + 1);
        }
        if (q != end_ && (*q == 'e' || *q == 'E')) {
            ++q;
            if (q != end_ && (*q == '+' || *q == '-')) ++q;
            // Underscores are allowed between the exponent's sign and its first digit, as in
            // "1e_5"; digits() would refuse them, so they are passed over first.
            while (q != end_ && *q == '_')
                ++q;
            if (!digits(10)) fail_token(q);
            n.is_float = true;
        }
    }
    n.body_end = q;
    if (q != end_ && (*q == 'i' || *q == 'u' || *q == 'f')) {
        // The suffix is also read as a whole identifier, so "1i8x" fails instead of leaving an
        // "x". An f suffix turns "1f32" into a float and needs base 10; an integer suffix is
        // refused after a point or an exponent.
        const std::string_view s(q, ident_length(q));
        const std::string_view bits = s.substr(1);
        if (s[0] == 'f' && (bits == "32" || bits == "64") && n.base == 10) {
            n.is_float = true;
        } else if (s[0] != 'f' && !n.is_float &&
                   (bits == "8" || bits == "16" || bits == "32" || bits == "64" || bits == "128")) {
            n.int_bits = std::stoi(std::string(bits));
            n.int_signed = s[0] == 'i';
        } else {
            fail_token(q + s.size());
        }
        q += s.size();
    }
    // "12abc", "0b12": the token must end here.
    if (q != end_ && (is_ascii_ident_rest(*q) || static_cast<unsigned char>(*q) >= 0x80) &&
        ident_length(q) > 0) {
        fail_token(q + ident_length(q));
    }
    // Catches digits outside the base, which ident_length() does not see because a name cannot
    // start with one. In "0b12" the binary digits end after the 1, and the 2 is rejected here.
    if (q != end_ && is_digit(*q)) fail_token(q + 1);
    n.end = q;
    p_ = q;
    return n;
}

// Sign and magnitude are returned apart, so that one result type can hold both -2^63 and 2^64-1.
// The offsets go along so that out_of_bounds() can mark the token when its value does not fit.
Reader::Integer Reader::scan_integer() {
    skip_ws();
    // Fast path for the plain decimal integers every writer of ours produces (a project's
    // stored impulse responses are millions of them): up to 18 digits, which cannot overflow,
    // ended by a separator. Anything else takes the full lexer below.
    {
        const char* q = p_;
        const bool negative = q != end_ && *q == '-';
        if (negative) ++q;
        const char* digits = q;
        std::uint64_t m = 0;
        while (q != end_ && q - digits < 18 && *q >= '0' && *q <= '9') {
            m = m * 10 + static_cast<std::uint64_t>(*q - '0');
            ++q;
        }
        // The separator proves that the number is over: "12.5", "12u8", "1_000" and a 19-digit
        // number all stop at some other character. p_ has not moved in that case, so the full
        // lexer starts again at the sign.
        if (q != digits && (q == end_ || *q == ',' || *q == ')' || *q == ']' || *q == '}' ||
                            *q == ' ' || *q == '\n' || *q == '\r' || *q == '\t')) {
            const Integer out{negative, m, static_cast<std::size_t>(p_ - begin_),
                              static_cast<std::size_t>(q - begin_)};
            p_ = q;
            return out;
        }
    }
    const Number n = lex_number("Expected integer");
    Integer out{n.negative, 0, static_cast<std::size_t>(n.start - begin_),
                static_cast<std::size_t>(n.end - begin_)};
    if (n.is_float) fail_span(out.from, out.to, "Expected integer");
    bool overflow = false;
    for (const char* q = n.body; q != n.body_end; ++q) {
        if (*q == '_') continue;
        const auto d = static_cast<std::uint64_t>(digit_value(*q, n.base));
        const auto base = static_cast<std::uint64_t>(n.base);
        // Tests the next step before taking it, by asking whether magnitude * base + d would pass
        // 2^64-1. With magnitude 1844674407370955161 in base 10, a following 5 gives exactly the
        // maximum and is accepted, while a 6 is refused.
        if (out.magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
            overflow = true;
            break;
        }
        out.magnitude = out.magnitude * base + d;
    }
    if (overflow) out_of_bounds(out);
    // A type suffix bounds the value too.
    if (n.int_bits != 0 && n.int_bits < 128) {
        // For i8 max is 127, and a negative value may reach one further, to -128. For u8 it is
        // 255, and -0 is still accepted. A width of 64 is handled apart because shifting a 64-bit
        // value by 64 is undefined.
        const std::uint64_t max = n.int_signed       ? (std::uint64_t{1} << (n.int_bits - 1)) - 1
                                  : n.int_bits == 64 ? std::numeric_limits<std::uint64_t>::max()
                                                     : (std::uint64_t{1} << n.int_bits) - 1;
        const bool fits = n.int_signed
                              ? out.magnitude <= max + (out.negative ? 1 : 0)
                              : (!out.negative || out.magnitude == 0) && out.magnitude <= max;
        if (!fits) out_of_bounds(out);
    } else if (n.int_bits == 128 && !n.int_signed && out.negative && out.magnitude != 0) {
        out_of_bounds(out);
    }
    return out;
}

void Reader::out_of_bounds(const Integer& n) const {
    fail_span(n.from, n.to, "Integer is out of bounds");
}

template <class F>
F Reader::read_float() {
    const Number n = lex_number("Expected float");
    const auto from = static_cast<std::size_t>(n.start - begin_);
    const auto to = static_cast<std::size_t>(n.end - begin_);
    // Plain integers such as "3" are accepted as floats; a base prefix or an integer suffix is
    // not.
    if (n.base != 10 || n.int_bits != 0) fail_span(from, to, "Expected float");
    if (n.special) {
        const F v = *n.body == 'i' ? std::numeric_limits<F>::infinity()
                                   : std::numeric_limits<F>::quiet_NaN();
        // copysign is used because it sets the sign of a NaN as well as of an infinity.
        return std::copysign(v, n.negative ? F(-1) : F(1));
    }
    // from_chars takes neither a plus sign nor separators.
    char small[64];
    std::string large;
    char* buf = small;
    // The extra byte is for the minus sign. Dropping underscores can only make the text shorter,
    // so this length is always enough, and numbers of up to 63 characters need no allocation.
    const auto len = static_cast<std::size_t>(n.body_end - n.body) + 1;
    if (len > sizeof small) {
        large.resize(len);
        buf = large.data();
    }
    std::size_t k = 0;
    if (n.negative) buf[k++] = '-';
    for (const char* q = n.body; q != n.body_end; ++q) {
        if (*q != '_') buf[k++] = *q;
    }
    F v{};
    const auto r = std::from_chars(buf, buf + k, v);
    if (r.ec == std::errc::result_out_of_range) {
        // Too large is infinite, too small is zero, as Rust's parsing has it.
        const bool huge = [&] {
            long exp = 0;
            long lead = 0;   // digits before the point, leading zeros left out
            long zeros = 0;  // zeros after the point before the first other digit
            bool seen = false, point = false;
            std::size_t i = n.negative ? 1 : 0;
            for (; i < k && buf[i] != 'e' && buf[i] != 'E'; ++i) {
                if (buf[i] == '.') {
                    point = true;
                } else if (!point) {
                    if (seen || buf[i] != '0') {
                        seen = true;
                        ++lead;
                    }
                } else if (!seen) {
                    if (buf[i] == '0') {
                        ++zeros;
                    } else {
                        seen = true;
                    }
                }
            }
            if (i < k) {
                bool neg = false;
                ++i;
                if (i < k && (buf[i] == '+' || buf[i] == '-')) neg = buf[i++] == '-';
                // The exponent is capped on the way, so that any number of exponent digits can be
                // read without overflowing a long.
                for (; i < k; ++i)
                    exp = std::min(exp * 10 + (buf[i] - '0'), 100000L);
                if (neg) exp = -exp;
            }
            return (lead > 0 ? lead + exp : exp - zeros) > 0;
        }();
        v = huge ? std::numeric_limits<F>::infinity() : F(0);
        return std::copysign(v, n.negative ? F(-1) : F(1));
    }
    if (r.ec != std::errc{} || r.ptr != buf + k) fail_span(from, to, "Expected float");
    return v;
}

float Reader::read_f32() {
    return read_float<float>();
}

double Reader::read_f64() {
    return read_float<double>();
}

// ---- Strings and chars ----

char32_t Reader::read_escape(bool bytes, bool in_char) {
    // Entered with p_ on the backslash and left just after the escape. Later errors use this
    // position, so they point at the escape's start and not at the digit that broke it. The result
    // is one byte for byte strings and a code point for text.
    const std::size_t at = offset();  // the backslash
    ++p_;
    if (p_ == end_) fail("Unexpected end of RON");
    const char c = *p_++;
    auto hex = [&](std::size_t count) {
        char32_t v = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const int d = p_ != end_ ? digit_value(*p_, 16) : -1;
            if (d < 0) fail_at(at, "Invalid escape sequence: expected a hexadecimal digit");
            v = v * 16 + static_cast<char32_t>(d);
            ++p_;
        }
        return v;
    };
    switch (c) {
        case '"':
            return '"';
        case '\'':
            return '\'';
        case '\\':
            return '\\';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        case '0':
            return 0;
        case 'b':
            return 0x08;
        case 'f':
            return 0x0C;
        case 'x': {
            const char32_t v = hex(2);
            // In text a byte escape stands for an ASCII character only.
            if (!bytes && v > 0x7F)
                fail_at(at, "Invalid escape sequence: \\x above 0x7F in a string");
            return v;
        }
        case 'u': {
            if (bytes) fail_at(at, "Invalid escape sequence: \\u in a byte string");
            char32_t v = 0;
            if (p_ != end_ && *p_ == '{') {
                ++p_;
                std::size_t count = 0;
                while (p_ != end_ && *p_ != '}') {
                    const int d = digit_value(*p_, 16);
                    // The limit of six digits also keeps v below 2^24, so it cannot wrap around
                    // before the range check further down.
                    if (d < 0 || ++count > 6) {
                        fail_at(at, "Invalid escape sequence: expected 1 to 6 hexadecimal digits");
                    }
                    v = v * 16 + static_cast<char32_t>(d);
                    ++p_;
                }
                if (p_ == end_ || count == 0) {
                    fail_at(at, "Invalid escape sequence: expected 1 to 6 hexadecimal digits");
                }
                ++p_;
            } else {
                v = hex(4);
                if (v >= 0xD800 && v < 0xDC00 && !in_char && end_ - p_ >= 6 && p_[0] == '\\' &&
                    p_[1] == 'u') {
                    // A surrogate pair in the four-digit form.
                    p_ += 2;
                    const char32_t low = hex(4);
                    if (low < 0xDC00 || low > 0xDFFF)
                        fail_at(at, "Invalid escape sequence: lone surrogate");
                    return 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
                }
            }
            if ((v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) {
                fail_at(at, "Invalid escape sequence: not a Unicode scalar value");
            }
            return v;
        }
        default:
            fail_at(at, "Invalid escape sequence: unknown escape character");
    }
}

// A quoted string or byte string, `p_` on its opening quote; `out` may be null when skipping.
void Reader::read_quoted(std::string* out, bool bytes) {
    const std::size_t start = offset();
    ++p_;
    for (;;) {
        // Text between escapes is copied as one run. A run ends at a quote, a backslash or the end
        // of input; the first two are ASCII and never occur inside a multi-byte character, so
        // valid UTF-8 is not split by this.
        const char* run = p_;
        unsigned char high = 0;
        while (p_ != end_ && *p_ != '"' && *p_ != '\\')
            high |= static_cast<unsigned char>(*p_++);
        // high gathers the bits of every byte in the run, so a purely ASCII run skips the
        // validation. Byte strings may hold any byte and are not checked.
        if (high & 0x80 && !bytes) {
            if (auto e =
                    kv::utf8::validate(std::string_view(run, static_cast<std::size_t>(p_ - run)))) {
                fail_at(static_cast<std::size_t>(run - begin_) + e->valid_up_to, "Invalid UTF-8");
            }
        }
        if (out) out->append(run, p_);
        // A string that never closes is reported at its opening quote, as the cursor is by now at
        // the end of the text.
        if (p_ == end_) fail_at(start, "Expected end of string");
        if (*p_ == '"') {
            ++p_;
            return;
        }
        const char32_t c = read_escape(bytes, false);
        if (out) {
            if (bytes) {
                out->push_back(static_cast<char>(c));
            } else {
                kv::utf8::append(*out, c);
            }
        }
    }
}

// A raw string r"..." or r#"..."#, `p_` on the r.
void Reader::read_raw(std::string* out) {
    const std::size_t start = offset();
    ++p_;
    std::size_t hashes = 0;
    while (p_ != end_ && *p_ == '#') {
        ++hashes;
        ++p_;
    }
    if (p_ == end_ || *p_ != '"') fail_at(start, "Expected string");
    ++p_;
    const char* body = p_;
    for (;;) {
        // Backslashes mean nothing in a raw string, so the search goes straight from quote to
        // quote.
        const void* q = std::memchr(p_, '"', static_cast<std::size_t>(end_ - p_));
        if (!q) fail_at(start, "Expected end of string");
        const char* quote = static_cast<const char*>(q);
        std::size_t n = 0;
        while (n < hashes && quote + 1 + n != end_ && quote[1 + n] == '#')
            ++n;
        // A quote closes the string only with as many hashes behind it as there were in front. In
        // r#"a"b"# the quote after a has none and is part of the text. Counting stops at that
        // number, so a further hash is left unread after the literal.
        if (n == hashes) {
            const std::string_view text(body, static_cast<std::size_t>(quote - body));
            if (auto e = kv::utf8::validate(text)) {
                fail_at(static_cast<std::size_t>(body - begin_) + e->valid_up_to, "Invalid UTF-8");
            }
            if (out) out->append(text);
            p_ = quote + 1 + hashes;
            return;
        }
        p_ = quote + 1;
    }
}

void Reader::read_string(std::string& out) {
    // The quoted and raw readers append to their target, so old content has to go first.
    out.clear();
    skip_ws();
    if (p_ != end_ && *p_ == '"') {
        read_quoted(&out, false);
        return;
    }
    if (end_ - p_ >= 2 && *p_ == 'r' && (p_[1] == '"' || p_[1] == '#')) {
        read_raw(&out);
        return;
    }
    fail_eof_or("Expected string");
}

// A char 'a' or byte b'a', `p_` on the opening apostrophe.
void Reader::read_char(bool byte) {
    const std::size_t start = offset();
    ++p_;
    if (p_ == end_) fail("Unexpected end of RON");
    if (*p_ == '\\') {
        read_escape(byte, true);
    } else {
        char32_t c;
        const std::size_t len = decode(p_, end_, c);
        // Refuses an empty literal, a byte that does not start valid UTF-8 and, for a byte
        // literal, a character longer than one byte. The value is not kept, since this only checks
        // the form.
        if (len == 0 || *p_ == '\'' || (byte && len != 1)) fail_at(start, "Expected char");
        p_ += len;
    }
    if (p_ == end_ || *p_ != '\'') fail_at(start, "Expected end of char");
    ++p_;
}

// ---- Any value ----

void Reader::skip_value() {
    // Checks the syntax and moves past one value without building it. The level entered for a
    // bracket here is left again by next_item() when it meets the closing one, so no leave()
    // appears in this function.
    skip_ws();
    if (p_ == end_) fail("Unexpected end of RON");
    const char c = *p_;
    const std::size_t left = static_cast<std::size_t>(end_ - p_);
    switch (c) {
        case '(':
            enter();
            ++p_;
            skip_parens();
            return;
        case '[': {
            enter();
            ++p_;
            bool first = true;
            while (next_item(first, ']'))
                skip_value();
            return;
        }
        case '{': {
            enter();
            ++p_;
            bool first = true;
            while (next_item(first, '}')) {
                skip_value();
                expect(':', "Expected colon");
                skip_value();
            }
            return;
        }
        case '"':
            read_quoted(nullptr, false);
            return;
        case '\'':
            read_char(false);
            return;
        default:
            break;
    }
    if (is_digit(c) || c == '+' || c == '-' || c == '.') {
        // The lexer is run only for its check and its effect on the cursor. inf and NaN without a
        // sign do not come this way; they pass as bare names below.
        lex_number("Expected a value");
        return;
    }
    if (c == 'b' && left >= 2 && (p_[1] == '\'' || p_[1] == '"' || p_[1] == 'r')) {
        if (p_[1] == '\'') {
            // The b is stepped over here because the char, string and raw readers expect to start
            // on the quote or on the r.
            ++p_;
            read_char(true);
            return;
        }
        if (p_[1] == '"') {
            ++p_;
            read_quoted(nullptr, true);
            return;
        }
        if (left >= 3 && (p_[2] == '"' || p_[2] == '#')) {
            ++p_;
            read_raw(nullptr);
            return;
        }
    }
    // ident_length() settles whether r# begins a raw string or a raw identifier such as r#name,
    // which has to reach the name handling below.
    if (c == 'r' && left >= 2 && (p_[1] == '"' || p_[1] == '#') && ident_length(p_) == 0) {
        read_raw(nullptr);
        return;
    }
    const std::size_t len = ident_length(p_);
    if (len == 0) {
        char32_t cp = 0;
        const std::size_t n = decode(p_, end_, cp);
        fail(n == 0 ? std::string("Unexpected byte") : "Unexpected char " + shown({p_, n}));
    }
    // A bare name (true, None, a unit variant), or a name before a record, tuple or content.
    p_ += len;
    skip_ws();
    if (p_ != end_ && *p_ == '(') {
        enter();
        ++p_;
        skip_parens();
    }
}

// The inside of parentheses: fields "name: value", or tuple elements.
void Reader::skip_parens() {
    bool first = true;
    while (next_item(first, ')')) {
        // A name may be a field's label or the start of a value, and only a following colon tells
        // which. In (x: 1) the label is passed over; in (Some(1), 2) the cursor goes back, so that
        // skip_value() reads Some(1) whole.
        const std::size_t len = ident_length(p_);
        if (len != 0) {
            const char* name = p_;
            p_ += len;
            skip_ws();
            if (p_ != end_ && *p_ == ':') {
                ++p_;
            } else {
                p_ = name;
            }
        }
        skip_value();
    }
}

// ---- Structures ----

void Reader::open_struct(std::string_view name) {
    // The name before the parenthesis may be left out unless explicit_struct_names is set, but one
    // that is present must match. On return the cursor is just inside the parenthesis, ready for
    // next_field() with first set to true.
    skip_ws();
    const std::size_t len = ident_length(p_);
    if (len != 0) {
        const std::size_t at = offset();
        const std::string_view found = ident();
        if (found != name) {
            fail_span(at, at + len,
                      "Expected struct " + quoted(name) + " but found " + quoted(found));
        }
        skip_ws();
    } else if (opt_.explicit_struct_names) {
        fail_eof_or("Expected the explicit struct name " + quoted(name));
    }
    if (p_ == end_ || *p_ != '(') fail("Expected opening `(` for struct " + quoted(name));
    enter();
    ++p_;
}

// Returns true with the cursor after the colon, so the caller must read or skip the value before
// calling again. On false the closing parenthesis has been consumed and the level left. at is then
// the position of that parenthesis, otherwise that of the field's name.
bool Reader::next_field(bool& first, std::string_view& name, std::size_t& at) {
    skip_ws();
    if (!first) {
        // The comma is taken before the test for the closing parenthesis, which is what allows a
        // trailing one, as in (a: 1,).
        if (p_ != end_ && *p_ == ',') {
            ++p_;
            skip_ws();
        } else if (p_ == end_ || *p_ != ')') {
            fail_eof_or("Expected comma");
        }
    }
    first = false;
    if (p_ != end_ && *p_ == ')') {
        at = offset();
        ++p_;
        leave();
        return false;
    }
    at = offset();
    name = ident();
    skip_ws();
    if (p_ == end_ || *p_ != ':') fail_eof_or("Expected colon");
    ++p_;
    return true;
}

void Reader::open_bracket(char c, const char* message) {
    skip_ws();
    if (p_ == end_ || *p_ != c) fail_eof_or(message);
    enter();
    ++p_;
}

// Estimates the element count without reading the numbers and does not move the cursor; 0 means no
// estimate. A slash may start a comment holding commas or brackets of its own, so it gives up
// there.
std::size_t Reader::number_list_length() const {
    const auto* close = static_cast<const char*>(std::memchr(p_, ']', end_ - p_));
    if (close == nullptr) return 0;
    const auto bytes = static_cast<std::size_t>(close - p_);
    if (std::memchr(p_, '/', bytes) != nullptr) return 0;
    const auto commas = static_cast<std::size_t>(std::count(p_, close, ','));
    // n elements and the commas between them take at least 2n - 1 bytes, which bounds the guess.
    // "1,2,3" gives 3 by either measure, while a malformed ",,,,," has 5 commas but is held to 3.
    return std::min(commas + 1, bytes / 2 + 1);
}

// Must be called before each item, with first true at the start. It consumes separators, and on
// the closing bracket consumes that too and leaves the level entered at the opening. A true result
// guarantees only that some input is left, not that a value starts there.
bool Reader::next_item(bool& first, char close) {
    skip_ws();
    if (!first) {
        if (p_ != end_ && *p_ == ',') {
            ++p_;
            skip_ws();
        } else if (p_ == end_ || *p_ != close) {
            fail_eof_or("Expected comma");
        }
    }
    first = false;
    if (p_ != end_ && *p_ == close) {
        ++p_;
        leave();
        return false;
    }
    if (p_ == end_) fail("Unexpected end of RON");
    return true;
}

void Reader::open_paren() {
    open_bracket('(', "Expected opening `(`");
}

// Prepares for element i of n and returns normally when one may follow. A closing parenthesis here
// means too few: for n = 3 and (1, 2), the call with i = 2 reports a tuple of size 3 but 2
// elements found. Surplus elements are left to close_paren().
void Reader::tuple_item(std::size_t i, std::size_t n, const detail::Expectation& what) {
    skip_ws();
    if (i > 0) {
        if (p_ != end_ && *p_ == ',') {
            ++p_;
            skip_ws();
        } else if (p_ == end_ || *p_ != ')') {
            fail_eof_or("Expected comma");
        }
    }
    if (p_ == end_ || *p_ != ')') return;
    std::string expected;
    switch (what.kind) {
        case detail::Expectation::tuple:
            expected = "a tuple of size " + std::to_string(n);
            break;
        case detail::Expectation::array:
            expected = "an array of length " + std::to_string(n);
            break;
        case detail::Expectation::tuple_variant:
            expected = "tuple variant " + std::string(what.enum_name) +
                       "::" + std::string(what.variant) + " with " + std::to_string(n) +
                       " elements";
            break;
    }
    fail("Expected " + expected + " but found " + count_words(i) + " instead");
}

void Reader::close_paren() {
    // One trailing comma is allowed. Any further element fails here, since something other than
    // the parenthesis follows the comma.
    skip_ws();
    if (p_ != end_ && *p_ == ',') {
        ++p_;
        skip_ws();
    }
    if (p_ == end_ || *p_ != ')') fail_eof_or("Expected closing `)`");
    ++p_;
    leave();
}

// Looks ahead to tell named fields from tuple content. Empty parentheses count as fields. The
// cursor returns to the first character after the white space, so nothing of the content is
// consumed.
bool Reader::fields_follow() {
    skip_ws();
    if (p_ != end_ && *p_ == ')') return true;
    const std::size_t len = ident_length(p_);
    if (len == 0) return false;
    const char* save = p_;
    p_ += len;
    skip_ws();
    const bool colon = p_ != end_ && *p_ == ':';
    p_ = save;
    return colon;
}

// After some, the parenthesis is open and the caller has to finish with close_paren(). After
// implicit, nothing but white space has been consumed, and the value itself is next.
Reader::OptionForm Reader::open_option() {
    std::string_view name;
    if (peek_ident(name)) {
        if (name == "None") {
            p_ += ident_length(p_);
            return OptionForm::none;
        }
        if (name == "Some") {
            p_ += ident_length(p_);
            open_paren();
            return OptionForm::some;
        }
    }
    if (opt_.implicit_some) return OptionForm::implicit;
    fail_eof_or("Expected option");
}

std::string_view Reader::variant_name(std::size_t& at) {
    skip_ws();
    // Taken after the white space and before ident() moves on, so that a later unknown_variant()
    // can mark the name itself.
    at = offset();
    return ident();
}

void Reader::unknown_variant(std::string_view found, std::size_t at, std::string_view enum_name,
                             const std::string_view* names, std::size_t count) const {
    std::string m =
        "Unexpected variant named " + quoted(found) + " in enum " + quoted(enum_name) + ", ";
    if (count == 0) {
        m += "there are no variants";
    } else if (count == 1) {
        m += "expected " + quoted(names[0]) + " instead";
    } else if (count == 2) {
        m += "expected either " + quoted(names[0]) + " or " + quoted(names[1]) + " instead";
    } else {
        m += "expected one of " + quoted(names[0]);
        // The first and last names are written outside the loop, so three variants read "one of
        // `A`, `B`, or `C`".
        for (std::size_t i = 1; i + 1 < count; ++i)
            m += ", " + quoted(names[i]);
        m += ", or " + quoted(names[count - 1]) + " instead";
    }
    fail_span(at, at + found.size(), std::move(m));
}

void Reader::read_attributes() {
    static constexpr const char* bad = "Expected an `#![enable(...)]` attribute";
    skip_ws();
    // Several attributes may follow one another. They can only switch options on, and an option
    // set by the caller stays set.
    while (p_ != end_ && *p_ == '#') {
        ++p_;
        expect('!', bad);
        expect('[', bad);
        skip_ws();
        const std::size_t at = offset();
        // ident_length() is asked first because ident() would throw its own, less helpful message
        // when no name is there.
        if (ident_length(p_) == 0 || ident() != "enable") fail_at(at, bad);
        expect('(', bad);
        bool first = true;
        while (true) {
            skip_ws();
            // A closing parenthesis is accepted only after a first name, so an empty enable()
            // fails in ident(). This break is the loop's only normal exit, and it leaves the
            // cursor on the parenthesis for the step below.
            if (!first) {
                if (p_ != end_ && *p_ == ')') break;
            }
            const std::size_t name_at = offset();
            const std::string_view name = ident();
            if (name == "implicit_some") {
                opt_.implicit_some = true;
            } else if (name == "unwrap_newtypes") {
                opt_.unwrap_newtypes = true;
            } else if (name == "unwrap_variant_newtypes") {
                opt_.unwrap_variant_newtypes = true;
            } else if (name == "explicit_struct_names") {
                opt_.explicit_struct_names = true;
            } else {
                fail_span(name_at, name_at + name.size(), "No RON extension named " + quoted(name));
            }
            first = false;
            skip_ws();
            if (p_ != end_ && *p_ == ',') {
                ++p_;
                continue;
            }
            if (p_ == end_ || *p_ != ')')
                fail_eof_or("Expected closing `)]` after the enable attribute");
        }
        ++p_;
        expect(']', "Expected closing `)]` after the enable attribute");
        skip_ws();
    }
}

// ---- Long lists read in parts ----

std::optional<Reader::ItemSpans> Reader::item_spans(std::size_t min_bytes) const {
    // Scans ahead for the list's closing bracket without moving the cursor, which must be just
    // after the opening one. No result means that the list is too short or holds something this
    // simple scan does not follow.
    if (static_cast<std::size_t>(end_ - p_) < min_bytes) return std::nullopt;
    ItemSpans spans;
    std::size_t depth = 0;
    const char* item = p_;
    // Records the range from item up to the given end with leading blanks dropped, and returns
    // false if nothing but blanks was there. The offsets count from begin_, as part() expects
    // them.
    auto add = [&](const char* to) {
        const char* from = item;
        while (from != to && (*from == ' ' || *from == '\t' || *from == '\n' || *from == '\r'))
            ++from;
        spans.items.emplace_back(static_cast<std::size_t>(from - begin_),
                                 static_cast<std::size_t>(to - begin_));
        return from != to;
    };
    // Most of a long list is numbers inside its elements, where a comma does not matter: the
    // bytes that do are found by a table, one for the list's own level and one for deeper.
    static constexpr auto kMatters = [] {
        std::array<std::array<bool, 256>, 2> t{};
        for (const unsigned char c : std::string_view("()[]{}\"/'"))
            t[0][c] = t[1][c] = true;
        t[0][','] = true;
        return t;
    }();
    for (const char* q = p_; q != end_; ++q) {
        const auto& matters = kMatters[depth > 0 ? 1 : 0];
        // The end of input is tested right after each step, so a list that never closes gives no
        // result and the table is not indexed past the text.
        while (!matters[static_cast<unsigned char>(*q)])
            if (++q == end_) return std::nullopt;
        switch (*q) {
            case '(':
            case '[':
            case '{':
                ++depth;
                break;
            case ')':
            case '}':
                // A closer at the list's own level belongs to no element, so the text is malformed
                // and is not split.
                if (depth == 0) return std::nullopt;
                --depth;
                break;
            case ']':
                if (depth > 0) {
                    --depth;
                    break;
                }
                // A blank last element is the trailing comma's; a list with none is not worth it.
                if (!add(q)) spans.items.pop_back();
                if (spans.items.size() < 2 || static_cast<std::size_t>(q - p_) < min_bytes)
                    return std::nullopt;
                spans.end = static_cast<std::size_t>(q + 1 - begin_);
                return spans;
            case ',':
                if (depth == 0) {
                    // A blank element between commas is a syntax error, so the list is not split.
                    // In "(1,2),(3,4)]" the inner commas lie at depth 1, and two elements result.
                    if (!add(q)) return std::nullopt;
                    item = q + 1;
                }
                break;
            case '"':
                // r"..", r#".."#, b"..": their escapes are not the plain string's.
                if (q != begin_ && (std::isalnum(static_cast<unsigned char>(q[-1])) != 0 ||
                                    q[-1] == '#' || q[-1] == '_'))
                    return std::nullopt;
                // Brackets and commas inside a string must not count. A backslash takes the next
                // byte with it, so an escaped quote does not end the string.
                for (++q; q != end_ && *q != '"'; ++q)
                    if (*q == '\\' && ++q == end_) return std::nullopt;
                if (q == end_) return std::nullopt;
                break;
            // A slash may begin a comment and an apostrophe a char such as '[', and either could
            // hide a bracket or comma from this scan.
            case '/':
            case '\'':
                return std::nullopt;
            default:
                break;
        }
    }
    return std::nullopt;
}

Reader Reader::part(std::size_t from, std::size_t to, std::size_t memory) const {
    // begin_ stays that of the whole text, so error positions from a part need no correction. Only
    // the range and the memory allowance differ from the reader copied; its options come along.
    Reader r(*this);
    r.p_ = begin_ + from;
    r.end_ = begin_ + to;
    r.memory_left_ = memory;
    return r;
}

// Takes the place of the last next_item() call for a list read in parts: end is the offset just
// after the closing bracket, the memory the parts used is charged here, and leave() gives back the
// list's level.
void Reader::finish_read_list(std::size_t end, std::size_t used) {
    charge(used);
    p_ = begin_ + end;
    leave();
}

namespace detail {

std::size_t part_threads() {
    // hardware_concurrency() may return 0 when the number is not known, which the clamp turns into
    // 1.
    const unsigned hardware = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(hardware, 1, 8);
}

}  // namespace detail

// ---- Entry points ----

namespace detail {

namespace {

// Lines and columns start at 1. UTF-8 continuation bytes, 10xxxxxx, do not advance the column, so
// in "é=1" the '=' at byte 2 is in column 2. An offset past the end is treated as the end.
std::string position(std::string_view text, std::size_t at) {
    std::size_t line = 1;
    std::size_t column = 1;
    const std::size_t end = at < text.size() ? at : text.size();
    for (std::size_t i = 0; i < end; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++column;
        }
    }
    return std::to_string(line) + ":" + std::to_string(column);
}

}  // namespace

// A point gives "3:5: message" and a range "3:5-3:8: message", where the second position is the
// one just after the range.
std::string format_error(std::string_view text, std::size_t from, std::size_t to,
                         std::string_view message) {
    std::string s = position(text, from);
    if (to != from) {
        s += '-';
        s += position(text, to);
    }
    s += ": ";
    s += message;
    return s;
}

std::optional<std::string> run_reader(std::string_view text, const Options& options,
                                      void (*read)(Reader&, void*), void* target) {
    // Declared outside the try block so that the handlers can still ask where reading stopped.
    Reader r(text, options);
    try {
        // Has to come first, since the attributes change options that the reading of the value
        // depends on.
        r.read_attributes();
        read(r, target);
        if (!r.at_end()) r.fail("Non-whitespace trailing characters");
        return std::nullopt;
    } catch (const ReadError& e) {
        return format_error(text, e.from, e.to, e.message);
    } catch (const std::bad_alloc&) {
        return format_error(text, r.offset(), r.offset(), "out of memory");
    } catch (const std::exception& e) {
        // A custom field reader's own failure: reported where reading stopped.
        return format_error(text, r.offset(), r.offset(), e.what());
    }
}

void missing_field(Reader& r, std::size_t at, std::string_view field, std::string_view record) {
    r.fail_at(at, "Unexpected missing field named " + quoted(field) + " in " + quoted(record));
}

void duplicate_field(Reader& r, std::size_t at, std::string_view field, std::string_view record) {
    r.fail_span(at, at + field.size(),
                "Unexpected duplicate field named " + quoted(field) + " in " + quoted(record));
}

}  // namespace detail

}  // namespace kv::ron
