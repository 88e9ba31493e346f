#pragma once
// The project-disk thread: encodes, compresses and writes project files away from the owner,
// in batches, writing only the newest session queued for each path.
//
// The thread is the only reader of the disk channel; it reports saves through the callback it
// was given, on its own thread. Its handle joins it, which waits until the disk channel is
// closed (every sender gone) and every queued job handled.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "project/records.hpp"
#include "util/channel.hpp"
#include "util/result.hpp"

namespace kv::project {

// Taken by the owner when it asks for a save and handed back unchanged with the outcome, so
// that it can tell whether the project changed while the file was written.
struct SaveNotice {
    std::string name;
    std::uint64_t revision = 0;
    std::uint64_t project_generation = 0;
    bool operator==(const SaveNotice&) const = default;
};

// The outcome of a write that asked to be told.
struct Saved {
    SaveNotice notice;
    Status<> result;  // the error is "{path}: {reason}"
};

// Called on the project-disk thread, once per notice. A receiver that has gone drops the report.
using SavedReport = std::function<void(Saved)>;

// Write this session to this path; with a notice, the owner is told how it went.
struct WriteJob {
    std::filesystem::path path;
    std::optional<SaveNotice> notice;
    Session session;
};

namespace disk_msg {
using Write = WriteJob;
// Answered with one empty message once every write queued with it has been handled.
struct Flush {
    OneshotSender<Unit> reply;
};
}  // namespace disk_msg

using DiskMsg = std::variant<disk_msg::Write, disk_msg::Flush>;

// How a job becomes a file. Tests put their own in; the engine uses the defaults.
struct DiskIo {
    std::function<Result<std::string>(const Session&)> encode;
    std::function<Status<>(const std::filesystem::path&, std::string_view)> write;

    static DiskIo standard();
};

// The body of "project-disk": returns once the disk channel is closed and empty.
void project_disk_writer(Receiver<DiskMsg> jobs, const SavedReport& report,
                         const DiskIo& io = DiskIo::standard());

// The running "project-disk" thread. `join` (and the destructor) wait for it to end, which it
// does once the disk channel is closed and drained: drop every disk sender first, or the join
// waits for ever. The report callback is released by then.
class ProjectDisk {
  public:
    ProjectDisk() = default;
    ProjectDisk(ProjectDisk&&) noexcept = default;
    ProjectDisk& operator=(ProjectDisk&& other) noexcept;
    ~ProjectDisk();

    void join();
    bool joinable() const { return thread_.joinable(); }

  private:
    friend Result<ProjectDisk> start_project_disk(Receiver<DiskMsg>, SavedReport, DiskIo);
    explicit ProjectDisk(std::thread thread) : thread_(std::move(thread)) {}

    std::thread thread_;
};

// Starts "project-disk" on a thread of its own. The error is the system's text when the thread
// cannot be started.
Result<ProjectDisk> start_project_disk(Receiver<DiskMsg> jobs, SavedReport report,
                                       DiskIo io = DiskIo::standard());

}  // namespace kv::project
