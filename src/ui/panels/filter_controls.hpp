#pragma once
// One crossover filter of a strip, the high-pass or the low-pass: on or off, its type and slope
// chosen together from the side's list, and its corner. Like the strip card it keeps no state:
// each handler takes the strip afresh from the design signal (a default strip when there is
// none), changes this filter and hands the whole strip to `on_change`.
//
// The option list and the parsing of a chosen value are plain functions (any thread); the
// component runs on the interface thread only.
#include <string>
#include <string_view>
#include <vector>

#include "dravik/dravik.hpp"
#include "project/strip_records.hpp"
#include "shared-ui/dropdown.hpp"

namespace kv::ui::panels {

// A strip or filter as a component property, compared by value.
template <class T>
struct ByValue {
    T value;
    friend bool prop_same(const ByValue& a, const ByValue& b) { return a.value == b.value; }
};

using DesignSignal = dravik::Signal<std::vector<project::Source>>;

// "LR", "BW", "2nd", "lp", "ell".
std::string_view filter_short_name(project::FilterKind kind);
// The options of one side, in order: Linkwitz-Riley slopes, Butterworth slopes, then the
// processor's shapes of that side (high-pass 14 options, low-pass 13). Values "LR 24", labels
// "LR 24  360°" or "Galileo lp  150°".
std::vector<shared_ui::DropdownOption> filter_type_labels(bool low_pass);
// The value text of a filter's kind and slope ("2nd 24" matches no option) and the trigger's
// text ("LR 24", or "2nd" alone for the processor's shapes).
std::string filter_choice_value(const project::Filter& filter);
std::string filter_trigger_text(const project::Filter& filter);
// A chosen value read back into the filter: the kind by the short name before the first space
// (an unknown one keeps the kind), the slope after it (24 when it is not a count); on and the
// corner stay. Without a space nothing changes.
void filter_choice_edit(project::Filter& filter, std::string_view value);

struct FilterControlsProps {
    std::string name;
    ByValue<project::Filter> filter;
    std::string label;  // "HP" or "LP"
    bool low_pass = false;
    DesignSignal design;
    dravik::Callback<project::Source> on_change;

    static constexpr auto fields() {
        return dravik::fields(&FilterControlsProps::name, &FilterControlsProps::filter,
                              &FilterControlsProps::label, &FilterControlsProps::low_pass,
                              &FilterControlsProps::design, &FilterControlsProps::on_change);
    }
};

dravik::Node filter_controls(const FilterControlsProps& props);

}  // namespace kv::ui::panels
