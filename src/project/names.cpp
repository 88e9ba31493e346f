#include "project/names.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "util/files.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace kv::project {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kForbidden = "\"*/:<>?\\|";

std::string errno_text(int err) {
    return std::system_category().message(err);
}

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool is_forbidden(char32_t c) {
    return c < 0x80 && kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

std::string_view strip_space_and_dots(std::string_view s) {
    return utf8::trim_if(s, [](char32_t c) { return c == U'.' || unicode::is_white_space(c); });
}

std::string rule_error() {
    return std::string(kProjectNameRule);
}

std::string file_name_of(std::string_view name) {
    return fmt::format("{}.{}", name, kProjectExtension);
}

bool exists_no_follow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Whether the file at `path` can be read whole and holds exactly `content`.
bool holds_exactly(const fs::path& path, std::string_view content) {
    // Not blocking: a pipe or device under a project's name must not stall the caller.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close_fd{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    // Only a regular file holds bytes to compare, and one of another size cannot match.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != content.size()) {
        return false;
    }
    char buf[1 << 16];
    std::size_t at = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;
        const auto n = static_cast<std::size_t>(got);
        if (at + n > content.size() || content.compare(at, n, std::string_view(buf, n)) != 0) {
            return false;
        }
        at += n;
    }
    return at == content.size();
}

void sync_folder(const fs::path& folder) {
    const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// 0, or the errno of the failure; EEXIST when something is at `to`.
int move_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
    // File systems without the no-replace rename: a hard link is made only when the name is free.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

// Copying in and renaming check the listing and then create a name; no other thread of this
// process may create a name in another letter case between the two.
std::mutex& names_mutex() {
    static std::mutex mu;
    return mu;
}

std::atomic<std::uint64_t> incoming_counter{0};

// The bytes of a copy-in, written and synced under a name no project can have (names never
// start with a dot), then moved into place exclusively. The name keeps the temporaries'
// pattern, so a killed process's leftovers are found at the next start.
class IncomingFile {
  public:
    IncomingFile() = default;
    IncomingFile(const IncomingFile&) = delete;
    IncomingFile& operator=(const IncomingFile&) = delete;
    ~IncomingFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    bool ready() const { return !path_.empty(); }
    const fs::path& path() const { return path_; }
    void placed() { path_.clear(); }

    Status<> write(const fs::path& folder, std::string_view bytes) {
        int fd = -1;
        fs::path path;
        for (;;) {
            const auto n = incoming_counter.fetch_add(1, std::memory_order_relaxed);
            path = folder / fmt::format(".incoming.{}.{}.{}.tmp", kProjectExtension, ::getpid(), n);
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
            if (fd >= 0) break;
            if (errno != EEXIST) return Err{errno_text(errno)};
        }
        path_ = path;
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                const int err = errno;
                ::close(fd);
                return Err{errno_text(err)};
            }
            if (w == 0) {
                ::close(fd);
                return Err{std::string("failed to write whole buffer")};
            }
            done += static_cast<std::size_t>(w);
        }
        if (::fsync(fd) != 0) {
            const int err = errno;
            ::close(fd);
            return Err{errno_text(err)};
        }
        if (::close(fd) != 0 && errno != EINTR) return Err{errno_text(errno)};
        return ok();
    }

  private:
    fs::path path_;
};

// A folder's project entries with their keys, read once for a run of checks.
class FolderView {
  public:
    explicit FolderView(const fs::path& folder) : entries_(list_project_entries(folder)) {
        keys_.reserve(entries_.size());
        for (const auto& e : entries_)
            keys_.push_back(project_name_key(e.name));
    }

    std::vector<const ProjectEntry*> matches(std::string_view name) const {
        const std::string key = project_name_key(name);
        std::vector<const ProjectEntry*> out;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (keys_[i] == key) out.push_back(&entries_[i]);
        }
        return out;
    }

  private:
    std::vector<ProjectEntry> entries_;
    std::vector<std::string> keys_;
};

// What a candidate name finds in a folder.
struct Probe {
    bool free = false;
    std::optional<std::string> same_bytes_as;  // the listed name of a file holding the content
};

Probe probe(const FolderView& view, const fs::path& folder, std::string_view name,
            std::optional<std::string_view> content) {
    const auto found = view.matches(name);
    if (!found.empty()) {
        if (content) {
            for (const ProjectEntry* e : found) {
                if (holds_exactly(e->path, *content)) return {true, e->name};
            }
        }
        return {};
    }
    return {!exists_no_follow(folder / file_name_of(name)), std::nullopt};
}

std::size_t decimal_digits(std::uint64_t i) {
    std::size_t n = 1;
    while (i >= 10) {
        i /= 10;
        ++n;
    }
    return n;
}

std::optional<fs::path> karvelt_config() {
    return config_dir("karvelt");
}

}  // namespace

// ---- the name rule --------------------------------------------------------------------------

std::string quoted_name(std::string_view name) {
    const std::string_view kept = utf8::truncate(name, kNameChars);
    // Appended: GCC 12 warns falsely of an overlap in a literal + string concatenation.
    std::string out = "\"";
    out += kept;
    out += kept.size() < name.size() ? "\u2026\"" : "\"";
    return out;
}

Result<std::string> validate_project_name(std::string_view text) {
    if (!utf8::valid(text)) return Err{rule_error()};
    const std::string_view t = unicode::trim(text);
    // '.' is one byte that never occurs inside another character's encoding.
    if (t.empty() || t.front() == '.' || t.back() == '.') return Err{rule_error()};
    if (utf8::count(t) > kProjectNameMaxChars) return Err{rule_error()};
    for (std::size_t i = 0; i < t.size();) {
        const char32_t c = utf8::next(t, i);
        if (is_control(c) || is_forbidden(c)) return Err{rule_error()};
    }
    std::string stem(unicode::trim(t.substr(0, t.find('.'))));
    for (char& c : stem) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    const bool device =
        (stem.size() == 3 && (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL")) ||
        (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '0' && stem[3] <= '9');
    if (device) return Err{fmt::format("\"{}\" is a name Windows keeps for itself", t)};
    return std::string(t);
}

std::string sanitize_project_name(std::string_view text) {
    const std::string input = utf8::lossy(text);
    std::string walked;
    walked.reserve(input.size());
    for (std::size_t i = 0; i < input.size();) {
        const char32_t c = utf8::next(input, i);
        if (is_control(c)) continue;
        utf8::append(walked, is_forbidden(c) ? U'-' : c);
    }
    auto tidy = [](std::string_view s) {
        return strip_space_and_dots(utf8::truncate(strip_space_and_dots(s), kProjectNameMaxChars));
    };
    const std::string_view name = tidy(walked);
    if (name.empty()) return std::string(kImportedName);
    if (auto ok_name = validate_project_name(name)) return std::move(*ok_name);

    // Only a device name is refused here: keep it recognisable with a hyphen after its stem.
    const std::size_t dot = name.find('.');
    const std::string_view before = name.substr(0, dot);
    const std::string_view suffix =
        dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
    const std::string joined = fmt::format("{}-{}", before, suffix);
    if (auto ok_name = validate_project_name(tidy(joined))) return std::move(*ok_name);
    return std::string(kImportedName);
}

std::string project_name_key(std::string_view text) {
    if (!utf8::valid(text)) return unicode::to_lower(unicode::trim(utf8::lossy(text)));
    return unicode::to_lower(unicode::trim(text));
}

bool same_project_name(std::string_view a, std::string_view b) {
    return project_name_key(a) == project_name_key(b);
}

bool names_differ(std::string_view name, std::string_view other, bool flag) {
    if (!flag) return false;
    const std::string b = utf8::valid(other) ? std::string(other) : utf8::lossy(other);
    return project_name_key(name) != unicode::to_lower(b);
}

// ---- folders and files ----------------------------------------------------------------------

fs::path projects_folder(const fs::path& config) {
    return config / std::string(kProjectsFolder);
}

std::vector<ProjectEntry> list_project_entries(const fs::path& folder) {
    struct Listed {
        std::string sort_key;
        ProjectEntry entry;
    };
    std::vector<Listed> listed;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().native();
        const std::size_t dot = file.rfind('.');
        // A name whose only dot leads it (".kvproject") has no extension.
        if (dot == std::string::npos || dot == 0) continue;
        if (std::string_view(file).substr(dot + 1) != kProjectExtension) continue;
        std::string name = utf8::lossy(std::string_view(file).substr(0, dot));
        std::string key = unicode::to_lower(name);
        listed.push_back({std::move(key), {std::move(name), it->path()}});
    }
    std::stable_sort(listed.begin(), listed.end(),
                     [](const Listed& a, const Listed& b) { return a.sort_key < b.sort_key; });
    std::vector<ProjectEntry> out;
    out.reserve(listed.size());
    for (auto& l : listed)
        out.push_back(std::move(l.entry));
    return out;
}

std::vector<std::string> list_project_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (auto& e : list_project_entries(folder))
        names.push_back(std::move(e.name));
    return names;
}

std::vector<std::string> list_projects_in(const fs::path& config) {
    const fs::path projects = projects_folder(config);
    std::vector<std::string> names = list_project_names(projects);
    for (const auto& n : list_project_names(projects / std::string(kRecoveredFolder))) {
        names.push_back(fmt::format("{}/{}", kRecoveredFolder, n));
    }
    return names;
}

std::vector<std::string> list_projects() {
    const auto config = karvelt_config();
    if (!config) return {};
    return list_projects_in(*config);
}

std::optional<ProjectEntry> find_project_entry(const fs::path& folder, std::string_view name) {
    const FolderView view(folder);
    const auto found = view.matches(name);
    if (found.empty()) return std::nullopt;
    for (const ProjectEntry* e : found) {
        if (e->name == name) return *e;
    }
    return *found.front();
}

Result<ProjectLocation> locate_project_in(const fs::path& config, std::string_view name) {
    fs::path folder = projects_folder(config);
    std::string_view rest = name;
    bool recovered = false;
    if (const std::size_t slash = name.find('/'); slash != std::string_view::npos) {
        if (slash != kRecoveredFolder.size() || name.substr(0, slash) != kRecoveredFolder) {
            return Err{fmt::format("{} is not a project name", quoted_name(name))};
        }
        folder /= std::string(kRecoveredFolder);
        rest = name.substr(slash + 1);
        recovered = true;
    }
    auto checked = validate_project_name(rest);
    if (!checked) return Err{std::move(checked.error())};

    ProjectLocation loc;
    loc.recovered = recovered;
    if (auto entry = find_project_entry(folder, *checked)) {
        loc.name = std::move(entry->name);
        loc.path = std::move(entry->path);
        loc.exists = true;
    } else {
        loc.path = folder / file_name_of(*checked);
        loc.name = std::move(*checked);
        loc.exists = exists_no_follow(loc.path);
    }
    if (recovered) loc.name = fmt::format("{}/{}", kRecoveredFolder, loc.name);
    return loc;
}

Result<ProjectLocation> locate_project(std::string_view name) {
    const auto config = karvelt_config();
    if (!config) return Err{std::string("no config folder")};
    return locate_project_in(*config, name);
}

Result<fs::path> project_path_in(const fs::path& config, std::string_view name) {
    auto loc = locate_project_in(config, name);
    if (!loc) return Err{std::move(loc.error())};
    return std::move(loc->path);
}

Result<fs::path> project_path(std::string_view name) {
    auto loc = locate_project(name);
    if (!loc) return Err{std::move(loc.error())};
    return std::move(loc->path);
}

// ---- free names and copying in --------------------------------------------------------------

std::string numbered_project_name(std::string_view name, std::uint64_t i) {
    const std::string valid = utf8::valid(name) ? std::string(name) : utf8::lossy(name);
    const std::size_t keep = 63 - decimal_digits(i);
    // Only trailing whitespace goes: a cut can end in a space, but the start stays as it was.
    const std::string_view head =
        utf8::trim_end_if(utf8::truncate(valid, keep), unicode::is_white_space);
    return fmt::format("{} {}", head, i);
}

bool name_is_free(const fs::path& folder, std::string_view name,
                  std::optional<std::string_view> content) {
    return probe(FolderView(folder), folder, name, content).free;
}

std::string free_project_name(const fs::path& folder, std::string_view name,
                              std::optional<std::string_view> content) {
    const FolderView view(folder);
    if (probe(view, folder, name, content).free) return std::string(name);
    for (std::uint64_t i = 2;; ++i) {
        std::string candidate = numbered_project_name(name, i);
        if (probe(view, folder, candidate, content).free) return candidate;
    }
}

Result<std::string> copy_into_projects(const fs::path& folder, std::string_view hint,
                                       std::string_view bytes) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Err{ec.message()};
    const std::string name = sanitize_project_name(hint);

    std::lock_guard lock(names_mutex());
    IncomingFile incoming;
    auto view = std::make_unique<FolderView>(folder);
    for (std::uint64_t i = 1;; ++i) {
        std::string candidate = i == 1 ? name : numbered_project_name(name, i);
        const Probe found = probe(*view, folder, candidate, bytes);
        if (found.same_bytes_as) return *found.same_bytes_as;
        if (!found.free) continue;

        if (!incoming.ready()) {
            if (auto written = incoming.write(folder, bytes); !written) {
                return Err{std::move(written.error())};
            }
        }
        const int err = move_no_replace(incoming.path(), folder / file_name_of(candidate));
        if (err == 0) {
            incoming.placed();
            sync_folder(folder);
            return candidate;
        }
        if (err != EEXIST) return Err{errno_text(err)};
        // Another process made that name meanwhile: look again before going on.
        view = std::make_unique<FolderView>(folder);
    }
}

// ---- changing files by name -----------------------------------------------------------------

Result<std::string, RenameError> rename_project_in(const fs::path& config, std::string_view from,
                                                   std::string_view to) {
    using Kind = RenameError::Kind;
    auto target_name = validate_project_name(to);
    if (!target_name) return Err{RenameError{Kind::refused, std::move(target_name.error())}};
    const std::string t = std::move(*target_name);

    std::lock_guard lock(names_mutex());
    auto source = locate_project_in(config, from);
    if (!source) return Err{RenameError{Kind::refused, std::move(source.error())}};
    if (!source->exists) return Err{RenameError{Kind::failed, errno_text(ENOENT)}};

    const fs::path folder = projects_folder(config);
    const fs::path target = folder / file_name_of(t);
    const FolderView view(folder);
    for (const ProjectEntry* e : view.matches(t)) {
        if (e->path != source->path) return Err{RenameError{Kind::taken, t}};
    }
    if (target == source->path) return t;

    int err = move_no_replace(source->path, target);
    if (err == EEXIST) {
        // A file system that ignores case finds the source itself under the new spelling; only
        // then is a plain rename the same file's new name.
        struct stat a {
        }, b{};
        if (::stat(source->path.c_str(), &a) == 0 && ::stat(target.c_str(), &b) == 0 &&
            a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
            err = ::rename(source->path.c_str(), target.c_str()) == 0 ? 0 : errno;
        } else {
            return Err{RenameError{Kind::taken, t}};
        }
    }
    if (err != 0) return Err{RenameError{Kind::failed, errno_text(err)}};
    sync_folder(folder);
    if (source->recovered) sync_folder(source->path.parent_path());
    return t;
}

Result<std::string, RenameError> rename_project(std::string_view from, std::string_view to) {
    const auto config = karvelt_config();
    if (!config) return Err{RenameError{RenameError::Kind::refused, "no config folder"}};
    return rename_project_in(*config, from, to);
}

Status<> delete_project_in(const fs::path& config, std::string_view name) {
    std::lock_guard lock(names_mutex());
    auto loc = locate_project_in(config, name);
    if (!loc) return Err{std::move(loc.error())};
    if (!loc->exists) return Err{errno_text(ENOENT)};
    // unlink, not remove: a folder that happens to carry the extension is left alone.
    if (::unlink(loc->path.c_str()) != 0) return Err{errno_text(errno)};
    return ok();
}

Status<> delete_project(std::string_view name) {
    const auto config = karvelt_config();
    if (!config) return Err{std::string("no config folder")};
    return delete_project_in(*config, name);
}

namespace detail {

Status<> rename_no_replace(const fs::path& from, const fs::path& to) {
    const int err = move_no_replace(from, to);
    if (err != 0) return Err{errno_text(err)};
    return ok();
}

}  // namespace detail

}  // namespace kv::project
