#include "project/disk.hpp"

#include <pthread.h>

#include <cstddef>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "project/file.hpp"
#include "util/files.hpp"

namespace kv::project {

namespace {

spdlog::logger& project_log() {
    return log::log_target("Karvelt::engine::project");
}

// Encodes and writes one job. Anything thrown on the way is caught here so that one bad
// session never stops the thread.
Status<> write_job(const WriteJob& job, const DiskIo& io) {
    const std::string where = job.path.string();
    try {
        auto bytes = io.encode(job.session);
        if (!bytes) return Err(where + ": " + bytes.error());
        auto written = io.write(job.path, *bytes);
        if (!written) return Err(where + ": " + written.error());
        return ok();
    } catch (...) {
        return Err(where + ": the project could not be encoded");
    }
}

// A report that throws is a fault of the receiver's; the writes still queued go on.
void tell(const SavedReport& report, SaveNotice notice, const Status<>& result) {
    try {
        report(Saved{std::move(notice), result});
    } catch (...) {
        log::report_panic("project-disk", std::current_exception());
    }
}

void handle_batch(std::vector<DiskMsg>& batch, const SavedReport& report, const DiskIo& io) {
    std::unordered_map<std::string, std::size_t> last;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (auto* w = std::get_if<disk_msg::Write>(&batch[i])) last[w->path.native()] = i;
    }

    // Notices of writes that a later one replaced: they get that write's outcome, since the
    // file now holds what they asked for or newer.
    std::unordered_map<std::size_t, std::vector<SaveNotice>> replaced;
    std::vector<OneshotSender<Unit>> flushes;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (auto* f = std::get_if<disk_msg::Flush>(&batch[i])) {
            flushes.push_back(std::move(f->reply));
            continue;
        }
        auto& job = std::get<disk_msg::Write>(batch[i]);
        const std::size_t newest = last[job.path.native()];
        if (newest != i) {
            if (job.notice) replaced[newest].push_back(std::move(*job.notice));
            job.session = Session{};  // freed now, not with the batch
            continue;
        }
        const Status<> result = write_job(job, io);
        if (!result) project_log().warn("not written: {}", log::escape_control(result.error()));
        if (auto it = replaced.find(i); it != replaced.end()) {
            for (SaveNotice& n : it->second)
                tell(report, std::move(n), result);
        }
        if (job.notice) tell(report, std::move(*job.notice), result);
        job.session = Session{};
    }
    // A requester that stopped waiting is no concern of ours.
    for (auto& reply : flushes)
        reply.send(Unit{});
}

}  // namespace

DiskIo DiskIo::standard() {
    return DiskIo{encode_session, [](const std::filesystem::path& path, std::string_view bytes) {
                      return write_atomic(path, bytes);
                  }};
}

void project_disk_writer(Receiver<DiskMsg> jobs, const SavedReport& report, const DiskIo& io) {
    while (auto first = jobs.recv()) {
        std::vector<DiskMsg> batch;
        batch.push_back(std::move(*first));
        // Whatever piled up meanwhile joins this batch, so repeated writes of one path
        // collapse into the newest.
        for (auto more = jobs.try_recv(); more; more = jobs.try_recv()) {
            batch.push_back(std::move(*more));
        }
        handle_batch(batch, report, io);
    }
}

ProjectDisk& ProjectDisk::operator=(ProjectDisk&& other) noexcept {
    if (this != &other) {
        join();
        thread_ = std::move(other.thread_);
    }
    return *this;
}

ProjectDisk::~ProjectDisk() {
    join();
}

void ProjectDisk::join() {
    if (thread_.joinable()) thread_.join();
}

Result<ProjectDisk> start_project_disk(Receiver<DiskMsg> jobs, SavedReport report, DiskIo io) {
    try {
        return ProjectDisk(std::thread(
            [jobs = std::move(jobs), report = std::move(report), io = std::move(io)]() mutable {
                ::pthread_setname_np(::pthread_self(), "project-disk");
                log::run_guarded("project-disk", [&] {
                    // Released before the thread ends, so that whoever waits for the report's
                    // receiver to close sees it close when the thread is done.
                    SavedReport held = std::move(report);
                    project_disk_writer(std::move(jobs), held, io);
                });
            }));
    } catch (const std::system_error& e) {
        return Err(e.code().message());
    }
}

}  // namespace kv::project
