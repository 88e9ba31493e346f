#include "ron/writer.hpp"

#include "util/number_text.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace kv::ron {

Writer::Writer(std::string& out, Style style, std::size_t recursion_limit)
    : out_(out), pretty_(style == Style::pretty), limit_(recursion_limit) {}

void Writer::fail(std::string message) {
    if (failed_) return;
    failed_ = true;
    error_ = std::move(message);
}

void Writer::write_f32(float v) {
    kv::num::append_f32(out_, v, true);
}

void Writer::write_f64(double v) {
    kv::num::append_f64(out_, v, true);
}

namespace {

void append_hex_escape(std::string& out, char32_t c) {
    static constexpr char digits[] = "0123456789abcdef";
    char buf[8];
    int n = 0;
    do {
        buf[n++] = digits[c & 0xF];
        c >>= 4;
    } while (c != 0);
    out.append("\\u{", 3);
    while (n > 0)
        out.push_back(buf[--n]);
    out.push_back('}');
}

// Characters below 0x80 that cannot stand as themselves.
bool ascii_needs_care(unsigned char c) {
    return c < 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '\\';
}

void append_ascii_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out.append("\\\"", 2);
            break;
        case '\'':
            out.append("\\'", 2);
            break;
        case '\\':
            out.append("\\\\", 2);
            break;
        case '\n':
            out.append("\\n", 2);
            break;
        case '\r':
            out.append("\\r", 2);
            break;
        case '\t':
            out.append("\\t", 2);
            break;
        case '\0':
            out.append("\\0", 2);
            break;
        default:
            append_hex_escape(out, c);
    }
}

}  // namespace

void Writer::write_str(std::string_view s) {
    const char* p = s.data();
    const char* const end = p + s.size();
    // Plain runs are copied whole; only escapes and non-ASCII text take the slow path.
    const char* run = p;
    bool checked = false;
    const std::size_t opened = out_.size();
    out_.push_back('"');
    while (p != end) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
            if (!ascii_needs_care(c)) {
                ++p;
                continue;
            }
            out_.append(run, p);
            append_ascii_escape(out_, c);
            run = ++p;
            continue;
        }
        if (!checked) {
            if (!kv::utf8::valid(s)) {
                // Only valid text can be written; the rest is replaced as lossy decoding does.
                // Escapes of the ASCII before this point are already out: start over.
                out_.resize(opened);
                write_str(kv::utf8::lossy(s));
                return;
            }
            checked = true;
        }
        std::size_t i = static_cast<std::size_t>(p - s.data());
        const std::size_t start = i;
        const char32_t cp = kv::utf8::next(s, i);
        if (kv::unicode::needs_escape(cp)) {
            out_.append(run, p);
            append_hex_escape(out_, cp);
            p = s.data() + i;
            run = p;
        } else {
            p += i - start;
        }
    }
    out_.append(run, p);
    out_.push_back('"');
}

bool Writer::open(char c, bool laid_out) {
    if (levels_.size() >= limit_) {
        fail("Exceeded recursion limit of " + std::to_string(limit_) + " nested levels");
        return false;
    }
    out_.push_back(c);
    levels_.push_back(laid_out ? lines : 0);
    if (pretty_ && laid_out) ++indent_;
    return true;
}

void Writer::close(char c) {
    const std::uint8_t s = levels_.back();
    levels_.pop_back();
    if (pretty_ && (s & lines)) {
        --indent_;
        // Every element line ends with a comma, the last one too.
        if (s & has_items) {
            out_.push_back(',');
            newline();
        }
    }
    out_.push_back(c);
}

void Writer::pretty_item(std::uint8_t state, bool later) {
    if (state & lines) {
        newline();
    } else if (later) {
        out_.push_back(' ');
    }
}

void Writer::newline() {
    out_.append("\r\n", 2);
    out_.append(indent_ * 4, ' ');
}

}  // namespace kv::ron
