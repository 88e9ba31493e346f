// The engine in process: the real owner and server on a free port, a scripted audio runtime,
// a private configuration folder, clients over real sockets.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "engine/testing/engine_harness.hpp"
#include "engine/testing/fake_audio.hpp"
#include "engine/tests/in_process.hpp"
#include "log/testing/log_capture.hpp"
#include "util/base64.hpp"
#include "util/testing/scratch.hpp"

namespace kv::engine::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using EngineInProcess = InProcessEngine<200>;

// The -1 for a delta of another kind equals none of the delays expected below, so a wrong kind
// fails the comparison instead of throwing.
float delay_of(const proto::to_ui::Delta& d) {
    const auto* s = std::get_if<proto::delta::Settings>(&d.delta);
    return s ? s->settings.delay_ms : -1.0f;
}

TEST_F(EngineInProcess, AChangeIsAcknowledgedToTheClientWhoseCommandCausedIt) {
    EngineHarness engine(options());
    TestClient a(engine.port()), b(engine.port());
    ASSERT_TRUE(a.greet());
    ASSERT_TRUE(b.greet());
    // Asks for more than the engine accepts: 750 comes back as 500 to both clients. The ack is the
    // number of the sender's own line, 1 here, and 0 for the client that sent nothing.
    a.send("SetDelay(750.0)\n");
    auto to_a = a.next_delta();
    auto to_b = b.next_delta();
    ASSERT_TRUE(to_a && to_b);
    EXPECT_EQ(to_a->ack, 1u);
    EXPECT_EQ(to_b->ack, 0u);
    EXPECT_EQ(delay_of(*to_a), 500.0f);
    EXPECT_EQ(delay_of(*to_b), 500.0f);
}

TEST_F(EngineInProcess, ExportAnswersTheAskerAloneAndCountsAsALine) {
    // The length is given explicitly, and the last byte is not valid UTF-8, so the bytes can only
    // travel in a text line once encoded.
    const std::string bytes("\x1f\x8b\x08 project bytes \xff", 19);
    kv::test::put(config() / "projects" / "A.kvproject", bytes);
    EngineHarness engine(options());
    TestClient a(engine.port()), b(engine.port());
    ASSERT_TRUE(a.greet());
    ASSERT_TRUE(b.greet());
    a.send("SetDelay(1.0)\nSetDelay(2.0)\nExport(\"A\")\nSetDelay(4.0)\n");
    // The reply does not wait for the owner, so it may come before the changes of lines 1, 2.
    std::vector<std::string> seen;
    bool exported = false;
    while (seen.size() < 3 || !exported) {
        auto m = a.read();
        ASSERT_TRUE(m);
        if (auto* e = std::get_if<proto::to_ui::Exported>(&*m)) {
            ASSERT_TRUE(e->data.ok());
            EXPECT_EQ(e->data.value(), base64::encode(bytes));
            EXPECT_EQ(e->name, "A");
            EXPECT_FALSE(exported);
            exported = true;
        } else if (auto* d = std::get_if<proto::to_ui::Delta>(&*m)) {
            seen.push_back("ack " + std::to_string(d->ack));
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"ack 1", "ack 2", "ack 4"}));
    // The other client gets the same three changes, and no export reply among them.
    for (int i = 0; i < 3; ++i) {
        auto m = b.read();
        ASSERT_TRUE(m);
        EXPECT_TRUE(std::holds_alternative<proto::to_ui::Delta>(*m));
    }
}

TEST_F(EngineInProcess, ExportRefusesWhatItCannotSend) {
    const fs::path projects = config() / "projects";
    fs::create_directories(projects);
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so the
    // export has to be refused by file type and not get stuck.
    ASSERT_EQ(::mkfifo((projects / "Pipe.kvproject").c_str(), 0600), 0);
    {
        // Sparse: its base64 text alone is one byte over the line limit.
        const int fd = ::open((projects / "Huge.kvproject").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        // Base64 makes 4 characters of every 3 bytes: 48 MiB would give exactly 64 MiB of text,
        // and the extra byte takes it past that.
        ASSERT_EQ(::ftruncate(fd, 48 * 1024 * 1024 + 1), 0);
        ::close(fd);
    }
    EngineHarness engine(options());
    struct Case {
        std::string name;
        std::string error;
        std::string answered;  // as the reply names it: the name cut to 120 characters
    };
    // Trimmed, the long name is a project's, one that is not there.
    const std::string padded = "Missing" + std::string(300, ' ');
    // That is the 7 letters of "Missing" and 113 of the spaces. The file is looked up by the
    // trimmed name, but the reply and its error show the name as it was sent, only cut.
    const std::string cut = padded.substr(0, 120);
    for (const Case& c : {Case{"Missing", "Missing: No such file or directory", "Missing"},
                          Case{"Pipe", "Pipe: not a regular file", "Pipe"},
                          Case{"Huge", "Huge: too large to export", "Huge"},
                          Case{"a/b", "\"a/b\" is not a project name", "a/b"},
                          Case{padded, cut + "\u2026: No such file or directory", cut}}) {
        SCOPED_TRACE(c.name);
        // A new client for each case, so the first message after the greeting is the answer to
        // this export.
        TestClient a(engine.port());
        ASSERT_TRUE(a.greet());
        a.send("Export(\"" + c.name + "\")\n");
        auto m = a.read();
        ASSERT_TRUE(m);
        auto* e = std::get_if<proto::to_ui::Exported>(&*m);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->name, c.answered);
        ASSERT_FALSE(e->data.ok());
        // Only the start is compared, which leaves the engine free to add detail after it.
        EXPECT_EQ(e->data.error().substr(0, c.error.size()), c.error);
    }
}

TEST_F(EngineInProcess, ABadLineDropsItsClientAndNothingAfterItRuns) {
    struct Case {
        const char* what;
        std::string rest;
        // True breaks the connection off instead of ending it in order; the client then has no
        // open connection on which to see the engine close it.
        bool reset;
        std::string logged;
    };
    // Where a SetDelay(9.0) follows the bad line, it must not run. The UTF-8 index counts bytes
    // from the start of the line: `Store(source:"` takes 14, so the bad byte is at 14, or at
    // 1048576 + 14 = 1048590 behind the long run of letters.
    const Case cases[] = {
        {"garbage", "nonsense\nSetDelay(9.0)\n", false, "dropped: "},
        {"an empty line", "\nSetDelay(9.0)\n", false, "dropped: "},
        {"two commands on a line", "Stop Stop\nSetDelay(9.0)\n", false, "dropped: "},
        {"not UTF-8", "Store(source:\"\xff\",name:\"\")\nSetDelay(9.0)\n", false,
         "dropped: invalid utf-8 sequence of 1 bytes from index 14"},
        {"cut off by the end", "SetDelay(9", false, "dropped: "},
        {"a long line that does not decode", std::string(1 << 20, 'x') + "\nSetDelay(9.0)\n", false,
         "dropped: "},
        {"a long line not UTF-8",
         "Store(source:\"" + std::string(1 << 20, 'a') + "\xff\",name:\"\")\nSetDelay(9.0)\n",
         false, "dropped: invalid utf-8 sequence of 1 bytes from index 1048590"},
        {"cut off by a reset", "SetDelay(9", true, "dropped: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kv::test::LogCapture log(kServerLogTarget);
        EngineHarness engine(options());
        TestClient a(engine.port()), b(engine.port());
        ASSERT_TRUE(a.greet());
        ASSERT_TRUE(b.greet());
        a.send("SetDelay(5.0)\n");
        ASSERT_EQ(a.next_delta()->ack, 1u);
        // Takes the 5.0 change off this client's connection, so that the next delta it reads can
        // only come from what follows. Had a 9.0 been carried out, it would show up there before
        // the 3.0.
        EXPECT_EQ(delay_of(*b.next_delta()), 5.0f);
        a.send(c.rest);
        if (c.reset) {
            a.reset();
        } else {
            a.finish_sending();
            EXPECT_TRUE(a.closed_by_engine());
        }
        b.send("SetDelay(3.0)\n");
        auto own = b.next_delta();
        ASSERT_TRUE(own);
        EXPECT_EQ(own->ack, 1u);
        EXPECT_EQ(delay_of(*own), 3.0f);  // nothing of the dropped client came between
        // The engine is stopped before the log is read, because in the reset case nothing above
        // waits for the drop to happen.
        engine.stop();
        bool logged = false;
        for (const auto& line : log.texts())
            logged = logged || line.find(c.logged) != std::string::npos;
        EXPECT_TRUE(logged);
    }
}

TEST_F(EngineInProcess, AFinalCommandWithoutALineFeedIsCarriedOut) {
    EngineHarness engine(options());
    TestClient a(engine.port()), b(engine.port());
    ASSERT_TRUE(a.greet());
    ASSERT_TRUE(b.greet());
    a.send("SetDelay(8.0)");
    // The end of the stream closes the last line as a line feed would. What matters is whether the
    // text decodes: "SetDelay(9" at the end drops its client, while this complete command runs.
    a.finish_sending();
    EXPECT_EQ(delay_of(*b.next_delta()), 8.0f);
}

// Lines long enough to be parsed away from the server's thread are carried out in their place.
TEST_F(EngineInProcess, LongLinesKeepTheirPlaceAmongTheCommands) {
    // The 20000 bands only make the line long; the gain tells the two edits apart in the deltas.
    auto strip_edit = [](float gain_db) {
        project::Source s = project::Source::named("Big");
        s.gain_db = gain_db;
        s.bands.assign(20000, project::Band{1000.0f, -3.5f, 1.41f, true, project::BandKind::Peak});
        return proto::Command(proto::cmd::Edit{proto::edit::Source{std::move(s)}})
            .to_line()
            .value();
    };
    const std::string first = strip_edit(1.0f), second = strip_edit(2.0f);
    // Guards the test itself: if the text form became much shorter, the lines could be parsed in
    // the ordinary way and the order below would prove nothing.
    ASSERT_GT(first.size(), std::size_t{900} << 10);
    EngineHarness engine(options());
    TestClient a(engine.port());
    ASSERT_TRUE(a.greet());
    // Short and long lines alternate, so a short command that overtook the long one before it
    // would change the sequence.
    a.send("Edit(AddSource(\"Big\"))\n" + first + "SetDelay(2.0)\n" + second + "SetDelay(3.0)\n");
    std::vector<std::string> seen;
    for (int i = 0; i < 5; ++i) {
        auto d = a.next_delta();
        ASSERT_TRUE(d);
        // Each entry joins the ack with the content, as in "4 strip 2", so a right number on the
        // wrong change is noticed too.
        std::string what = std::to_string(d->ack) + " ";
        if (auto* e = std::get_if<proto::delta::Edit>(&d->delta)) {
            const auto* s = std::get_if<proto::edit::Source>(&e->edit);
            what += s ? "strip " + std::to_string(static_cast<int>(s->strip.gain_db)) : "edit";
        } else {
            what += "delay " + std::to_string(static_cast<int>(delay_of(*d)));
        }
        seen.push_back(what);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1 edit", "2 strip 1", "3 delay 2", "4 strip 2",
                                              "5 delay 3"}));
}

TEST_F(EngineInProcess, ALineOver64MiBDropsItsClientAndServingGoesOn) {
    kv::test::LogCapture log(kServerLogTarget);
    EngineHarness engine(options());
    TestClient a(engine.port()), b(engine.port());
    ASSERT_TRUE(a.greet());
    ASSERT_TRUE(b.greet());
    // One byte over the limit and no line feed, so the engine has to act on the bytes it has
    // received and cannot wait for the line to end.
    a.send(std::string(64 * 1024 * 1024 + 1, 'a'));
    EXPECT_TRUE(a.closed_by_engine(30s));
    b.send("SetDelay(2.0)\n");
    EXPECT_EQ(b.next_delta()->ack, 1u);
    TestClient c(engine.port());
    EXPECT_TRUE(c.greet());
    engine.stop();
    bool logged = false;
    for (const auto& line : log.texts())
        logged = logged || line.find("dropped: a line over 64 MiB") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(EngineInProcess, AfterStartFramesFlowBehindTheRunChange) {
    EngineHarness engine(options());
    TestClient a(engine.port());
    ASSERT_TRUE(a.greet());
    engine.owner().send(owner_msg::Devices{devices_of("PulseAudio", {"pulse:mic"}), {}});
    // The first input is picked: settings, then both lists.
    ASSERT_EQ(a.next_delta()->delta.index(), 0u);
    ASSERT_EQ(a.next_delta()->delta.index(), 2u);
    a.send("Start\n");
    bool run_seen = false;
    for (;;) {
        auto m = a.read();
        ASSERT_TRUE(m);
        if (auto* d = std::get_if<proto::to_ui::Delta>(&*m)) {
            const auto& run = std::get<proto::delta::Run>(d->delta).run;
            EXPECT_TRUE(run.running);
            EXPECT_EQ(d->ack, 1u);
            run_seen = true;
        } else if (auto* f = std::get_if<proto::Frames>(&*m); f && f->transfer) {
            EXPECT_TRUE(run_seen);
            EXPECT_EQ(f->transfer->status, "Opening input");
            EXPECT_FALSE(f->meter);
            break;
        }
    }
    EXPECT_EQ(audio.analyzer()->settings().device, "pulse:mic");
}

TEST_F(EngineInProcess, RunLinesReachThePipeAsTheRunStartsAndStops) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto o = options();
    // The engine writes to this end, but the test still owns both ends and closes them once the
    // engine has stopped.
    o.run_line_fd = fds[1];
    EngineHarness engine(o);
    engine.owner().send(owner_msg::Devices{devices_of("PulseAudio", {"pulse:mic"}), {}});
    TestClient a(engine.port());
    ASSERT_TRUE(a.greet());
    auto line = [&] {
        pollfd p{fds[0], POLLIN, 0};
        // The 5 s limit turns a missing line into a failed comparison, where a bare read would
        // block for good.
        if (::poll(&p, 1, 5000) != 1) return std::string("(nothing)");
        char buf[16];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    };
    a.send("Start\n");
    // Read before Stop is sent, so that the two lines cannot arrive together in one read.
    EXPECT_EQ(line(), "run 1\n");
    a.send("Stop\n");
    EXPECT_EQ(line(), "run 0\n");
    engine.stop();
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(EngineInProcess, AThousandClientsAreAllServed) {
    // Clients and engine share this process, so each connection takes two descriptors, about 2000
    // in all, which is more than a common soft limit of 1024.
    raise_open_file_limit();
    EngineHarness engine(options());
    // One after the other, so that the listen backlog never overflows into SYN retries; all
    // stay connected.
    std::vector<std::unique_ptr<TestClient>> clients;
    int greeted = 0;
    for (int i = 0; i < 1000; ++i) {
        clients.push_back(std::make_unique<TestClient>(engine.port()));
        greeted += clients.back()->greet().has_value();
    }
    EXPECT_EQ(greeted, 1000);
    // One change from the last client has to reach all thousand, its sender included.
    clients.back()->send("SetDelay(1.0)\n");
    int told = 0;
    for (auto& c : clients)
        told += c->next_delta().has_value();
    EXPECT_EQ(told, 1000);
}

TEST_F(EngineInProcess, APanickingOwnerEndsTheServerAsAStopWould) {
    EngineHarness engine(options());
    engine.owner().send(owner_msg::Devices{devices_of("PulseAudio", {"pulse:mic"}), {}});
    TestClient a(engine.port());
    ASSERT_TRUE(a.greet());
    // Set before Start is sent, so the exception is thrown while the owner carries out that
    // command.
    audio.throw_on_next_start();
    a.send("Start\n");
    EXPECT_TRUE(a.closed_by_engine());
    // Waits without asking for a stop: the engine has to end by itself after the owner's failure.
    // Both results must then hold, that the server finished in order and that the owner panicked.
    engine.wait();
    EXPECT_TRUE(engine.served());
    EXPECT_TRUE(engine.panicked());
}

}  // namespace
}  // namespace kv::engine::test
