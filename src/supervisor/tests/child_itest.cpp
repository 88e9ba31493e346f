// Child processes as the supervisor starts them: what they inherit, how they end, and that a
// reaped child can no longer be signalled.
#include "supervisor/child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "supervisor/testing/process_fixtures.hpp"

namespace kv::supervisor {
namespace {

using namespace std::chrono_literals;
using test::ScratchDir;

Spawned start(std::vector<std::string> words, SpawnOptions o = {}) {
    o.program = KV_FAKE_CHILD;
    o.args = std::move(words);
    auto s = spawn_child(o);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return std::move(s).value();
}

TEST(Child, EndsAreReportedAsCodesOrSignals) {
    struct Case {
        std::vector<std::string> words;
        ExitStatus expected;
    };
    const Case cases[] = {
        {{"exit=0"}, ExitStatus::code(0)},
        {{"exit=3"}, ExitStatus::code(3)},
        {{"exit=255"}, ExitStatus::code(255)},
        {{"signal=9"}, ExitStatus::signal(SIGKILL)},
        {{"signal=11"}, ExitStatus::signal(SIGSEGV)},
        {{"ignore-term", "signal=15"}, ExitStatus::signal(SIGTERM)},
    };
    for (const Case& c : cases) {
        Spawned s = start(c.words);
        auto status = s.process->wait();
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(*status, c.expected) << c.words.back();
        // Asked again, the same answer; the child is gone and cannot be signalled.
        EXPECT_EQ(**s.process->try_wait(), c.expected);
        EXPECT_TRUE(s.process->reaped());
        EXPECT_FALSE(s.process->kill());
    }
}

TEST(Child, TryWaitSaysNothingWhileItRunsAndKillEndsIt) {
    Spawned s = start({"hang"});
    auto running = s.process->try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->has_value());
    EXPECT_FALSE(s.process->wait_ended(50ms));
    EXPECT_TRUE(s.process->kill());
    EXPECT_TRUE(s.process->wait_ended(5000ms));
    EXPECT_EQ(*s.process->wait(), ExitStatus::signal(SIGKILL));
}

TEST(Child, OnlyStandardDescriptorsAreInherited) {
    ScratchDir dir;
    // Descriptors this process opened without close-on-exec must not reach the child.
    int leaky[2];
    ASSERT_EQ(::pipe(leaky), 0);
    const int file = ::open("/proc/self/stat", O_RDONLY);
    ASSERT_GE(file, 0);

    const auto listing = dir / "fds";
    const Stream streams[] = {Stream::Inherit, Stream::Null, Stream::Pipe};
    for (Stream how : streams) {
        SpawnOptions o;
        o.in = o.out = o.err = how;
        Spawned s = start({"fds=" + listing.string()}, o);
        ASSERT_TRUE(s.process->wait());
        EXPECT_EQ(test::get(listing), "0 1 2 ");
    }
    ::close(leaky[0]);
    ::close(leaky[1]);
    ::close(file);
}

TEST(Child, PipesCarryInputAndOutput) {
    SpawnOptions o;
    o.in = Stream::Pipe;
    o.out = Stream::Pipe;
    Spawned s = start({"say=run\\s1\\n", "stdin-eof"}, o);
    char buf[16] = {};
    ASSERT_EQ(::read(s.stdout_pipe.get(), buf, 6), 6);
    EXPECT_STREQ(buf, "run 1\n");
    EXPECT_FALSE(s.process->wait_ended(50ms)) << "it waits for its input to close";
    s.stdin_pipe.reset();
    EXPECT_EQ(*s.process->wait(), ExitStatus::code(0));
}

TEST(Child, NiceAndSignalsOfTheChild) {
    ScratchDir dir;
    SpawnOptions o;
    o.nice = 5;
    Spawned s = start({"nice=" + (dir / "nice").string()}, o);
    ASSERT_TRUE(s.process->wait());
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, 0);
    EXPECT_EQ(test::get(dir / "nice"), std::to_string(std::min(own + 5, 19)));

    // An ignored SIGPIPE and blocked signals of ours are not the child's.
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
    Spawned hung = start({"hang"});
    ::signal(SIGPIPE, SIG_DFL);
    ::pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
    std::ifstream status("/proc/" + std::to_string(hung.process->pid()) + "/status");
    std::string line;
    std::string blocked, ignored;
    while (std::getline(status, line)) {
        if (line.rfind("SigBlk:", 0) == 0) blocked = line.substr(7);
        if (line.rfind("SigIgn:", 0) == 0) ignored = line.substr(7);
    }
    // The standard signals (1-31); the C library keeps the real-time ones above for itself.
    const auto standard = [](const std::string& mask) {
        return std::stoull(mask, nullptr, 16) & 0x7fffffffull;
    };
    EXPECT_EQ(standard(blocked), 0u) << blocked;
    EXPECT_EQ(standard(ignored), 0u) << ignored;
    hung.process->kill();
    (void)hung.process->wait();
}

TEST(Child, AProgramThatCannotStartIsAnErrorText) {
    auto s = spawn_child({.program = "/nonexistent/karvelt"});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "No such file or directory");
    auto searched = spawn_child({.program = "karvelt-no-such-tool", .search_path = true});
    ASSERT_FALSE(searched);
}

TEST(Child, OwnExecutableIsThisTestProgram) {
    auto exe = own_executable();
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe->filename(), "supervisor_process_tests");
}

}  // namespace
}  // namespace kv::supervisor
