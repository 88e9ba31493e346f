#pragma once
// The page scripts as embedded at build time: the framework's three from dravik/page/ and the
// shell's own page glue from desktop-shell/page/.
#include <string_view>

namespace kv::shell::detail {

std::string_view edit_interpreter_js();
std::string_view native_interpreter_js();
std::string_view query_channel_js();
std::string_view shell_page_js();

}  // namespace kv::shell::detail
