#pragma once
// Compass settings files: the file a Galileo processor's outside tool loads onto an output
// channel. A settings listing (one "path = value" line per setting) becomes Compass nodes with
// their class chains, written as a big-endian node stream, deflated with zlib and wrapped in the
// file's outer header. Written only, never read. Pure functions; any thread.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace kv::exports {

// The bytes of a settings file for `listing` and `description`, or the first failure:
// "Compass file: no class for '{stem}'", "Compass file: bad value '{value}' for {path}", or the
// compressor's text. Lines that do not start with "galileo." or hold no " = " are not settings.
Result<std::string> compass_settings_file(std::string_view listing, std::string_view description);

// Appends a text the way the outer header stores texts: the byte length of its UTF-16 form as a
// big-endian u32, then the UTF-16 code units big-endian. Bytes that are not UTF-8 are read as
// U+FFFD.
void write_qstring(std::string& out, std::string_view text);

}  // namespace kv::exports
