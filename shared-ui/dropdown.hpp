#pragma once
// The drop-down choice: `dropdown`, a trigger button showing the current choice, and
// `global_dropdown`, the one layer of the window where an open list is drawn. They meet in a
// signal of an optional `OpenDropdown` that the root provides as a context: a trigger fills it
// when its list opens, the layer draws it, a click in the layer empties it. The open list is a
// modal layer (modal_layer.hpp): it takes the keys and the focus, on its current row, and gives
// the focus back to its trigger as it closes. Interface thread only.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dravik/dravik.hpp"

namespace kv::shared_ui {

inline constexpr std::string_view kDropdown = "shared_ui::components::dropdown::dropdown";
inline constexpr std::string_view kGlobalDropdown =
    "shared_ui::components::dropdown::global_dropdown";

struct DropdownOption {
    std::string value;
    std::string label;
    friend bool operator==(const DropdownOption&, const DropdownOption&) = default;
};
inline bool prop_same(const DropdownOption& a, const DropdownOption& b) {
    return a == b;
}
using SelectCallback = dravik::Callback<DropdownOption>;

struct OpenDropdown {
    std::vector<DropdownOption> options;
    std::string current;
    // The opening trigger's callback: it also tells which trigger opened the list.
    SelectCallback on_select;
    double left = 0;
    // From the viewport's top to the list's top, or when `upward` from its bottom to the list's
    // bottom.
    double offset = 0;
    double min_width = 0;
    double max_height = 0;
    bool upward = false;
    // The list's name, its trigger's row label (empty: the trigger shows no row).
    std::string name{};
    // False from the trigger's press until the list is measured and placed: the list is drawn
    // only then, but it already has the keys, so that none typed ahead reaches a shortcut.
    bool placed = true;
};
using OpenDropdownSignal = dravik::Signal<std::optional<OpenDropdown>>;

struct DropdownProps {
    std::vector<DropdownOption> options{};
    std::string value{};
    // Shown in place of the label of the matching option, also when empty.
    std::optional<std::string> label{};
    SelectCallback on_select{};
    bool fill = false;
    // The label of the row it chooses for; a screen reader hears it before the shown choice.
    std::string name{};
    // Shown in the tooltip layer while the pointer rests on the trigger, as a button's.
    std::string hint{};

    static constexpr auto fields() {
        return dravik::fields(&DropdownProps::options, &DropdownProps::value, &DropdownProps::label,
                              &DropdownProps::on_select, &DropdownProps::fill, &DropdownProps::name,
                              &DropdownProps::hint);
    }
};

// A trigger's accessible name: its row's label, then what it shows, so that both are heard (a
// name alone would hide the choice from a screen reader). Empty without a row: what it shows
// names it.
std::string trigger_name(std::string_view row, std::string_view shown);

// Where a list opens for a trigger at (x, y, w, h) in a viewport W by H.
struct DropdownPlacement {
    double left, offset, min_width, max_height;
    bool upward;
};
DropdownPlacement place_dropdown(double x, double y, double w, double h, double W, double H);

// Closes a list that the trigger of `on_select` opened, when the last holder lets go; another
// trigger's list stays open.
class DropdownGuard {
  public:
    DropdownGuard(std::optional<SelectCallback> on_select, std::optional<OpenDropdownSignal> open)
        : on_select_(std::move(on_select)), open_(std::move(open)) {}
    DropdownGuard(const DropdownGuard&) = delete;
    DropdownGuard& operator=(const DropdownGuard&) = delete;
    ~DropdownGuard();

  private:
    std::optional<SelectCallback> on_select_;
    std::optional<OpenDropdownSignal> open_;
};

dravik::Node dropdown(const DropdownProps& props);
dravik::Node dropdown_trigger(DropdownProps props);
dravik::Node global_dropdown();
dravik::Node dropdown_layer();
// Empties the open-dropdown signal found from the current component up (Escape does this).
void close_dropdown();

}  // namespace kv::shared_ui
