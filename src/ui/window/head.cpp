/*
 * Joins the shared library's head markup with a link to the window's own stylesheet.
 */
#include "ui/window/head.hpp"

#include "shared-ui/head.hpp"
#include "ui/window/window_assets.hpp"

namespace kv::ui::window {

std::string window_head() {
    return shared_ui::library_head("block") + "<link rel=\"stylesheet\" href=\"" +
           assets::window.url() + "\">";
}

}  // namespace kv::ui::window
