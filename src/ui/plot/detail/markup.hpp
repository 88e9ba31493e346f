#pragma once
// Number text of the plot components' markup: the shortest form that reads back as the same f32,
// without ".0", and "NaN" for every NaN (x86 gives 0/0 the sign bit, which would print "-NaN").
// Pure; any thread.
#include <cmath>
#include <string>

#include "util/number_text.hpp"

namespace kv::ui::plot::detail {

inline std::string num(float v) {
    return std::isnan(v) ? std::string("NaN") : kv::num::f32(v, false);
}

// "{}%" of a plot value: the square's 1000 units are 100 % of the box.
inline std::string percent_of(float plot_value) {
    return num(plot_value / 10.0f) + "%";
}

}  // namespace kv::ui::plot::detail
