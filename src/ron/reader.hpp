#pragma once
// RON text reader: the whole published grammar (comments, record names, trailing commas, raw
// strings, every escape, integer bases and separators, inf/NaN, extension attributes), with
// errors positioned as line:column.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ron/writer.hpp"

namespace kv::ron {

struct Options {
    // The extensions a text may also switch on with #![enable(...)].
    bool implicit_some = false;
    bool unwrap_newtypes = false;
    bool unwrap_variant_newtypes = false;
    bool explicit_struct_names = false;
    std::size_t recursion_limit = default_recursion_limit;
    // Bytes the elements of all lists and maps may take together; a text that needs more fails
    // as soon as it does, before the memory is taken.
    std::size_t memory_limit = std::numeric_limits<std::size_t>::max();
};

namespace detail {
// Thrown inside the reader only; the entry points turn it into the error text.
struct ReadError {
    std::size_t from;
    std::size_t to;  // equal to `from` when the error is at one point
    std::string message;
};

// What a tuple of the wrong length was expected to be, for the length error.
struct Expectation {
    enum Kind { tuple, array, tuple_variant } kind;
    std::string_view enum_name{};
    std::string_view variant{};
};
}  // namespace detail

class Reader {
  public:
    explicit Reader(std::string_view text, const Options& options = {});

    const Options& options() const { return opt_; }

    template <class T>
    void read(T& v) {
        Codec<T>::read(*this, v);
    }
    template <class T>
    T read() {
        T v{};
        Codec<T>::read(*this, v);
        return v;
    }

    // Byte offset into the text; errors turn offsets into line:column.
    std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
    [[noreturn]] void fail(std::string message) const;
    [[noreturn]] void fail_at(std::size_t at, std::string message) const;
    [[noreturn]] void fail_span(std::size_t from, std::size_t to, std::string message) const;

    // Whitespace and comments.
    void skip_ws() {
        if (p_ != end_ && !may_start_ws(static_cast<unsigned char>(*p_))) return;
        skip_ws_slow();
    }
    bool at_end() {
        skip_ws();
        return p_ == end_;
    }
    // The next character after whitespace, '\0' at the end.
    char peek() {
        skip_ws();
        return p_ == end_ ? '\0' : *p_;
    }
    bool eat(char c) {
        skip_ws();
        if (p_ != end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }
    // Fails with `message`, or "Unexpected end of RON" at the end of the text.
    void expect(char c, std::string_view message);

    // An identifier (a raw identifier r#name is returned without its r#).
    std::string_view ident();
    // The identifier that comes next, without taking it; false when none does.
    bool peek_ident(std::string_view& name);

    bool read_bool();
    template <std::integral I>
    I read_int();
    float read_f32();
    double read_f64();
    void read_string(std::string& out);
    // Reads and drops one value of any shape.
    void skip_value();

    // One nesting level more or less; entering fails past the recursion limit.
    void enter() {
        if (++depth_ > opt_.recursion_limit) too_deep();
    }
    void leave() { --depth_; }

    // Counts `bytes` against the memory limit; fails past it.
    void charge(std::size_t bytes) {
        if (bytes > memory_left_) over_memory_limit();
        memory_left_ -= bytes;
    }
    // Gives back what `charge` took for memory freed since.
    void refund(std::size_t bytes) { memory_left_ += bytes; }
    std::size_t memory_left() const { return memory_left_; }

    // ---- Building blocks of the codecs ----

    // A record: its name or none, then "(" (one level deeper).
    void open_struct(std::string_view name);
    // The next field of a record: false once ")" is taken (one level up; `at` is then the
    // offset of that ")"). Otherwise the field's name and its offset; the colon is taken.
    bool next_field(bool& first, std::string_view& name, std::size_t& at);
    // "[" of a list or "{" of a map, one level deeper.
    void open_list() { open_bracket('[', "Expected opening `[`"); }
    // Right after "[" of a list of plain numbers: how many the text before the next "]" can
    // hold, never more than one per two bytes; 0 when a comment makes the count unsure.
    std::size_t number_list_length() const;
    void open_map() { open_bracket('{', "Expected opening `{`"); }
    // Whether another element follows in a list or map; false once `close` is taken.
    bool next_item(bool& first, char close);
    // "(" of a tuple, a variant's content or Some, one level deeper.
    void open_paren();
    // Before element `i` of `n` in a tuple: the comma, and the length error when ")" comes early.
    void tuple_item(std::size_t i, std::size_t n, const detail::Expectation& what);
    // An optional comma, then ")", one level up.
    void close_paren();
    // Whether a record's fields (or its end) follow at once: an unwrapped newtype variant.
    bool fields_follow();

    enum class OptionForm { none, some, implicit };
    // `None`, `Some(` (opened), or a bare value under implicit_some.
    OptionForm open_option();

    std::string_view variant_name(std::size_t& at);
    [[noreturn]] void unknown_variant(std::string_view found, std::size_t at,
                                      std::string_view enum_name, const std::string_view* names,
                                      std::size_t count) const;

    // Custom readers: a list "[...]", or a sequence written either as a list or as a tuple.
    template <class F>
    void list(F&& each) {
        open_list();
        bool first = true;
        while (next_item(first, ']'))
            each();
    }
    template <class F>
    void sequence(F&& each) {
        skip_ws();
        if (p_ != end_ && *p_ == '(') {
            open_paren();
            bool first = true;
            while (next_item(first, ')'))
                each();
        } else {
            list(each);
        }
    }

    // Extension attributes at the start of a text; the entry points call it.
    void read_attributes();

    // ---- Long lists read in parts ----

    // Right after "[" of a list: each element's text (from, to) and the offset just past the
    // "]", found by a quick look that follows only brackets, commas and plain strings. None when
    // the rest of the text is under `min_bytes`, or the list holds what the look cannot follow (a
    // comment, a character, a raw or byte string) or is not well formed: read it in order then.
    struct ItemSpans {
        std::vector<std::pair<std::size_t, std::size_t>> items;
        std::size_t end = 0;
    };
    std::optional<ItemSpans> item_spans(std::size_t min_bytes) const;
    // A reader of [from, to) of the same text, as deep as this one, with `memory` to take: its
    // errors are placed in the whole text.
    Reader part(std::size_t from, std::size_t to, std::size_t memory) const;
    // Past a list whose elements were read by parts: to `end`, one level up, `used` charged.
    void finish_read_list(std::size_t end, std::size_t used);

  private:
    struct Integer {
        bool negative;
        std::uint64_t magnitude;
        std::size_t from, to;
    };

    static bool may_start_ws(unsigned char c) {
        return c <= ' ' || c == '/' || c == 0xC2 || c == 0xE2;
    }
    void skip_ws_slow();
    void open_bracket(char c, const char* message);
    [[noreturn]] void too_deep() const;
    [[noreturn]] void over_memory_limit() const;
    [[noreturn]] void fail_eof_or(std::string_view message) const;
    [[noreturn]] void out_of_bounds(const Integer& n) const;
    struct Number;
    Number lex_number(const char* what);
    Integer scan_integer();
    template <class F>
    F read_float();
    std::size_t ident_length(const char* p) const;
    void read_quoted(std::string* out, bool bytes);
    void read_raw(std::string* out);
    void read_char(bool byte);
    void skip_parens();
    char32_t read_escape(bool bytes, bool in_char);

    const char* begin_;
    const char* p_;
    const char* end_;
    Options opt_;
    std::size_t depth_ = 0;
    std::size_t memory_left_;
};

template <std::integral I>
I Reader::read_int() {
    const Integer n = scan_integer();
    using U = std::make_unsigned_t<I>;
    constexpr std::uint64_t max = static_cast<U>(std::numeric_limits<I>::max());
    if constexpr (std::is_signed_v<I>) {
        if (n.magnitude > max + (n.negative ? 1 : 0)) out_of_bounds(n);
        // Two's complement wrap of the magnitude: defined for every value in range.
        return static_cast<I>(n.negative ? ~n.magnitude + 1 : n.magnitude);
    } else {
        if ((n.negative && n.magnitude != 0) || n.magnitude > max) out_of_bounds(n);
        return static_cast<I>(n.magnitude);
    }
}

}  // namespace kv::ron
