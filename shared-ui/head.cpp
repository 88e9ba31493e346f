/*
 * Builds the library's share of the page head from one table of style sheets: the font rule first,
 * then a link for each sheet in table order.
 */
#include "shared-ui/head.hpp"

#include <array>

#include "shared-ui/library_assets.hpp"

namespace kv::shared_ui {

namespace {
// The order is part of the styling: between rules of equal weight, the later sheet wins.
constexpr std::array kSheets{
    assets::main,          assets::light,     assets::dark,           assets::button,
    assets::tooltip,       assets::grid,      assets::stepper,        assets::dropdown,
    assets::slider,        assets::meter,     assets::focus_overlay,  assets::alert,
    assets::waveform,      assets::tabs,      assets::popup_button,   assets::context_menu,
    assets::notifications, assets::eq_editor, assets::window_overlay,
};
}  // namespace

std::span<const dravik::Asset> library_sheets() {
    // The table is static, so the span stays valid for the whole run.
    return kSheets;
}

dravik::Asset library_font() {
    return assets::InterVariable;
}

std::string library_head(std::string_view font_display) {
    // One variable font file covers the weights 100 to 900. `font_display` is inserted as given,
    // so it must be a CSS keyword such as `swap`.
    std::string head = "<style>@font-face { font-family: 'Inter'; src: url('" +
                       library_font().url() +
                       "') format('woff2'); font-weight: 100 900; font-style: normal; "
                       "font-display: " +
                       std::string(font_display) + "; }</style>";
    for (const auto& sheet : kSheets)
        head += "<link rel=\"stylesheet\" href=\"" + sheet.url() + "\">";
    return head;
}

}  // namespace kv::shared_ui
