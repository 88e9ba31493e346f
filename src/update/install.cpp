/*
 * Takes an offered release from its manifest to a running installer in one blocking call.
 * `install_update` first checks the manifest, then opens a part file in a fresh download folder
 * and streams the body into it. The sink writes, hashes and counts each piece as it arrives, so
 * the file is not read again for the checks. Only when size, digest and signature all match does
 * the file get its final name and go to `start_installer`. The other helpers turn manifest text
 * into URL segments and a plain file name.
 */
#include "update/install.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "update/folder.hpp"

extern char** environ;

namespace kv::update {

namespace {

// Where the bytes go until they are proven; renamed to the installer's name after.
constexpr const char* kPartName = ".download";

// Works on bytes, so a space becomes "%20" and a two-byte UTF-8 letter becomes two escapes. "/"
// becomes "%2F", which keeps a manifest value within its own path segment.
std::string percent_encode(std::string_view segment) {
    std::string out;
    for (char c : segment) {
        auto u = static_cast<unsigned char>(c);
        // The unsigned copy keeps bytes from 0x80 up positive, so they format as two digits.
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += fmt::format("%{:02X}", u);
        }
    }
    return out;
}

}  // namespace

std::string download_url(const UpdateProduct& product, const UpdateInfo& info) {
    return fmt::format("{}/api/download/{}/{}/{}", update_server_url(product),
                       platform_id(product.platform), percent_encode(info.version_display),
                       percent_encode(info.filename));
}

Result<std::string> installer_file_name(std::string_view filename) {
    for (char c : filename) {
        auto u = static_cast<unsigned char>(c);
        if (c == '/' || u < 0x20 || u == 0x7f) return Err(std::string(kNoFileName));
    }
    // Trailing separators go first, so that "dir\setup.exe\" gives "setup.exe" and not an empty
    // last component. A name of backslashes alone ends up empty and is refused below.
    while (filename.ends_with('\\'))
        filename.remove_suffix(1);
    if (auto sep = filename.rfind('\\'); sep != filename.npos) filename.remove_prefix(sep + 1);
    if (filename.empty() || filename == "." || filename == "..") {
        return Err(std::string(kNoFileName));
    }
    return std::string(filename);
}

Status<> start_installer(const std::filesystem::path& program) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own session: the installer outlives this process and its terminal.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::string path = program.string();
    std::string silent = "/S";
    // `posix_spawn` takes pointers to non-const characters, hence the local strings; they must
    // live until the call returns.
    char* argv[] = {path.data(), silent.data(), nullptr};
    int rc = 0;
    // A child forked elsewhere in this process may hold the just-written file open for a moment
    // before its exec closes it: the system then refuses to run the file ("text file busy").
    for (int attempt = 0; attempt < 20; ++attempt) {
        pid_t pid;
        rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
        if (rc != ETXTBSY) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // `posix_spawn` returns its error number, so the text comes from `rc` and not from `errno`.
    if (rc != 0) return Err(fmt::format("{}: {}", path, std::strerror(rc)));
    return ok();
}

Result<std::filesystem::path> install_update(UpdateInfo info, const UpdateProduct& product,
                                             const InstallOptions& options) {
    // Everything the manifest says is proven before a byte is downloaded.
    auto key = release_public_key();
    if (!key) return Err(std::string(kNoReleaseKey));
    if (auto signed_ok = check_signed_manifest(info, product, *key); !signed_ok) {
        return Err(std::move(signed_ok.error()));
    }
    // An equal epoch is refused too, so the running version is not installed over itself.
    if (info.version_epoch <= product.version_epoch) return Err(std::string(kNotNewer));
    auto name = installer_file_name(info.filename);
    if (!name) return Err(std::move(name.error()));
    // The bound is checked on the signed size, and the sink below holds the body to that size, so
    // this also limits what reaches the disk.
    if (info.size > kMaxInstallerBytes) return Err(std::string(kTooLarge));

    std::filesystem::path base = options.download_base;
    if (base.empty()) {
        auto cache = update_cache_dir(product.id);
        if (!cache) return Err(std::move(cache.error()));
        base = std::move(*cache);
    }
    auto folder = DownloadFolder::prepare(base, product.id);
    if (!folder) return Err(std::move(folder.error()));
    // Opened relative to the held folder, and `O_EXCL` insists on a new file.
    Fd file(openat(folder->fd(), kPartName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0600));
    if (!file)
        return Err(
            fmt::format("{}: {}", (folder->path() / kPartName).string(), std::strerror(errno)));
    // Removes only the part file. The folder stays behind, and once its lock ends a later
    // `prepare` can clear it.
    auto discard = [&](std::string error) -> Result<std::filesystem::path> {
        unlinkat(folder->fd(), kPartName, 0);
        return Err(std::move(error));
    };

    ReleaseCheck check(*key, decode_signature(info.signature));
    std::uint64_t received = 0;
    auto got = http_get(
        download_url(product, info), options.http,
        [&](std::span<const std::uint8_t> piece) -> Status<> {
            // `received` never passes `info.size`, so the subtraction cannot wrap. With a size of
            // 100 and 90 received, a piece of 11 bytes fails before any of it is written.
            if (piece.size() > info.size - received) {
                return Err(std::string(kSizeMismatch));
            }
            if (auto w = write_update_file(file.get(), piece); !w) {
                return Err(fmt::format("{}: {}", (folder->path() / kPartName).string(), w.error()));
            }
            check.update(piece);
            received += piece.size();
            if (options.on_progress) options.on_progress(received, info.size);
            return ok();
        });
    if (!got) return discard(std::move(got.error()));
    // The sink catches a body that is too long; this catches one that ended early.
    if (received != info.size) return discard(std::string(kSizeMismatch));
    auto outcome = check.finish();
    if (outcome.sha256_hex != info.sha256) return discard(std::string(kChecksumMismatch));
    if (!outcome.signature_valid) return discard(std::string(kSignatureFailed));

    // Owner-only and runnable; the folder is closed to everyone else anyway.
    if (fchmod(file.get(), 0700) != 0 || close(file.release()) != 0) {
        return discard(std::strerror(errno));
    }
    if (renameat(folder->fd(), kPartName, folder->fd(), name->c_str()) != 0) {
        return discard(
            fmt::format("{}: {}", (folder->path() / *name).string(), std::strerror(errno)));
    }
    std::filesystem::path installer = folder->path() / *name;
    if (options.before_start) options.before_start();
    // By now the part name is gone, so there is nothing for `discard` to remove; an installer that
    // fails to start stays in its folder.
    if (auto started = start_installer(installer); !started) return Err(std::move(started.error()));
    return installer;
}

}  // namespace kv::update
