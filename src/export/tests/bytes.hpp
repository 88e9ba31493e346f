#pragma once
// Expected bytes written by hand: hex pairs and 'quoted ASCII' separated by spaces, so that a
// golden reads like the format's table: H("00 00 00 0A 'ObjectNode' 00 01 01").
#include <stdexcept>
#include <string>
#include <string_view>

namespace kv::exports::test {

inline std::string H(std::string_view spec) {
    std::string out;
    std::size_t i = 0;
    auto nibble = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit in a golden");
    };
    while (i < spec.size()) {
        const char c = spec[i];
        if (c == ' ' || c == '\n') {
            ++i;
        } else if (c == '\'') {
            const std::size_t end = spec.find('\'', i + 1);
            if (end == std::string_view::npos) throw std::invalid_argument("unclosed quote");
            out.append(spec.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            if (i + 1 >= spec.size()) throw std::invalid_argument("half a byte in a golden");
            out.push_back(static_cast<char>(nibble(c) * 16 + nibble(spec[i + 1])));
            i += 2;
        }
    }
    return out;
}

}  // namespace kv::exports::test
