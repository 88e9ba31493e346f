#pragma once
// The plot page script's text as written, with its four constants still to fill; embedded at
// build time from page/plot_page.js.
#include <string_view>

namespace kv::ui::plot::detail {

std::string_view page_template();

}  // namespace kv::ui::plot::detail
