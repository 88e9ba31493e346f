#include "ui/panels/text.hpp"

namespace kv::ui::panels {

std::string shown_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        const auto next = [&](std::size_t k) {
            return i + k < name.size() ? static_cast<unsigned char>(name[i + k]) : 0;
        };
        if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            out += ' ';
        } else if (c < 0x20 || c == 0x7f) {
            // dropped
        } else if (c == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) {
            // C1, U+0080..U+009F; NEL is a line break
            if (next(1) == 0x85) out += ' ';
            ++i;
        } else if (c == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9)) {
            out += ' ';
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string source_control_name(std::string_view source, std::string_view control) {
    std::string out = shown_name(source) + " " + std::string(control);
    // A leading word is lowered so the two read as one phrase ("Sub gain dB"); a name in
    // capitals ("HP") keeps them.
    const std::size_t at = out.size() - control.size();
    if (control.size() >= 2 && control[0] >= 'A' && control[0] <= 'Z' && control[1] >= 'a' &&
        control[1] <= 'z')
        out[at] = static_cast<char>(out[at] - 'A' + 'a');
    return out;
}

}  // namespace kv::ui::panels
