#pragma once
// Reading and writing project records in tests, and the message of a reader error without its
// line:column prefix.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "project/text_form.hpp"

namespace kv::testing {

template <class T>
std::string write(const T& v) {
    auto text = ron::to_string(v);
    EXPECT_TRUE(text.ok()) << text.error();
    return text.ok() ? *text : std::string();
}

template <class T>
T read_ok(std::string_view text) {
    auto r = ron::from_str<T>(text);
    EXPECT_TRUE(r.ok()) << text << "\n  -> " << r.error();
    return r.ok() ? std::move(*r) : T{};
}

// The whole error text ("line:column: message"), or "(read)" when the text was accepted.
template <class T>
std::string read_error(std::string_view text) {
    auto r = ron::from_str<T>(text);
    return r.ok() ? std::string("(read)") : r.error();
}

// The message alone.
inline std::string message(const std::string& error) {
    const auto at = error.find(": ");
    return at == std::string::npos ? error : error.substr(at + 2);
}

template <class T>
std::string read_message(std::string_view text) {
    return message(read_error<T>(text));
}

}  // namespace kv::testing
