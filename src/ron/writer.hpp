#pragma once
// RON text writer: the compact form of project files and protocol lines, and the pretty form of
// settings files (CR LF, four spaces, every element line ending with a comma).
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv::ron {

inline constexpr std::size_t default_recursion_limit = 128;

// Specialised per type: static void write(Writer&, const T&) and static void read(Reader&, T&).
template <class T>
struct Codec;

class Writer {
  public:
    enum class Style { compact, pretty };

    explicit Writer(std::string& out, Style style = Style::compact,
                    std::size_t recursion_limit = default_recursion_limit);

    std::string& out() { return out_; }
    bool pretty() const { return pretty_; }
    bool failed() const { return failed_; }
    const std::string& error() const { return error_; }
    // Keeps the first failure; the entry points then return it instead of the text.
    void fail(std::string message);

    template <class T>
    void write(const T& v) {
        Codec<T>::write(*this, v);
    }

    void write_bool(bool v) {
        if (v) {
            out_.append("true", 4);
        } else {
            out_.append("false", 5);
        }
    }
    template <std::integral I>
    void write_int(I v) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, r.ptr);
    }
    void write_f32(float v);
    void write_f64(double v);
    // Quoted, with the escapes of the text form; invalid UTF-8 is written as U+FFFD.
    void write_str(std::string_view s);
    void write_ident(std::string_view name) { out_.append(name); }
    void write_unit() { out_.append("()", 2); }

    // Containers. Records, lists and maps are laid out one element per line when pretty; tuples
    // (and the parentheses of options and variants) stay on one line. An open fails past the
    // depth limit; the caller then writes nothing more of that value and does not close it.
    bool open_struct() { return open('(', true); }
    bool open_list() { return open('[', true); }
    bool open_map() { return open('{', true); }
    bool open_tuple() { return open('(', false); }
    void close_struct() { close(')'); }
    void close_list() { close(']'); }
    void close_map() { close('}'); }
    void close_tuple() { close(')'); }

    // Before each element of a list or tuple and before each map key.
    void item() {
        std::uint8_t& s = levels_.back();
        const bool later = s & has_items;
        s |= has_items;
        if (later) out_.push_back(',');
        if (pretty_) pretty_item(s, later);
    }
    // Before each field of a record: separator, name and colon.
    void field(std::string_view name) {
        item();
        out_.append(name);
        map_colon();
    }
    // Between a map key and its value.
    void map_colon() {
        if (pretty_) {
            out_.append(": ", 2);
        } else {
            out_.push_back(':');
        }
    }

  private:
    static constexpr std::uint8_t has_items = 1;
    static constexpr std::uint8_t lines = 2;

    bool open(char c, bool laid_out);
    void close(char c);
    void pretty_item(std::uint8_t state, bool later);
    void newline();

    std::string& out_;
    bool pretty_;
    bool failed_ = false;
    std::size_t limit_;
    std::size_t indent_ = 0;
    std::vector<std::uint8_t> levels_;
    std::string error_;
};

}  // namespace kv::ron
