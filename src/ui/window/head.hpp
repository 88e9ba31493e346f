#pragma once
// The window page's head: the component library's font and sheets, then the window's own sheet,
// linked last so that it wins. Every file under the name the shell serves it by. Any thread.
#include <string>

namespace kv::ui::window {

std::string window_head();

}  // namespace kv::ui::window
