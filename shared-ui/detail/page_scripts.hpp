#pragma once
// The library's longer page scripts, embedded from shared-ui/page/ at build time (their tests run
// the same files in jsdom).
#include <string_view>

namespace kv::shared_ui::detail {

// Body of the installing script; expects `K`, the set's key, declared before it.
std::string_view window_listeners_js();
// Body of the teardown script; expects `K` likewise.
std::string_view remove_window_listeners_js();
// Defines `topLayer`, for the scripts that ask which modal layer has the keys.
std::string_view top_layer_js();
// Body of a modal layer's focus script; expects `ID` and `TAKE` declared, then `topLayer`.
std::string_view modal_focus_js();

}  // namespace kv::shared_ui::detail
