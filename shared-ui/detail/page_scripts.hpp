#pragma once
// The library's longer page scripts, embedded from shared-ui/page/ at build time (their tests run
// the same files in jsdom).
#include <string_view>

namespace kv::shared_ui::detail {

// Body of the installing script; expects `K`, the set's key, declared before it.
std::string_view window_listeners_js();
// Body of the teardown script; expects `K` likewise.
std::string_view remove_window_listeners_js();

}  // namespace kv::shared_ui::detail
