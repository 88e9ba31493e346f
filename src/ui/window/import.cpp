#include "ui/window/import.hpp"

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <utility>

#include "proto/command.hpp"
#include "ui/link/commands.hpp"
#include "ui/window/effects.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace kv::ui::window {

namespace {

std::optional<std::string> read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

}  // namespace

std::string import_name(const std::filesystem::path& path) {
    return kv::utf8::lossy(path.filename().stem().string());
}

dravik::Task<void> import_project_file(state::WindowState s, panels::BlockingPool pool,
                                       std::string path) {
    if (!link::link_connected.load()) {
        s.open_request.set(std::move(path));
        co_return;
    }
    // (The question about unsaved changes comes with the project flows.)
    // The job and its name as plain locals: GCC 12 destroys some temporaries of a co_await
    // operand twice, and gets a lambda's copy of a coroutine parameter wrong.
    const std::string file = path;
    std::function<std::optional<std::string>()> job = [file] { return read_whole(file); };
    std::string what = "import read";
    std::optional<std::optional<std::string>> read =
        co_await panels::run_blocking<std::optional<std::string>>(pool, std::move(what),
                                                                  std::move(job));
    if (!read || !*read) {
        state::show_notice(s.dialog, "Open failed", "Could not read " + path);
        co_return;
    }
    reset_project_view(s);
    link::send_if_connected(proto::Command{proto::cmd::Import{
        import_name(std::filesystem::path(path)), base64::encode(std::string_view(**read))}});
}

}  // namespace kv::ui::window
