#pragma once
// A horizontal value slider: a native range input in a touch area. A mouse, and a pen pressed on
// the input, drag the native input, but only from the thumb; a finger drags through the touch
// area's own arithmetic over the measured track, and only from near the thumb. While a drag is on
// the slider shows its own copy of the value. Interface thread only.
#include <optional>
#include <string>

#include "dravik/dravik.hpp"

namespace kv::shared_ui {

inline constexpr std::string_view kDefaultSlider = "shared_ui::components::slider::default_slider";

struct SliderProps {
    double value = 0;
    double min = 0;
    double max = 1;
    // The highest value a drag reports, below `max`; the track keeps its full scale.
    std::optional<double> limit{};
    dravik::Callback<double> oninput{};  // every new value the user makes
    std::string name{};                  // the accessible name, its row's label

    static constexpr auto fields() {
        return dravik::fields(&SliderProps::value, &SliderProps::min, &SliderProps::max,
                              &SliderProps::limit, &SliderProps::oninput, &SliderProps::name);
    }
};

// The geometry the touch arithmetic assumes of the slider sheet (CSS pixels).
inline constexpr double kThumbWidth = 22;
inline constexpr double kTouchGrab = 30;  // a finger takes the thumb this close to its centre
inline constexpr double kPressGrab = 14;  // a press on the input takes it this close

// The page's blur of a focused range input once a drag ended.
inline constexpr std::string_view kRangeBlurScript =
    "if (document.activeElement && document.activeElement.type === 'range') "
    "document.activeElement.blur();";

dravik::Node default_slider(const SliderProps& props);
dravik::Node slider(SliderProps props);

// A decimal number: optional sign, digits with an optional fraction and exponent, the whole text
// and nothing else; with `words`, also inf, infinity and nan in any letter case.
std::optional<double> parse_number(std::string_view text, bool words = false);

}  // namespace kv::shared_ui
