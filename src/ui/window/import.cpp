#include "ui/window/import.hpp"

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>

#include "dravik/runtime.hpp"
#include "proto/command.hpp"
#include "proto/line.hpp"
#include "ui/link/commands.hpp"
#include "ui/window/effects.hpp"
#include "ui/window/flows.hpp"
#include "ui/window/project_flows.hpp"
#include "util/base64.hpp"
#include "util/number_text.hpp"
#include "util/utf8.hpp"

namespace kv::ui::window {

namespace {

struct FileRead {
    std::optional<std::string> bytes;  // none: unreadable, or over the limit
    std::uint64_t size = 0;
    bool too_large = false;
};

FileRead read_whole(const std::string& path, std::uint64_t limit) {
    FileRead out;
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (!error && size > limit) {
        out.size = size;
        out.too_large = true;
        return out;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return out;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return out;
    // The file may have grown since it was measured.
    if (bytes.size() > limit) {
        out.size = bytes.size();
        out.too_large = true;
        return out;
    }
    out.bytes = std::move(bytes);
    return out;
}

std::string mib(std::uint64_t bytes) {
    return num::fixed(static_cast<double>(bytes) / (1024.0 * 1024.0), 1);
}

}  // namespace

std::string import_name(const std::filesystem::path& path) {
    return kv::utf8::lossy(path.filename().stem().string());
}

bool is_project_file(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return extension == ".kvproject";
}

std::uint64_t import_limit(const std::string& name) {
    const auto empty = proto::Command(proto::cmd::Import{name, std::string()}).to_line();
    const std::size_t overhead = empty ? empty->size() - 1 : proto::kMaxLineText;
    if (overhead >= proto::kMaxLineText) return 0;
    // Base64 writes 4 characters for every 3 bytes begun.
    return (proto::kMaxLineText - overhead) / 4 * 3;
}

dravik::Task<void> import_project_file(state::WindowState s, panels::BlockingPool pool,
                                       std::string path) {
    if (!link::link_connected.load()) {
        s.open_request.set(std::move(path));
        co_return;
    }
    dravik::Task<bool> asking = confirm_unsaved(s);
    if (!co_await std::move(asking)) co_return;
    const std::string name = import_name(std::filesystem::path(path));
    const std::uint64_t limit = import_limit(name);
    // The job and its name as plain locals: GCC 12 destroys some temporaries of a co_await
    // operand twice, and gets a lambda's copy of a coroutine parameter wrong.
    const std::string file = path;
    std::function<FileRead()> job = [file, limit] { return read_whole(file, limit); };
    std::string what = "import read";
    std::optional<FileRead> read =
        co_await panels::run_blocking<FileRead>(pool, std::move(what), std::move(job));
    if (read && read->too_large) {
        // A longer line would make the engine drop the connection, and the import vanish.
        state::show_notice(s.dialog, "Open failed",
                           "Could not read " + path + ": it holds " + mib(read->size) +
                               " MiB, and a project file to import can hold at most " + mib(limit) +
                               " MiB");
        co_return;
    }
    if (!read || !read->bytes) {
        state::show_notice(s.dialog, "Open failed", "Could not read " + path);
        co_return;
    }
    reset_project_view(s);
    link::send_if_connected(
        proto::Command{proto::cmd::Import{name, base64::encode(std::string_view(*read->bytes))}});
}

dravik::Task<void> choose_import_file(state::WindowState s, panels::BlockingPool pool,
                                      std::shared_ptr<OpenFileChooser> chooser) {
    OpenRequest request{"Import Project", project_file_filter()};
    dravik::Task<std::optional<std::filesystem::path>> choosing =
        open_file_dialog(std::move(chooser), std::move(request));
    const std::optional<std::filesystem::path> chosen = co_await std::move(choosing);
    if (!chosen) co_return;
    spawn_at_root(import_project_file(s, pool, chosen->string()));
}

}  // namespace kv::ui::window
