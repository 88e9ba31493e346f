#pragma once
// Files of the machine as listeners get them: `PathFile` holds a native path and reads the rest
// from the file system when asked. A window hands out such handles only for paths its user
// granted: chosen in its file dialogs or dropped on it. The window's record of native drags
// (`record_native_drag`) keeps the paths of the last enter or drop. Main thread, apart from
// PathFile, which any thread may share.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop-shell/events.hpp"
#include "dravik/events.hpp"

namespace kv::shell {

class PathFile final : public dravik::NativeFile {
  public:
    explicit PathFile(std::filesystem::path path) : path_(std::move(path)) {}
    // The last component ("/" for the root), lossy where the name is not UTF-8.
    std::string name() const override;
    // From the file system, links followed; 0 when it cannot be read.
    std::uint64_t size() const override;
    // Whole seconds since 1970; 0 when unreadable or earlier.
    std::uint64_t last_modified() const override;
    std::filesystem::path path() const override { return path_; }
    std::string content_type() const override;
    // Read on a worker thread when first awaited.
    dravik::Task<kv::Result<std::vector<std::uint8_t>>> read_bytes() const override;
    // Opened on a worker thread of its own at the first `next`, which reads one chunk of at most
    // kStreamChunkBytes per `next`, so a large file is never held whole. An empty file gives
    // one empty chunk. The thread ends with the stream.
    std::unique_ptr<dravik::ByteStream> byte_stream() const override;
    dravik::Task<kv::Result<std::string>> read_string() const override;

    static constexpr std::size_t kStreamChunkBytes = 256 * 1024;

  private:
    std::filesystem::path path_;
};

// The extension of a path's last component: none without one, for "..", or when the only dot
// is the first character; "" for a name ending in a dot; none when it is not UTF-8.
std::optional<std::string> path_extension(const std::filesystem::path& path);

// The last write time of `path` in whole milliseconds since 1970 (0 before); none when its
// metadata cannot be read. Links are followed.
struct FileFacts {
    std::uint64_t size = 0;
    std::uint64_t modified_ms = 0;
};
std::optional<FileFacts> file_facts(const std::filesystem::path& path);

// One native drag-and-drop event of a window.
struct NativeDragEvent {
    enum class Kind : std::uint8_t { Enter, Over, Drop, Leave };
    Kind kind = Kind::Enter;
    std::int32_t x = 0, y = 0;                 // physical pixels of the web view (not for Leave)
    std::vector<std::filesystem::path> paths;  // Enter and Drop
};

// The paths the window's user granted, and its drag state.
struct NativeFileState {
    std::set<std::filesystem::path> granted;
    std::vector<std::filesystem::path> native_drag_paths;
    std::optional<NativeDragEvent> native_drag_event;
};

// Keeps the drag state (dropped paths are granted) and posts the shell's drag
// events to the loop: over, drop, leave; nothing for the enter.
void record_native_drag(WindowId window, NativeFileState& state,
                        const std::function<bool(ShellEvent)>& post, NativeDragEvent event);

}  // namespace kv::shell
