#pragma once
// The project file: one gzip member holding the compact RON text of a Session. The reader also
// takes plain text, and repairs what older files hold.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "project/records.hpp"
#include "util/result.hpp"

namespace kv::project {

// The most a gzip project file may inflate to (512 MiB).
inline constexpr std::size_t kProjectInflateCap = std::size_t{512} * 1024 * 1024;

// The most a project file may hold on disk: a text at the inflate cap stored without compression
// takes about 40 KB of deflate framing more, and the rest leaves room for any gzip header. Plain
// text is held to the same bound.
inline constexpr std::size_t kProjectFileCap = kProjectInflateCap + (std::size_t{1} << 20);

// The most text one line of the engine protocol carries (64 MiB; the protocol's own limit is held
// to it where both are seen). A project whose share of the state sent to clients would pass it
// could never reach one, so loading refuses it.
inline constexpr std::size_t kClientLineLimit = std::size_t{64} << 20;

// The texts of that refusal: by the traces alone, at the fewest bytes each can take (the reader's),
// and by the whole state line (the engine's, as it takes a project over).
std::string traces_past_the_line(std::size_t traces, std::uint64_t bytes);
std::string state_past_the_line(std::uint64_t bytes);

// The bytes of the file at `path` when it is a regular file of at most kProjectFileCap bytes.
// It is opened without blocking, so a FIFO or device at a project's path never stalls a load.
// Errors: the system's text, "not a regular file" or "larger than {cap} bytes".
Result<std::string> read_project_file(const std::filesystem::path& path);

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

// Decodes a project file's content into a repaired session, or says why it cannot. Every text is
// cut to 120 characters (logged as a repair). A file whose traces could not all be sent to a
// client is refused with `traces_past_the_line` before their views are rebuilt; allocation
// failures are the error "out of memory".
Result<Session> read_session(std::string_view content, std::size_t cap = kProjectInflateCap);

// `read_session` of the file at `path` as `read_project_file` reads it; a file that cannot be
// read gives that error text alone.
Result<Session> load_session_file(const std::filesystem::path& path,
                                  std::size_t cap = kProjectInflateCap);

}  // namespace kv::project
