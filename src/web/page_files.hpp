#pragma once
// The remote's page files: how a request path becomes a file of the page folder, which paths are
// refused, the type and cache headers of an answer, and the blocking read beneath the folder.
// Everything here is pure or blocking; the server runs the reads on its pool for blocking work.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace kv::web {

// The mark that the page's build puts into the names of files under "assets/" whose content
// never changes under that name ("assets/app-kv~3f9a1c2b.js"); such files are cached for a year.
inline constexpr std::string_view kContentHashMark = "-kv~";

inline constexpr std::string_view kNoPageText = "This build has no web remote";

// The request path with every leading "/" removed; "index.html" when nothing is left.
std::string relative_page_path(std::string_view request_path);

// False for a path that could leave the page folder or name it oddly: one beginning with "\",
// with a drive prefix ("C:"), whose first component is ".", or with any ".." component ("/" and
// "\" both separate components).
bool page_path_is_safe(std::string_view relative);

// By the text after the last "." of the whole relative path, compared with case.
std::string_view page_content_type(std::string_view relative);

// "public, max-age=31536000, immutable" under "assets/" with kContentHashMark in the path;
// "no-cache" for every other file.
std::string_view page_cache_control(std::string_view relative);

// One answer; an empty type or cache text means the header is not sent.
struct PageAnswer {
    unsigned status = 404;
    std::string body;
    std::string_view content_type;
    std::string_view cache_control;
};

// Answers a request path from the page folder (or from none): every rule but the permit. Blocks
// while it reads.
PageAnswer answer_page_request(const std::optional<std::filesystem::path>& page_dir,
                               std::string_view request_path);

// Reads a whole regular file that lies beneath `dir`, "\" separating folders as "/" does. No
// symbolic link leads out of the folder, and anything but a regular file (a folder, a FIFO, a
// device) is refused without blocking. Blocks while it reads.
Result<std::string> read_beneath(const std::filesystem::path& dir, std::string_view relative);

}  // namespace kv::web
