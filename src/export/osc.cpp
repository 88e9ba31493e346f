#include "export/osc.hpp"

#include "util/utf8.hpp"

namespace kv::exports {

std::string osc_string_message(std::string_view text) {
    std::string out("/\0\0\0,s\0\0", 8);
    out.append(text);
    out.append(4 - text.size() % 4, '\0');
    return out;
}

std::string osc_reply_text(std::string_view bytes) {
    std::string_view last;
    std::size_t start = 0;
    while (start <= bytes.size()) {
        const std::size_t nul = bytes.find('\0', start);
        const std::size_t end = nul == std::string_view::npos ? bytes.size() : nul;
        if (end > start) last = bytes.substr(start, end - start);
        if (nul == std::string_view::npos) break;
        start = nul + 1;
    }
    return utf8::lossy(last);
}

}  // namespace kv::exports
