// The supervisor that a window starts outlives the window: started by a process that ends at
// once, it runs on in a session of its own with its standard streams on the null device.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "supervisor/child.hpp"
#include "supervisor/testing/process_fixtures.hpp"

namespace kv::ui::link {
namespace {

using namespace std::chrono_literals;
using supervisor::test::eventually;
using supervisor::test::parent_of;

TEST(SpawnedSupervisor, OutlivesTheProcessThatStartedIt) {
    supervisor::test::FakeRecords records;
    kv::test::ScopedEnv plan("KARVELT_FAKE_SUPERVISOR", "hang");
    auto starter = supervisor::spawn_child({.program = KV_SPAWNER,
                                            .args = {KV_FAKE_CHILD},
                                            .out = supervisor::Stream::Null,
                                            .err = supervisor::Stream::Null});
    ASSERT_TRUE(starter);
    const pid_t starter_pid = starter->process->pid();
    EXPECT_EQ(*starter->process->wait(), supervisor::ExitStatus::code(0));

    // Started with --engine --supervise: the fake child records itself as a supervisor.
    ASSERT_TRUE(eventually([&] { return records.starts("supervisor").size() == 1; }));
    const pid_t pid = records.starts("supervisor")[0];
    EXPECT_EQ(::kill(pid, 0), 0) << "still running after its starter ended";
    EXPECT_NE(parent_of(pid), starter_pid);
    EXPECT_EQ(::getsid(pid), pid) << "a session of its own";
    for (int fd = 0; fd < 3; ++fd) {
        std::error_code ec;
        EXPECT_EQ(std::filesystem::read_symlink(
                      "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec),
                  "/dev/null");
    }
    ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace kv::ui::link
