#pragma once
// RON text of every file and protocol line: entry points. Errors come back as text
// ("line:column: message"); nothing is thrown to the caller.
#include <optional>
#include <string>
#include <string_view>

#include "ron/codec.hpp"
#include "ron/reader.hpp"
#include "ron/writer.hpp"
#include "util/result.hpp"

namespace kv::ron {

namespace detail {
std::optional<std::string> run_reader(std::string_view text, const Options& options,
                                      void (*read)(Reader&, void*), void* target);
std::string format_error(std::string_view text, std::size_t from, std::size_t to,
                         std::string_view message);
}  // namespace detail

// Appends the compact text of `v`. On failure `out` is left as it was.
template <class T>
kv::Status<> append(std::string& out, const T& v) {
    const std::size_t size = out.size();
    Writer w(out);
    w.write(v);
    if (w.failed()) {
        out.resize(size);
        return kv::Err{w.error()};
    }
    return kv::Unit{};
}

// The compact text: no blank, line break or comment anywhere outside strings.
template <class T>
kv::Result<std::string> to_string(const T& v) {
    std::string out;
    Writer w(out);
    w.write(v);
    if (w.failed()) return kv::Err{w.error()};
    return out;
}

// The pretty text of settings files: CR LF, four spaces per level, one field or element per
// line each followed by a comma, no line end after the last line.
template <class T>
kv::Result<std::string> to_pretty(const T& v) {
    std::string out;
    Writer w(out, Writer::Style::pretty);
    w.write(v);
    if (w.failed()) return kv::Err{w.error()};
    return out;
}

// Reads one whole text: extension attributes, the value, then only whitespace and comments.
template <class T>
kv::Result<T> from_str(std::string_view text, const Options& options = {}) {
    T value{};
    auto error = detail::run_reader(
        text, options, [](Reader& r, void* target) { r.read(*static_cast<T*>(target)); }, &value);
    if (error) return kv::Err{std::move(*error)};
    return value;
}

}  // namespace kv::ron
