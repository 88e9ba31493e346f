#pragma once
// The project-disk thread: encodes, compresses and writes project files away from the owner,
// in batches, writing only the newest session queued for each path.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/owner_msg.hpp"
#include "project/records.hpp"
#include "util/channel.hpp"
#include "util/result.hpp"

namespace kv::project {

// Write this session to this path; with a notice, the owner is told how it went.
struct WriteJob {
    std::filesystem::path path;
    std::optional<engine::SaveNotice> notice;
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
void project_disk_writer(Receiver<DiskMsg> jobs, Sender<engine::OwnerMsg> owner,
                         const DiskIo& io = DiskIo::standard());

// Starts "project-disk" on its own thread, which is never joined. The error is the system's
// text when the thread cannot be started.
Status<> start_project_disk(Receiver<DiskMsg> jobs, Sender<engine::OwnerMsg> owner,
                            DiskIo io = DiskIo::standard());

}  // namespace kv::project
