#pragma once
// Checks shared by the fuzz targets; a failed check aborts so libFuzzer keeps the input.
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

inline void require(bool ok) {
    if (!ok) std::abort();
}

// A reader error is "L:C: ..." or "L:C-L:C: ..." with its position inside the text.
inline void check_error(std::string_view text, const std::string& error) {
    std::size_t lines = 1;
    for (char c : text)
        lines += c == '\n';
    const char* p = error.c_str();
    char* end = nullptr;
    const unsigned long line = std::strtoul(p, &end, 10);
    require(end != p && *end == ':' && line >= 1 && line <= lines);
    p = end + 1;
    const unsigned long column = std::strtoul(p, &end, 10);
    require(end != p && column >= 1 && column <= text.size() + 1);
    require(error.find(": ") != std::string::npos);
}

}  // namespace fuzz
