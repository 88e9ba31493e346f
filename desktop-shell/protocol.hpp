#pragma once
// The page's side of the "dravik" scheme: the index page with its scripts, the routing of a
// request path, and the asset files served from the program's own folder. Pure functions; the
// web view calls the scheme handler on the main thread.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop-shell/config.hpp"

namespace kv::shell {

inline constexpr std::string_view kScheme = "dravik";
// The start address and the page's base address, which ends in "/".
inline constexpr std::string_view kStartAddress = "dravik://index.html/";

// The default index page: twelve lines ended by CR LF, 329 bytes.
std::string_view default_index();

// The page scripts, embedded at build time: the framework's three and the shell's own page glue.
struct PageScripts {
    std::string_view edit_interpreter;
    std::string_view native_interpreter;
    std::string_view query_channel;
    std::string_view shell_page;
};
const PageScripts& embedded_page_scripts();

struct IndexParams {
    std::string root_id = "main";
    std::optional<std::string> custom_head;
    std::optional<std::string> custom_index;
    bool headless = true;
    std::string edits_url;
    std::string server_key;
};

// A text as a script string literal that cannot end the script element it stands in.
std::string script_string(std::string_view text);

// The loader: two module scripts holding the page scripts and the values the page starts with.
std::string module_loader(const IndexParams& params, const PageScripts& scripts);

// The index page: `custom_index` or the default, `custom_head` before its first "</head>", the
// loader before its first "</body>". A custom index without "</body>" (or without "</head>"
// while a head is given) is a broken configuration and panics.
std::string compose_index(const IndexParams& params, const PageScripts& scripts);

struct Route {
    enum class Kind : std::uint8_t { Index, FileDialog, Events, Handler, File };
    Kind kind = Kind::File;
    std::string handler;  // Handler: the asset handler's name
};

// The road of one request path ("/" for an empty one).
Route route_request(std::string_view path,
                    const std::function<bool(std::string_view name)>& has_handler);

// The folder the program's registered assets are copied to: "assets" beside the executable.
std::filesystem::path assets_folder();

// Serves "/assets/<served name>" of a registered asset from `folder`; every other path, a
// symbolic link and a missing file answer 404 and open nothing outside the folder. A file that
// cannot be read answers 500.
Response serve_asset_file(std::string_view path, const std::filesystem::path& folder);

// The content type of a served file: "image/svg+xml" for the extension "svg", else what its
// first bytes say, else what its extension says.
std::string content_type_of(std::string_view file_name, std::span<const std::uint8_t> head);

}  // namespace kv::shell
