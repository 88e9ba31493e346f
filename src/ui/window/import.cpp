#include "ui/window/import.hpp"

#include <functional>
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
#include "util/files.hpp"
#include "util/number_text.hpp"
#include "util/utf8.hpp"

namespace kv::ui::window {

namespace {

std::string mib(std::uint64_t bytes) {
    return num::fixed(static_cast<double>(bytes) / (1024.0 * 1024.0), 1);
}

struct FileRead {
    std::optional<std::string> bytes;
    std::string error;  // why there are none
};

// Through the bounded reader: a FIFO, a device or an endless file never holds the worker.
FileRead read_whole(const std::string& path, std::uint64_t limit) {
    Result<std::string, ReadFailure> read = read_regular_file(path, limit);
    if (read) return {std::move(*read), {}};
    if (read.error().kind != ReadFailure::Kind::TooLarge)
        return {std::nullopt, read.error().message};
    // A file that grew past the limit while it was read says only that it is over it.
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    const std::string held = !error && size > limit ? mib(size) : "more than " + mib(limit);
    return {std::nullopt, "it holds " + held +
                              " MiB, and a project file to import can hold at most " + mib(limit) +
                              " MiB"};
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
    // The limit keeps the line short enough for the engine, which drops the connection on a
    // longer one, and the import with it.
    if (!read || !read->bytes) {
        state::show_notice(s.dialog, "Open failed",
                           "Could not read " + path + (read ? ": " + read->error : std::string()));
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
