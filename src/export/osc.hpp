#pragma once
// The console's wire format: one OSC message to the address "/" with one string argument, and
// the reading of whatever the console sends back. Pure; any thread.
#include <string>
#include <string_view>

namespace kv::exports {

// "/" and three NULs, ",s" and two NULs, the text's bytes and one to four NULs so that the
// length is a multiple of 4.
std::string osc_string_message(std::string_view text);

// A reply's text: the last non-empty piece between NUL bytes, with bad UTF-8 replaced by U+FFFD;
// empty when every byte is NUL (or there are none). An OSC reply "/", ",s", "OK" reads "OK".
std::string osc_reply_text(std::string_view bytes);

}  // namespace kv::exports
