#include "desktop-shell/protocol.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "desktop-shell/detail/page_scripts.hpp"
#include "desktop-shell/mime.hpp"
#include "dravik/assets.hpp"
#include "log/log.hpp"

namespace kv::shell {

const PageScripts& embedded_page_scripts() {
    static const PageScripts scripts{detail::edit_interpreter_js(), detail::native_interpreter_js(),
                                     detail::query_channel_js(), detail::shell_page_js()};
    return scripts;
}

std::string_view default_index() {
    static constexpr std::string_view kIndex =
        "<!DOCTYPE html>\r\n"
        "<html>\r\n"
        "    <head>\r\n"
        "        <title>Dravik app</title>\r\n"
        "        <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0, "
        "maximum-scale=1.0, user-scalable=no\">\r\n"
        "        <!-- CUSTOM HEAD -->\r\n"
        "    </head>\r\n"
        "    <body>\r\n"
        "        <div id=\"main\"></div>\r\n"
        "        <!-- MODULE LOADER -->\r\n"
        "    </body>\r\n"
        "</html>\r\n";
    return kIndex;
}

std::string script_string(std::string_view text) {
    // JSON strings are script strings; "<" escaped keeps "</script>" and "<!--" out of the page.
    const std::string json = nlohmann::json(std::string(text))
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(json.size());
    for (char c : json) {
        if (c == '<')
            out += "\\u003c";
        else
            out += c;
    }
    return out;
}

std::string module_loader(const IndexParams& params, const PageScripts& scripts) {
    std::string out;
    out.reserve(scripts.edit_interpreter.size() + scripts.native_interpreter.size() +
                scripts.query_channel.size() + scripts.shell_page.size() + 2048);
    out += "\n<script type=\"module\">\n";
    out += scripts.edit_interpreter;
    out += '\n';
    out += scripts.native_interpreter;
    out += '\n';
    out += "window.pageBridge = new window.ShellBridge(";
    out += script_string(kStartAddress);
    out += params.headless ? ", true);\n" : ", false);\n";
    // What the shell's page glue starts with; module scope keeps it off `window`.
    out += "const shellPage = { rootId: " + script_string(params.root_id) +
           ", editsUrl: " + script_string(params.edits_url) +
           ", serverKey: " + script_string(params.server_key) + " };\n";
    out += scripts.shell_page;
    out += "\n</script>\n<script type=\"module\">\n";
    out += scripts.query_channel;
    out += "\n</script>\n";
    return out;
}

std::string compose_index(const IndexParams& params, const PageScripts& scripts) {
    std::string page = params.custom_index ? *params.custom_index : std::string(default_index());
    if (params.custom_head) {
        const auto head = page.find("</head>");
        log::ensure(head != std::string::npos, "Head element to exist");
        page.insert(head, *params.custom_head);
    }
    const auto body = page.find("</body>");
    log::ensure(body != std::string::npos, "Body element to exist");
    page.insert(body, module_loader(params, scripts));
    return page;
}

Route route_request(std::string_view path,
                    const std::function<bool(std::string_view name)>& has_handler) {
    if (path.empty()) path = "/";
    if (path == "/") return {Route::Kind::Index, {}};
    std::string_view trimmed = path;
    while (!trimmed.empty() && trimmed.front() == '/')
        trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '/')
        trimmed.remove_suffix(1);
    if (trimmed == "__file_dialog") return {Route::Kind::FileDialog, {}};
    if (trimmed == "__events") return {Route::Kind::Events, {}};
    std::string_view segment;
    if (const auto first = path.find('/'); first != std::string_view::npos) {
        segment = path.substr(first + 1);
        if (const auto next = segment.find('/'); next != std::string_view::npos)
            segment = segment.substr(0, next);
    }
    if (has_handler && has_handler(segment)) return {Route::Kind::Handler, std::string(segment)};
    return {Route::Kind::File, {}};
}

std::filesystem::path assets_folder() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.parent_path() / "assets";
}

std::string content_type_of(std::string_view file_name, std::span<const std::uint8_t> head) {
    const auto extension = extension_of(file_name);
    if (extension == "svg") return "image/svg+xml";
    if (auto sniffed = sniff_content_type(head)) return std::string(*sniffed);
    return std::string(mime_from_extension(extension));
}

namespace {

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

Response serve_asset_file(std::string_view path, const std::filesystem::path& folder) {
    static constexpr std::string_view kPrefix = "/assets/";
    const Response not_found = Response::text(404, "Not Found");
    if (!path.starts_with(kPrefix)) return not_found;
    const std::string_view name = path.substr(kPrefix.size());
    // Only a registered name: no separators, no dot segments, no encodings, nothing unknown.
    if (name.empty() || name.find('/') != std::string_view::npos || !dravik::is_served_asset(name))
        return not_found;

    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return errno == ENOENT ? not_found : Response::text(500, "Failed to serve asset");
    // A link in the folder is not followed, whatever it points at.
    Fd file(::openat(dir.get(), std::string(name).c_str(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ENOENT || errno == ELOOP) return not_found;
        return Response::text(500, "Failed to serve asset");
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return Response::text(500, "Failed to serve asset");

    std::vector<std::uint8_t> body;
    body.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Response::text(500, "Failed to serve asset");
        }
        if (n == 0) break;
        body.insert(body.end(), buffer, buffer + n);
    }
    const auto head = std::span<const std::uint8_t>(body).first(std::min(body.size(), kSniffBytes));
    Response response;
    response.status = 200;
    response.headers = {{"Content-Type", content_type_of(name, head)},
                        {"Access-Control-Allow-Origin", "*"}};
    response.body = std::move(body);
    return response;
}

}  // namespace kv::shell
