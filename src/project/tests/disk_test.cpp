#include "project/disk.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/testing/log_capture.hpp"
#include "project/file.hpp"
#include "util/testing/scratch.hpp"

namespace kv::project {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kNever = 20s;

// A session told apart from others by its position text.
Session marked(std::string mark) {
    Session s;
    s.position = std::move(mark);
    return s;
}

disk_msg::Write write_of(std::string path, std::string mark,
                         std::optional<SaveNotice> notice = std::nullopt) {
    return disk_msg::Write{std::move(path), std::move(notice), marked(std::move(mark))};
}

SaveNotice notice_of(std::string name, std::uint64_t revision) {
    return SaveNotice{std::move(name), revision, 1};
}

// What the fake file system was asked to write, in order. Shared with the writer's thread.
struct Disk {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> writes;  // path, mark
    std::function<void(const std::string& mark)> on_write;    // runs inside the write

    std::vector<std::pair<std::string, std::string>> seen() {
        std::lock_guard lock(mu);
        return writes;
    }
};

DiskIo fake_io(std::shared_ptr<Disk> disk) {
    return DiskIo{[](const Session& s) -> Result<std::string> { return s.position; },
                  [disk](const fs::path& path, std::string_view bytes) -> Status<> {
                      const std::string mark(bytes);
                      if (disk->on_write) disk->on_write(mark);
                      std::lock_guard lock(disk->mu);
                      disk->writes.emplace_back(path.string(), mark);
                      return ok();
                  }};
}

struct SavedSeen {
    SaveNotice notice;
    std::string outcome;  // "ok" or the error text
};

// The report an owner would give: into a channel whose closing shows that the writer let go.
SavedReport into(Sender<Saved> owner) {
    return [owner = std::move(owner)](Saved s) { owner.send(std::move(s)); };
}

std::vector<SavedSeen> drain_saved(Receiver<Saved>& owner) {
    std::vector<SavedSeen> out;
    while (auto m = owner.try_recv()) {
        out.push_back({m->notice, m->result ? "ok" : m->result.error()});
    }
    return out;
}

RecvError error_of(const Result<Unit, RecvError>& r) {
    return r.ok() ? RecvError::timeout : r.error();
}

// True when no report can come any more: the writer has let go of its report callback.
bool closed(Receiver<Saved>& owner) {
    auto r = owner.try_recv();
    return !r.ok() && r.error() == RecvError::closed;
}

// The writer on a thread of the test's own, joined once the disk channel is closed.
class Writer {
  public:
    explicit Writer(DiskIo io) {
        auto [jobs_tx, jobs_rx] = channel<DiskMsg>();
        auto [owner_tx, owner_rx] = channel<Saved>();
        jobs = std::move(jobs_tx);
        owner = std::move(owner_rx);
        rx_ = std::move(jobs_rx);
        owner_tx_ = std::move(owner_tx);
        io_ = std::move(io);
    }
    ~Writer() { close_and_join(); }

    // Messages sent before this form the writer's first batch.
    void start() {
        thread_ = std::thread([this, rx = std::move(rx_), tx = std::move(owner_tx_)]() mutable {
            project_disk_writer(std::move(rx), into(std::move(tx)), io_);
        });
    }
    OneshotReceiver<Unit> flush() {
        auto [tx, rx] = oneshot<Unit>();
        jobs.send(disk_msg::Flush{std::move(tx)});
        return std::move(rx);
    }
    void close_and_join() {
        jobs = Sender<DiskMsg>();
        if (thread_.joinable()) thread_.join();
    }

    Sender<DiskMsg> jobs;
    Receiver<Saved> owner;

  private:
    Receiver<DiskMsg> rx_;
    Sender<Saved> owner_tx_;
    DiskIo io_;
    std::thread thread_;
};

TEST(ProjectDisk, NewestWritePerPathWinsAndEveryNoticeIsAnswered) {
    auto disk = std::make_shared<Disk>();
    Writer w(fake_io(disk));
    w.jobs.send(write_of("/p/Show.kvproject", "save 1", notice_of("Show", 1)));
    w.jobs.send(write_of("/p/autosave.kvproject", "auto 1"));
    w.jobs.send(write_of("/p/Show.kvproject", "save 2", notice_of("Show", 2)));
    w.jobs.send(write_of("/p/autosave.kvproject", "auto 2"));
    w.jobs.send(write_of("/p/show.kvproject", "other case"));  // another path
    w.start();
    w.close_and_join();

    // In the order of each path's last position in the batch.
    using W = std::pair<std::string, std::string>;
    EXPECT_EQ(disk->seen(), (std::vector<W>{{"/p/Show.kvproject", "save 2"},
                                            {"/p/autosave.kvproject", "auto 2"},
                                            {"/p/show.kvproject", "other case"}}));
    // The replaced save learns the outcome of the write that replaced it, before that one's
    // own notice.
    auto saved = drain_saved(w.owner);
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].notice, notice_of("Show", 1));
    EXPECT_EQ(saved[0].outcome, "ok");
    EXPECT_EQ(saved[1].notice, notice_of("Show", 2));
    EXPECT_EQ(saved[1].outcome, "ok");
}

TEST(ProjectDisk, WritesQueuedDuringAWriteCollapseIntoTheNewest) {
    auto disk = std::make_shared<Disk>();
    std::promise<void> inside;
    std::promise<void> release;
    auto released = release.get_future().share();
    disk->on_write = [&, released](const std::string& mark) {
        if (mark == "first") {
            inside.set_value();
            released.wait();
        }
    };
    Writer w(fake_io(disk));
    w.jobs.send(write_of("/p/autosave.kvproject", "first"));
    w.start();
    inside.get_future().wait();
    for (const char* mark : {"auto a", "auto b", "auto c"}) {
        w.jobs.send(write_of("/p/autosave.kvproject", mark));
    }
    auto flushed = w.flush();
    release.set_value();
    ASSERT_TRUE(flushed.recv_until(std::chrono::steady_clock::now() + kNever).ok());
    using W = std::pair<std::string, std::string>;
    EXPECT_EQ(disk->seen(), (std::vector<W>{{"/p/autosave.kvproject", "first"},
                                            {"/p/autosave.kvproject", "auto c"}}));
}

TEST(ProjectDisk, FlushIsAnsweredAfterTheWholeBatch) {
    auto disk = std::make_shared<Disk>();
    std::promise<void> inside;
    std::promise<void> release;
    auto released = release.get_future().share();
    disk->on_write = [&, released](const std::string& mark) {
        if (mark == "b") {
            inside.set_value();
            released.wait();
        }
    };
    Writer w(fake_io(disk));
    auto early = w.flush();
    w.jobs.send(write_of("/p/a.kvproject", "a"));
    auto late = w.flush();
    w.jobs.send(write_of("/p/b.kvproject", "b"));
    w.start();
    inside.get_future().wait();
    // The last write of the batch is still going on: no flush of the batch is answered yet,
    // not even the one queued before every write.
    EXPECT_EQ(error_of(early.try_recv()), RecvError::empty);
    EXPECT_EQ(error_of(late.try_recv()), RecvError::empty);
    release.set_value();
    ASSERT_TRUE(early.recv_until(std::chrono::steady_clock::now() + kNever).ok());
    ASSERT_TRUE(late.recv_until(std::chrono::steady_clock::now() + kNever).ok());
    EXPECT_EQ(disk->seen().size(), 2u);
}

TEST(ProjectDisk, ClosingWithJobsQueuedLosesNothing) {
    auto disk = std::make_shared<Disk>();
    std::promise<void> inside;
    std::promise<void> release;
    auto released = release.get_future().share();
    disk->on_write = [&, released](const std::string& mark) {
        if (mark == "busy") {
            inside.set_value();
            released.wait();
        }
    };
    Writer w(fake_io(disk));
    w.jobs.send(write_of("/p/busy.kvproject", "busy"));
    w.start();
    inside.get_future().wait();
    // Queued behind a write in progress, then the channel closes before the writer looks again.
    w.jobs.send(write_of("/p/a.kvproject", "a", notice_of("a", 1)));
    auto flushed = w.flush();
    w.jobs.send(write_of("/p/b.kvproject", "b"));
    Sender<DiskMsg> last = std::move(w.jobs);
    { auto drop = std::move(last); }
    release.set_value();
    w.close_and_join();  // returns only because the closed channel ran empty
    EXPECT_EQ(disk->seen().size(), 3u);
    EXPECT_TRUE(flushed.try_recv().ok());
    EXPECT_EQ(drain_saved(w.owner).size(), 1u);
}

TEST(ProjectDisk, FailuresAreReportedWithThePathAndLogged) {
    struct Case {
        const char* what;
        DiskIo io;
        std::string error;
    };
    auto encodes = [](const Session& s) -> Result<std::string> { return s.position; };
    auto writes = [](const fs::path&, std::string_view) -> Status<> { return ok(); };
    const Case cases[] = {
        {"encoding fails",
         {[](const Session&) -> Result<std::string> { return Err("recursion limit exceeded"); },
          writes},
         "/p/x.kvproject: recursion limit exceeded"},
        {"writing fails",
         {encodes, [](const fs::path&, std::string_view) -> Status<> { return Err("Disk full"); }},
         "/p/x.kvproject: Disk full"},
        {"encoding throws",
         {[](const Session&) -> Result<std::string> { throw std::runtime_error("boom"); }, writes},
         "/p/x.kvproject: the project could not be encoded"},
        {"writing throws",
         {encodes, [](const fs::path&, std::string_view) -> Status<> { throw std::bad_alloc(); }},
         "/p/x.kvproject: the project could not be encoded"},
    };
    for (const Case& c : cases) {
        test::LogCapture log("Karvelt::engine::project");
        Writer w(c.io);
        w.jobs.send(write_of("/p/x.kvproject", "x", notice_of("x", 3)));
        w.jobs.send(write_of("/p/quiet.kvproject", "y"));  // no notice: only logged
        w.start();
        w.close_and_join();
        auto saved = drain_saved(w.owner);
        ASSERT_EQ(saved.size(), 1u) << c.what;
        EXPECT_EQ(saved[0].notice, notice_of("x", 3)) << c.what;
        EXPECT_EQ(saved[0].outcome, c.error) << c.what;
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 2u) << c.what;
        EXPECT_EQ(lines[0].level, spdlog::level::warn);
        EXPECT_EQ(lines[0].message, "not written: " + c.error) << c.what;
        EXPECT_TRUE(lines[1].message.starts_with("not written: /p/quiet.kvproject: ")) << c.what;
    }
}

TEST(ProjectDisk, RealWriteToAMissingFolderLeavesNothingAndSaysWhy) {
    const test::ScratchDir scratch;
    const fs::path& dir = scratch.path();
    const fs::path good = dir / "Show.kvproject";
    const fs::path missing = dir / "gone" / "Show.kvproject";

    test::LogCapture log("Karvelt::engine::project");
    Writer w(DiskIo::standard());
    Session s;
    s.position = "Position 1";
    w.jobs.send(disk_msg::Write{good, notice_of("Show", 1), s});
    w.jobs.send(disk_msg::Write{missing, notice_of("Show", 2), s});
    w.start();
    w.close_and_join();

    auto saved = drain_saved(w.owner);
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].outcome, "ok");
    const std::string error = missing.string() + ": No such file or directory";
    EXPECT_EQ(saved[1].outcome, error);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].message, "not written: " + error);
    auto back = load_session_file(good);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, s);
    EXPECT_FALSE(fs::exists(dir / "gone"));
}

TEST(ProjectDisk, GoneOwnerAndGoneFlushRequesterDoNotStopTheThread) {
    auto disk = std::make_shared<Disk>();
    Writer w(fake_io(disk));
    { auto drop = std::move(w.owner); }
    w.jobs.send(write_of("/p/a.kvproject", "a", notice_of("a", 1)));
    { auto ignored = w.flush(); }
    w.start();
    w.jobs.send(write_of("/p/b.kvproject", "b", notice_of("b", 1)));
    auto flushed = w.flush();
    ASSERT_TRUE(flushed.recv_until(std::chrono::steady_clock::now() + kNever).ok());
    EXPECT_EQ(disk->seen().size(), 2u);
}

TEST(ProjectDisk, StartedThreadIsNamedAndEndsWithItsChannel) {
    auto disk = std::make_shared<Disk>();
    auto name = std::make_shared<std::string>();
    disk->on_write = [name](const std::string&) {
        char buf[32] = {};
        ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
        *name = buf;
    };
    auto [jobs_tx, jobs_rx] = channel<DiskMsg>();
    auto [owner_tx, owner_rx] = channel<Saved>();
    auto started = start_project_disk(std::move(jobs_rx), into(std::move(owner_tx)), fake_io(disk));
    ASSERT_TRUE(started.ok()) << started.error();
    ProjectDisk thread = std::move(*started);
    jobs_tx.send(write_of("/p/a.kvproject", "a", notice_of("a", 1)));
    auto [flush_tx, flush_rx] = oneshot<Unit>();
    jobs_tx.send(disk_msg::Flush{std::move(flush_tx)});
    ASSERT_TRUE(flush_rx.recv_until(std::chrono::steady_clock::now() + kNever).ok());
    EXPECT_EQ(*name, "project-disk");
    EXPECT_TRUE(thread.joinable());
    // Closing the disk channel ends the thread, which lets its report go.
    { auto drop = std::move(jobs_tx); }
    auto saved = owner_rx.recv_until(std::chrono::steady_clock::now() + kNever);
    ASSERT_TRUE(saved.ok());
    auto end = owner_rx.recv_until(std::chrono::steady_clock::now() + kNever);
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error(), RecvError::closed);
    thread.join();
    EXPECT_FALSE(thread.joinable());
}

TEST(ProjectDisk, JoinReturnsOnlyOnceTheClosedChannelIsDrained) {
    auto disk = std::make_shared<Disk>();
    std::promise<void> inside;
    std::promise<void> release;
    auto released = release.get_future().share();
    disk->on_write = [&, released](const std::string& mark) {
        if (mark == "busy") {
            inside.set_value();
            released.wait();
        }
    };
    auto [jobs_tx, jobs_rx] = channel<DiskMsg>();
    auto [owner_tx, owner_rx] = channel<Saved>();
    auto started = start_project_disk(std::move(jobs_rx), into(std::move(owner_tx)), fake_io(disk));
    ASSERT_TRUE(started.ok()) << started.error();
    jobs_tx.send(write_of("/p/busy.kvproject", "busy"));
    inside.get_future().wait();
    // Queued behind a write in progress, then the channel closes.
    jobs_tx.send(write_of("/p/a.kvproject", "a", notice_of("a", 1)));
    jobs_tx.send(write_of("/p/b.kvproject", "b", notice_of("b", 1)));
    { auto drop = std::move(jobs_tx); }

    // What the disk held the moment the join returned, from a thread of its own so that the
    // write can be let go after the join has begun.
    std::size_t written_at_join = 0;
    std::thread joiner([&, disk_thread = std::move(*started)]() mutable {
        disk_thread.join();
        written_at_join = disk->seen().size();
    });
    release.set_value();
    joiner.join();
    EXPECT_EQ(written_at_join, 3u);
    EXPECT_EQ(drain_saved(owner_rx).size(), 2u);
    // The thread's report went with it: nothing can reach the owner any more.
    EXPECT_TRUE(closed(owner_rx));
}

TEST(ProjectDisk, AHandleLeftAloneJoinsWhenItGoes) {
    auto disk = std::make_shared<Disk>();
    auto [jobs_tx, jobs_rx] = channel<DiskMsg>();
    auto [owner_tx, owner_rx] = channel<Saved>();
    {
        auto started =
            start_project_disk(std::move(jobs_rx), into(std::move(owner_tx)), fake_io(disk));
        ASSERT_TRUE(started.ok()) << started.error();
        jobs_tx.send(write_of("/p/a.kvproject", "a", notice_of("a", 1)));
        { auto drop = std::move(jobs_tx); }
    }
    EXPECT_EQ(disk->seen().size(), 1u);
    EXPECT_EQ(drain_saved(owner_rx).size(), 1u);
    EXPECT_TRUE(closed(owner_rx));
}

}  // namespace
}  // namespace kv::project
