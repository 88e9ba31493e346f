#pragma once
// A numeric field between a minus and a plus button. It keeps no value: the caller passes
// `value`, hears every new one through `onchange` and passes back what it keeps. The field shows
// the value with `decimals` digits, trailing zeros dropped. Enter commits what was typed (the
// browser's change event) and leaves the focus in the field. Interface thread only; the id counter
// is atomic.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dravik/dravik.hpp"

namespace kv::shared_ui {

inline constexpr std::string_view kDefaultStepper =
    "shared_ui::components::stepper::default_stepper";

struct StepperProps {
    double value = 0;
    double step = 1;
    std::size_t decimals = 1;
    dravik::Callback<double> onchange{};
    bool disabled = false;  // empty and disabled field; the buttons report nothing
    bool fill = false;
    // The field's accessible name, its row's label; the buttons are called by it and their sign.
    std::string name{};

    static constexpr auto fields() {
        return dravik::fields(&StepperProps::value, &StepperProps::step, &StepperProps::decimals,
                              &StepperProps::onchange, &StepperProps::disabled, &StepperProps::fill,
                              &StepperProps::name);
    }
};

// The accessible name of a stepper's button: the field's name and the button's sign ("−", "+").
std::string stepper_button_name(std::string_view field, std::string_view sign);

// The text the field shows: fixed-point with `decimals` digits, trailing zeros (and then a
// trailing point) dropped, "-0" made "0"; NaN, inf and -inf as such.
std::string stepper_text(double value, std::size_t decimals);

// Steppers made so far by this process; the next one ends its id in this number.
std::uint64_t stepper_count();

dravik::Node default_stepper(const StepperProps& props);
dravik::Node stepper(StepperProps props);

}  // namespace kv::shared_ui
