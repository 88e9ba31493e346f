#include "shared-ui/script_text.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "util/number_text.hpp"

namespace kv::shared_ui {

std::string json_literal(std::string_view text) {
    std::string out = nlohmann::json(std::string(text))
                          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Older script engines end a string literal at these two.
    for (std::size_t i = 0; (i = out.find("\xE2\x80", i)) != std::string::npos;) {
        if (i + 2 < out.size() && (out[i + 2] == '\xA8' || out[i + 2] == '\xA9')) {
            out.replace(i, 3, out[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
            i += 6;
        } else {
            i += 2;
        }
    }
    return out;
}

// x86 gives 0/0 the sign bit, which the shortest-digits helper would print as "-NaN".
std::string number_text(double value) {
    if (std::isnan(value)) return "NaN";
    return num::f64(value, false);
}

std::string number_text_f32(float value) {
    if (std::isnan(value)) return "NaN";
    return num::f32(value, false);
}

std::string fixed_text(double value, int decimals) {
    if (std::isnan(value)) return "NaN";
    return num::fixed(value, decimals);
}

std::optional<std::string> aria_label(std::string name) {
    if (name.empty()) return std::nullopt;
    return name;
}

}  // namespace kv::shared_ui
