// Commands against the engine in process: the real owner, project-disk thread, load jobs and
// server on a free port, the scripted audio runtime, a private configuration folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "engine/testing/engine_harness.hpp"
#include "engine/testing/fake_audio.hpp"
#include "engine/testing/traces.hpp"
#include "engine/tests/in_process.hpp"
#include "engine/tests/session_script.hpp"
#include "project/file.hpp"
#include "settings/engine.hpp"
#include "util/testing/scratch.hpp"

namespace kv::engine::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

using CommandsInProcess = InProcessEngine<500>;

TEST_F(CommandsInProcess, AScriptedSessionAsTwoClientsSeeIt) {
    EngineHarness engine(options());
    TestClient a(engine.port()), b(engine.port());
    ASSERT_TRUE(a.greet());
    ASSERT_TRUE(b.greet());
    run_scripted_session(a, b, config());
}

// A file as an older or foreign writer may leave it, opened, captured into, saved and opened
// again.
TEST_F(CommandsInProcess, AnOpenedFileIsNormalisedAndATraceStoredInItComesBack) {
    project::Session odd;
    odd.sources = {"A", "B", "A"};
    for (const std::uint32_t id : {0u, 5u, 5u}) {
        auto t = captured_trace(2, 1024, id + 1);
        t.id = id;
        t.source = "A";
        odd.traces.push_back(std::move(t));
    }
    odd.design.sources.resize(2);
    odd.design.sources[0].name = "A";
    odd.design.sources[1].name = "C";
    odd.setup.cycles = 5.0f;
    kv::test::put(config() / "projects" / "Odd.kvproject", project::encode_session(odd).value());
    auto s = settings::EngineSettings::defaults();
    s.host = "PulseAudio";
    s.device = "pulse:mic";
    s.device_name = "Mic";
    fs::create_directories(config());
    settings::EngineSettings::save(config() / "engine.ron", s);
    audio.set_devices(devices_of("PulseAudio", {"pulse:mic"}), {});

    EngineHarness engine(options());
    TestClient a(engine.port());
    auto greeted = a.greet();
    ASSERT_TRUE(greeted);
    // The device lists' first post may come after the greeting; the steps below read their own.
    if (greeted->inputs.empty()) {
        ASSERT_TRUE(next_of<proto::delta::Devices>(a));
    }
    a.send("Open(\"Odd\")\n");
    auto loaded = next_of<proto::delta::Loaded>(a);
    ASSERT_TRUE(loaded);
    std::vector<std::uint32_t> ids;
    for (const auto& t : loaded->project.traces) {
        ids.push_back(t.id);
        EXPECT_TRUE(t.layers.empty());
        EXPECT_FALSE(t.h.empty());
    }
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{6, 5, 7}));
    EXPECT_EQ(loaded->project.sources, (Strings{"A", "B"}));
    Strings strips;
    for (const auto& strip : loaded->project.design.sources)
        strips.push_back(strip.name);
    EXPECT_EQ(strips, (Strings{"A", "B"}));
    auto settings = next_of<proto::delta::Settings>(a);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->settings.cycles, 4.0f);

    a.send("Start\n");
    for (int i = 0; i < 100 && !audio.analyzer(); ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(audio.analyzer());
    audio.analyzer()->answer_captures(captured_trace(4, 4096, 9));
    a.send("Snap\nStore(source:\"B\",name:\"\")\n");
    std::optional<proto::delta::TraceAdded> added;
    while (!added) {
        auto d = a.next_delta();
        ASSERT_TRUE(d);
        if (auto* t = std::get_if<proto::delta::TraceAdded>(&d->delta)) added = *t;
    }
    EXPECT_EQ(added->trace.id, 8u);
    EXPECT_EQ(added->trace.name, "B");
    EXPECT_TRUE(added->trace.layers.empty());

    // Each step waits for the one before: a save or a load finishes in the background.
    auto until = [&](auto wanted) {
        for (;;) {
            auto d = a.next_delta();
            if (!d) return false;
            if (wanted(d->delta)) return true;
        }
    };
    a.send("SaveAs(\"Kept\")\n");
    ASSERT_TRUE(until([](const proto::Delta& d) {
        auto* f = std::get_if<proto::delta::File>(&d);
        return f && f->file == project::ProjectFile{"Kept", false};
    }));
    a.send("New\n");
    ASSERT_TRUE(next_of<proto::delta::Loaded>(a));
    a.send("Open(\"Kept\")\n");
    auto reopened = next_of<proto::delta::Loaded>(a);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->file, (project::ProjectFile{"Kept", false}));
    ASSERT_EQ(reopened->project.traces.size(), 4u);
    EXPECT_EQ(reopened->project.traces.back().id, 8u);
    EXPECT_EQ(reopened->project.traces.back().h, added->trace.h);
}

TEST_F(CommandsInProcess, AFifoAtAProjectPathAnswersWithANoticeAndTheEngineServesOn) {
    fs::create_directories(config() / "projects");
    ASSERT_EQ(::mkfifo((config() / "projects" / "Stuck.kvproject").c_str(), 0600), 0);
    EngineHarness engine(options());
    TestClient a(engine.port());
    ASSERT_TRUE(a.greet());
    a.send("Open(\"Stuck\")\n");
    auto notice = next_of<proto::delta::Notice>(a);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text, "The project could not be opened: not a regular file");
    a.send("SetDelay(3.0)\n");
    std::uint32_t ack = 0;
    ASSERT_TRUE(next_of<proto::delta::Settings>(a, &ack));
    EXPECT_EQ(ack, 2u);
}

TEST_F(CommandsInProcess, TheDeviceListsArriveAndFollowTheWatcher) {
    audio.set_devices(devices_of("PulseAudio", {"pulse:mic"}), devices_of("PulseAudio", {"o"}));
    EngineHarness engine(options());
    TestClient a(engine.port());
    ASSERT_TRUE(a.greet());
    audio.set_devices(devices_of("PulseAudio", {"pulse:mic", "pulse:usb"}),
                      devices_of("PulseAudio", {"o"}));
    // The post at start may come before or after the greeting; the change comes after it.
    const auto two = devices_of("PulseAudio", {"pulse:mic", "pulse:usb"});
    std::optional<proto::delta::Devices> devices;
    while (!devices || devices->inputs != two) {
        auto d = a.next_delta();
        ASSERT_TRUE(d);
        if (auto* got = std::get_if<proto::delta::Devices>(&d->delta)) devices = *got;
    }
    EXPECT_EQ(devices->inputs, devices_of("PulseAudio", {"pulse:mic", "pulse:usb"}));
    EXPECT_EQ(devices->outputs, devices_of("PulseAudio", {"o"}));
}

// Reads deltas until one that `wanted` takes; false when none came within the limit.
template <class Pred>
bool first_where(TestClient& client, std::chrono::milliseconds limit, Pred wanted) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        auto d = client.next_delta(left);
        if (!d) return false;
        if (wanted(d->delta)) return true;
    }
}

// Writes of project files held until the test lets them through, as a project near the line
// keeps the disk busy for seconds.
class HeldWrites {
  public:
    project::DiskIo io() const {
        project::DiskIo io = project::DiskIo::standard();
        io.write = [gate = gate_, write = io.write](const fs::path& path, std::string_view bytes) {
            std::unique_lock lock(gate->mu);
            gate->cv.wait(lock, [&] { return gate->open; });
            lock.unlock();
            return write(path, bytes);
        };
        return io;
    }
    void hold() { set(false); }
    void release() { set(true); }

  private:
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool open = true;
    };
    void set(bool open) {
        std::lock_guard lock(gate_->mu);
        gate_->open = open;
        gate_->cv.notify_all();
    }
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// Commands take effect in the order they arrive. An open project "A" with unsaved work: commands
// sent with a Save As in one write, and a Save pressed once the window shows the new name while
// the Save As's file is still being written. The older project's file stays byte for byte as it
// was; every later Save lands in the new file. Before, a Save handled before the Save As's answer
// wrote the newer work over A.kvproject, and the project took the name A back.
TEST_F(CommandsInProcess, ASaveAsTakesEffectBeforeTheCommandsSentAfterIt) {
    struct Case {
        const char* what;
        std::string line;
        // Sent once the Save As's new name is shown, while its write is held.
        std::string while_written;
        std::string open;
        Strings files;  // besides A, with the project's sources in each
        Strings sources;
    };
    const Case cases[] = {
        {"Save As then Save in one write",
         "SaveAs(\"B\")\nSave\n",
         "",
         "B",
         {"B"},
         {"Main", "Sub"}},
        {"two Save As, a Rename of the first and a Save in one write",
         "SaveAs(\"B\")\nSaveAs(\"C\")\nRename(from:\"B\",to:\"R\")\nSave\n",
         "",
         "C",
         {"C", "R"},
         {"Main", "Sub"}},
        {"an edit and Save while the Save As is written",
         "SaveAs(\"B\")\n",
         "Edit(AddSource(\"Late\"))\nSave\n",
         "B",
         {"B"},
         {"Main", "Sub", "Late"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(config());
        project::Session a_session;
        a_session.sources = {"Main"};
        const std::string a_bytes = project::encode_session(a_session).value();
        kv::test::put(config() / "projects" / "A.kvproject", a_bytes);
        HeldWrites writes;
        EngineOptions o = options();
        o.disk_io = writes.io();
        EngineHarness engine(o);
        TestClient a(engine.port());
        ASSERT_TRUE(a.greet());
        a.send("Open(\"A\")\n");
        ASSERT_TRUE(first_where(a, 10s, [](const proto::Delta& d) {
            return std::holds_alternative<proto::delta::Loaded>(d);
        }));
        a.send("Edit(AddSource(\"Sub\"))\n");
        ASSERT_TRUE(first_where(a, 10s, [](const proto::Delta& d) {
            return std::holds_alternative<proto::delta::Edit>(d);
        }));

        if (!c.while_written.empty()) writes.hold();
        a.send(c.line);
        if (!c.while_written.empty()) {
            // The name the window shows; an engine that names the project only once the file is
            // written shows none while the write is held, and the Save goes after a second.
            (void)first_where(a, 1s, [&](const proto::Delta& d) {
                const auto* f = std::get_if<proto::delta::File>(&d);
                return f && f->file.name == c.open;
            });
            a.send(c.while_written);
            writes.release();
        }
        const bool saved = first_where(a, 10s, [&](const proto::Delta& d) {
            const auto* f = std::get_if<proto::delta::File>(&d);
            return f && f->file == project::ProjectFile{c.open, false};
        });
        EXPECT_TRUE(saved) << "the project was not saved as " << c.open;
        TestClient later(engine.port());
        auto state = later.greet();
        ASSERT_TRUE(state);
        EXPECT_EQ(state->file, (project::ProjectFile{c.open, false}));
        engine.stop();

        EXPECT_EQ(kv::test::get(config() / "projects" / "A.kvproject"), a_bytes)
            << "the older project's file was written";
        Strings files;
        for (const auto& e : fs::directory_iterator(config() / "projects")) {
            if (e.is_directory() || e.path().stem() == "A") continue;
            files.push_back(e.path().stem().string());
            auto session = project::load_session_file(e.path());
            ASSERT_TRUE(session.ok()) << e.path() << ": " << session.error();
            EXPECT_EQ(session->sources, c.sources) << e.path();
        }
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, c.files);
    }
}

}  // namespace
}  // namespace kv::engine::test
