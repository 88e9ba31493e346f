#pragma once
// The window's one tooltip layer and the requests that feed it. `TooltipState` lives in a store
// that the root provides as a context; components write it only through `show_tooltip` and
// `hide_tooltip`, and only `global_tooltip` draws it. Interface thread only; the request counter
// is a process-wide atomic.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dravik/dravik.hpp"

namespace kv::shared_ui {

struct TooltipState {
    bool visible = false;
    std::string text;
    // The anchor element in viewport pixels: its horizontal centre, top and bottom edge.
    float anchor_x = 0;
    float anchor_top = 0;
    float anchor_bottom = 0;
    friend bool operator==(const TooltipState&, const TooltipState&) = default;
};
using TooltipStore = dravik::Store<TooltipState>;

inline constexpr std::string_view kGlobalTooltip = "shared_ui::components::tooltip::global_tooltip";
inline constexpr std::string_view kHintSpan = "shared_ui::components::tooltip::hint_span";

// The process-wide request counter: every show takes the next number, every hide moves it on,
// and a show writes only when nothing moved it while it measured its anchor.
std::uint64_t tooltip_generation();

// Measures `element` and shows `text` under it. Nothing without an element, a store or a text;
// nothing when the measurement fails or a later request came first.
dravik::Task<void> show_tooltip(std::string text, std::shared_ptr<dravik::MountedElement> element,
                                std::optional<TooltipStore> store);
// Cancels every show still measuring (also without a store) and hides the layer.
void hide_tooltip(const std::optional<TooltipStore>& store);

// The layer: mounted once, below the provider of the store.
dravik::Node global_tooltip();
dravik::Node tooltip_layer();

// A span whose text also shows in the tooltip while the mouse rests on it.
struct HintSpanProps {
    std::string text{};
    std::string class_{};
    // The name of a list's row that a click on the row picks: in the Tab order and read as a
    // button, so Enter and Space press it (the click goes on to the row) as the mouse does.
    bool presses_row = false;
    // What a screen reader calls a row's name where its text alone is repeated in the list (a
    // trace's name at two positions): the text with what tells it apart.
    std::string name{};
    static constexpr auto fields() {
        return dravik::fields(&HintSpanProps::text, &HintSpanProps::class_,
                              &HintSpanProps::presses_row, &HintSpanProps::name);
    }
};
dravik::Node hint_span(const HintSpanProps& props);
dravik::Node hint(HintSpanProps props);

}  // namespace kv::shared_ui
