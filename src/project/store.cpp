#include "project/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "project/file.hpp"
#include "project/names.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace kv::project {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProjectTarget = "Karvelt::engine::project";
constexpr std::string_view kTraceTarget = "Karvelt::engine::trace";
constexpr std::string_view kKeptCopy = "autosave.kept.kvproject";
constexpr std::string_view kBadPrefix = "autosave.bad-";
constexpr std::string_view kBadSuffix = ".kvproject";

spdlog::logger& project_log() {
    return log::log_target(kProjectTarget);
}

// Outside text (paths from settings, file names, reader errors) made safe for one log line.
std::string safe(std::string_view text) {
    return log::escape_control(text);
}

std::string safe_path(const fs::path& p) {
    return log::escape_control(p.native());
}

// Something is there, following links, as a metadata query sees it.
bool exists_at(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

Result<std::string> read_file(const fs::path& path) {
    return read_project_file(path);
}

// The file name without its last extension, as a name hint; empty when there is no file name.
std::string stem_hint(const fs::path& path) {
    const std::string file = path.filename().native();
    if (file.empty() || file == "." || file == "..") return {};
    const std::size_t dot = file.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? file : file.substr(0, dot);
    return utf8::lossy(stem);
}

// "2026-12-12 14.05": local date and time, 24-hour clock.
std::string local_stamp(Clock::Wall when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H.%M", &tm);
    return std::string(buf, n);
}

void make_folders(const fs::path& folder) {
    std::error_code ignored;
    fs::create_directories(folder, ignored);
}

// A path as its components: "a//b", "a/./b" and "a/b/" are one path; only a leading "." of a
// relative path counts.
std::vector<std::string> path_components(const fs::path& path) {
    std::vector<std::string> parts;
    bool first = true;
    for (const fs::path& part : path) {
        const std::string& text = part.native();
        if (!text.empty() && (text != "." || first)) parts.push_back(text);
        first = false;
    }
    return parts;
}

// Copies the projects the window remembers into the projects folder; returns the stored name
// of the last project when its copy succeeded.
std::optional<std::string> copy_remembered(const fs::path& projects,
                                           const RememberedProjects& remembered) {
    std::optional<std::string> last_name;
    std::vector<std::vector<std::string>> handled;
    auto take = [&](const std::string& text, bool is_last) {
        const fs::path path(text);
        auto parts = path_components(path);
        for (const auto& seen : handled) {
            if (seen == parts) return;
        }
        handled.push_back(std::move(parts));
        auto bytes = read_file(path);
        if (!bytes) return;  // a project that is gone is simply not brought in
        auto stored = copy_into_projects(projects, stem_hint(path), *bytes);
        if (!stored) {
            project_log().warn("{} not copied: {}", safe_path(path), safe(stored.error()));
            return;
        }
        project_log().info("{}",
                           log::with_fields("project copied into the projects folder",
                                            {{"from", safe_path(path)}, {"name", safe(*stored)}}));
        if (is_last) last_name = *stored;
    };
    if (remembered.last_project) take(*remembered.last_project, true);
    for (const std::string& path : remembered.recent_projects)
        take(path, false);
    return last_name;
}

bool is_old_autosave_copy(std::string_view name) {
    return name == kKeptCopy || (name.starts_with(kBadPrefix) && name.ends_with(kBadSuffix));
}

// Moves the autosave copies an older layout kept beside the autosave into the recovered folder.
// A file already there keeps its place; the newcomer takes the next free name.
void move_old_autosave_copies(const fs::path& config, const fs::path& recovered) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(config, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_old_autosave_copy(utf8::lossy(it->path().filename().native()))) {
            found.push_back(it->path());
        }
    }
    for (const fs::path& from : found) {
        const std::string file = from.filename().native();
        fs::path to = recovered / file;
        const std::string stem = utf8::lossy(file.substr(0, file.size() - kBadSuffix.size()));
        if (!name_is_free(recovered, stem)) {
            to = recovered / fmt::format("{}{}", free_project_name(recovered, stem), kBadSuffix);
        }
        if (auto moved = detail::rename_no_replace(from, to); !moved) {
            project_log().warn("{} not moved: {}", safe(utf8::lossy(file)), safe(moved.error()));
        }
    }
}

// The autosave could not be moved aside. Unless its bytes are kept elsewhere, the next autosave
// would destroy the only copy: keep one beside it under a name the first start of an older
// layout also picks up, or tell the owner to hold off. The copy's file name, or nothing.
std::optional<std::string> keep_copy_beside(const fs::path& config, const fs::path& autosave,
                                            const std::string& stamp) {
    auto bytes = read_file(autosave);
    if (bytes) {
        auto stored = copy_into_projects(config, fmt::format("{}{}", kBadPrefix, stamp), *bytes);
        if (stored) {
            const std::string file = fmt::format("{}.{}", *stored, kProjectExtension);
            project_log().warn("unreadable autosave copied to {}", safe_path(config / file));
            return file;
        }
        bytes = Err(std::move(stored.error()));
    }
    project_log().warn("unreadable autosave left in place, autosave held off: {}",
                       safe(bytes.error()));
    return std::nullopt;
}

// The imported legacy file's new name: "session.ron.imported", or a numbered one when an
// earlier import already holds that name.
fs::path imported_name(const fs::path& legacy) {
    fs::path to = legacy;
    to.replace_extension("ron.imported");
    for (int i = 2; exists_at(to) || fs::is_symlink(fs::symlink_status(to)); ++i) {
        to = legacy;
        to.replace_extension(fmt::format("ron.imported.{}", i));
    }
    return to;
}

// Every folder the engine writes through the atomic writer: the configuration folder (autosave,
// engine.ron, and settings.ron of the window), the projects, the recovered ones and the
// calibration library.
void remove_leftover_temporaries(const std::vector<fs::path>& folders) {
    for (const fs::path& folder : folders) {
        for (const fs::path& removed : remove_stale_temporaries(folder)) {
            project_log().info("{}", log::with_fields("stale temporary file removed",
                                                      {{"path", safe_path(removed)}}));
        }
    }
}

}  // namespace

SetAside set_aside_autosave(const fs::path& config, std::string_view why, const Clock& clock) {
    const fs::path recovered = projects_folder(config) / std::string(kRecoveredFolder);
    const fs::path autosave = config / std::string(kAutosaveFile);
    const std::string stamp = local_stamp(clock.wall_now());
    const std::string name = free_project_name(recovered, fmt::format("Autosave {}", stamp));
    const fs::path to = recovered / fmt::format("{}.{}", name, kProjectExtension);
    project_log().warn("autosave unreadable ({}), kept as {}", safe(why), safe_path(to));
    if (auto moved = detail::rename_no_replace(autosave, to); !moved) {
        project_log().warn("autosave not moved: {}", safe(moved.error()));
        auto copy = keep_copy_beside(config, autosave, stamp);
        if (!copy) return SetAside{{}, true};
        return SetAside{std::move(*copy), false};
    }
    return SetAside{fmt::format("{}/{}", kRecoveredFolder, name), false};
}

StoreOpened open_project_store(const fs::path& config, const RememberedProjectsLoader& remembered,
                               const Clock& clock) {
    const fs::path projects = projects_folder(config);
    const fs::path recovered = projects / std::string(kRecoveredFolder);
    const fs::path autosave = config / std::string(kAutosaveFile);
    const bool first_start = !exists_at(projects);

    std::optional<std::string> last_name;
    if (first_start) {
        const RememberedProjects window = remembered ? remembered() : RememberedProjects{};
        make_folders(recovered);
        last_name = copy_remembered(projects, window);
        move_old_autosave_copies(config, recovered);
        ::unlink((config / "autosave.lock").c_str());
    }
    make_folders(recovered);
    remove_leftover_temporaries({config, projects, recovered, config / kCalibrationFolder});

    StoreOpened out;
    if (exists_at(autosave)) {
        auto session = load_session_file(autosave);
        if (session) {
            if (first_start && session->name.empty()) {
                session->name = last_name.value_or("");
                session->dirty = true;
            }
            out.start = store_start::ResumeAutosave{std::move(*session)};
            return out;
        }
        SetAside aside = set_aside_autosave(config, session.error(), clock);
        out.hold_autosave = aside.hold_autosave;
        out.refused_autosave = RefusedAutosave{std::move(session.error()), std::move(aside)};
    }

    if (last_name) {
        out.start = store_start::OpenLastProject{std::move(*last_name)};
        return out;
    }

    const fs::path legacy = config / std::string(kLegacySessionFile);
    if (!exists_at(legacy)) return out;
    auto session = load_session_file(legacy);
    if (!session) {
        log::log_target(kTraceTarget).warn("{}: {}", safe_path(legacy), safe(session.error()));
        return out;
    }
    if (session->traces.empty()) return out;
    const fs::path imported = imported_name(legacy);
    if (auto renamed = detail::rename_no_replace(legacy, imported); !renamed) {
        project_log().warn("could not rename {}: {}", safe_path(legacy), safe(renamed.error()));
    }
    out.start = store_start::ImportLegacy{std::move(*session)};
    return out;
}

}  // namespace kv::project
