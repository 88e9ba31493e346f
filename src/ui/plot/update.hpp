#pragma once
// One attribute update of the plot page, and the batch text the plot page script reads: a JSON
// array of [element id, attribute, value] string triples. Pure; any thread.
#include <span>
#include <string>
#include <string_view>

namespace kv::ui::plot {

struct PlotUpdate {
    std::string id;
    std::string_view attr;  // always a static text (ids.hpp)
    std::string value;
    bool operator==(const PlotUpdate&) const = default;
};

// The batch as one JSON array, in batch order; "[]" when empty. Quotes, backslashes and control
// characters are escaped; bytes that are not UTF-8 become U+FFFD, so any text goes out as valid
// JSON and nothing throws.
std::string encode_updates(std::span<const PlotUpdate> batch);

}  // namespace kv::ui::plot
