#include "supervisor/association.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "supervisor/child.hpp"
#include "supervisor/desktop_entry.hpp"
#include "supervisor/icon.hpp"
#include "util/files.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace kv::supervisor {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxToolMessage = 16 * 1024;

void warn(std::string_view what, std::string_view why) {
    log::log_target(log::kLogRootTarget)
        .warn("file association write failed for {}: {}", log::escape_control(what),
              log::escape_control(why));
}

void write_file(const fs::path& file, std::string_view bytes) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return warn(file.string(), ec.message());
    if (auto written = write_atomic(file, bytes); !written) warn(file.string(), written.error());
}

// Runs one of the desktop's tools and waits for it; a failure to start it or a failing end is
// logged with the tool's own words.
void run_tool(const std::string& tool, std::vector<std::string> args) {
    auto spawned = spawn_child({.program = tool,
                                .search_path = true,
                                .args = std::move(args),
                                .in = Stream::Null,
                                .out = Stream::Null,
                                .err = Stream::Pipe});
    if (!spawned) return warn(tool, spawned.error());
    std::string message;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(spawned->stderr_pipe.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (message.size() < kMaxToolMessage) message.append(buf, static_cast<std::size_t>(n));
    }
    auto status = spawned->process->wait();
    if (!status) return warn(tool, status.error());
    if (status->is_code(0)) return;
    const std::string text = utf8::lossy(message);
    const std::string_view said = unicode::trim(text);
    warn(tool, said.empty() ? exit_text(*status) : std::string(said));
}

}  // namespace

std::string mime_package_text() {
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
        "  <mime-type type=\"{}\">\n"
        "    <comment>Karvelt Project</comment>\n"
        "    <icon name=\"karvelt\"/>\n"
        "    <glob pattern=\"*.kvproject\"/>\n"
        "  </mime-type>\n"
        "</mime-info>\n",
        kProjectMimeType);
}

Result<std::string> app_entry_text(const fs::path& exe) {
    auto exec = desktop_exec(exe, "%f");
    if (!exec) return Err(exec.error());
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Karvelt\n"
        "GenericName=Loudspeaker Measurement\n"
        "Comment=Measure and tune loudspeaker systems\n"
        "Exec={}\n"
        "Icon=karvelt\n"
        "MimeType={};\n"
        "Categories=AudioVideo;Audio;\n"
        "Terminal=false\n",
        *exec, kProjectMimeType);
}

void register_file_association_at(const fs::path& data_home, const Result<fs::path>& exe) {
    if (!exe) return;
    write_file(data_home / "mime" / "packages" / "karvelt.xml", mime_package_text());

    const fs::path entry = data_home / "applications" / kAppEntryName;
    auto entry_text = app_entry_text(*exe);
    if (entry_text) {
        write_file(entry, *entry_text);
    } else {
        // No entry rather than one that would never launch.
        warn(entry.string(), entry_text.error());
    }
    for (int size : kIconSizes) {
        write_file(
            data_home / "icons" / "hicolor" / fmt::format("{0}x{0}", size) / "apps" / "karvelt.png",
            icon_png(size));
    }

    run_tool("update-mime-database", {(data_home / "mime").string()});
    // Without an entry of ours there is nothing to index or make the default.
    if (entry_text) {
        run_tool("update-desktop-database", {(data_home / "applications").string()});
        run_tool("xdg-mime",
                 {"default", std::string(kAppEntryName), std::string(kProjectMimeType)});
    }
}

void register_file_association() {
    auto data = xdg_data_home();
    if (!data) return;
    register_file_association_at(*data, own_executable());
}

}  // namespace kv::supervisor
