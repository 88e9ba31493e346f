#pragma once
// The project file: one gzip member holding the compact RON text of a Session. The reader also
// takes plain text, and repairs what older files hold.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "project/records.hpp"
#include "util/result.hpp"

namespace kv::project {

// The most a gzip project file may inflate to (512 MiB); plain text has no limit of its own.
inline constexpr std::size_t kProjectInflateCap = std::size_t{512} * 1024 * 1024;

// The gzip bytes of a text: the fixed ten-byte header (no name, no time, fastest method,
// unknown system), one raw deflate stream at level 1, then CRC-32 and length. The same text
// always gives the same bytes.
std::string gzip_project_bytes(std::string_view text);

// The text a project file holds: inflated when the content starts 1f 8b (at most `cap` bytes of
// it), else the content itself. Errors are the file's failure texts ("gzip: ...", or the UTF-8
// message for plain content).
Result<std::string> project_file_text(std::string_view content,
                                      std::size_t cap = kProjectInflateCap);

// The file's bytes for a session, or the RON writer's error.
Result<std::string> encode_session(const Session& session);

// Decodes a project file's content into a repaired session, or says why it cannot.
Result<Session> read_session(std::string_view content, std::size_t cap = kProjectInflateCap);

// `read_session` of the whole file at `path`; a file that cannot be read gives the system's
// text alone.
Result<Session> load_session_file(const std::filesystem::path& path,
                                  std::size_t cap = kProjectInflateCap);

// Removes the temporaries that an interrupted atomic write left in `folder`:
// "<name>.kvproject.<pid>.<n>.tmp" whose process no longer runs. Nothing else is touched, and
// subfolders are not entered. Returns what it removed; problems leave the file in place.
std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& folder);

}  // namespace kv::project
