// The real `karvelt --engine` with a project at the state line's limit: every command that would
// lengthen the line refused whole, a device scan that fills the lists, restarts, and an autosave
// left by an engine that did not keep room for the lists. Each case runs in a network namespace of
// its own (the test runs under tools/in-netns.sh) with a private configuration folder, on the
// private PulseAudio daemon; clients read as every client does, with the protocol's own line
// reader and its 64 MiB limit. The sizes of the lines read are printed for the record.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/testing/pulse_daemon.hpp"
#include "engine/owner.hpp"
#include "engine/tests/engine_process.hpp"
#include "engine/tests/line_client.hpp"
#include "project/file.hpp"
#include "project/jobs.hpp"
#include "proto/command.hpp"
#include "proto/edit.hpp"
#include "proto/to_ui.hpp"
#include "settings/engine.hpp"
#include "strip/design.hpp"
#include "strip/miccal.hpp"
#include "tf/grid.hpp"
#include "util/testing/scratch.hpp"

namespace kv::engine::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace edit = proto::edit;

constexpr std::size_t kLimit = project::kClientLineLimit;

// ---- a project of a chosen size --------------------------------------------------------------

// A trace of source "Main" at position "P" whose stored view holds `ir` samples (four bytes each
// in the line), named by `name`.
project::Trace view_trace(std::size_t ir, std::string name) {
    project::Trace t =
        project::Trace::fresh(std::move(name), 48000, 0, 0.0f,
                              std::vector<tf::GridValue>(tf::kGridLen, {0.0f, 0.0f, 0.0f}));
    t.source = "Main";
    t.position = "P";
    t.used = false;
    t.ir.assign(ir, 0.0f);
    return t;
}

project::Session session_of(std::size_t traces, std::size_t last_ir) {
    project::Session s;
    s.name = "Show";
    s.sources = {"Main"};
    s.position = "P";
    for (std::size_t i = 0; i < traces; ++i)
        s.traces.push_back(view_trace(60000, "T"));
    s.traces.push_back(view_trace(last_ir, "T"));
    return s;
}

// The state line a client of an engine that starts on `session` as its autosave would read while
// the lists beside the project are empty: default settings given the project's setup, no device,
// the run stopped. Counted as the engine counts it, through the same reader and take-over.
std::size_t line_without_lists(const project::Session& session) {
    auto read = project::read_session(project::encode_session(session).value());
    if (!read) return 0;
    auto loaded = project::take_over(std::move(*read), strip::sanitize);
    if (!loaded) return 0;
    proto::State state;
    state.settings = settings::EngineSettings::defaults();
    state.settings.cycles = loaded->setup.cycles;
    state.settings.coherence_threshold = loaded->setup.coherence_threshold;
    state.settings.average_secs = loaded->setup.average_secs;
    state.settings.target = loaded->setup.target;
    state.settings.bass_db = loaded->setup.bass_db;
    state.settings.sanitize();
    state.file = {session.name, session.dirty};
    return owner::state_line_bytes(std::move(state), owner::project_line_bytes(loaded->project));
}

// A project named "Show" whose line without lists is `target` bytes to the byte: views of 60,000
// samples, one shorter view, and trace names for the last few bytes.
project::Session session_of_line(std::size_t target) {
    const std::size_t one = line_without_lists(session_of(0, 0));
    const std::size_t per_view = line_without_lists(session_of(1, 0)) - one;
    const std::size_t views = (target - one) / per_view;
    // Whole samples of four bytes in the last view, some bytes short of the target: the ids of
    // many traces take more digits than the first's.
    const std::size_t short_by = (target - one) % per_view;
    const std::size_t samples = short_by > 4000 ? (short_by - 4000) / 4 : 0;
    project::Session s = session_of(views, samples);
    const std::size_t got = line_without_lists(s);
    if (got > target) return {};
    std::size_t rest = target - got;
    for (auto& t : s.traces) {
        const std::size_t more = std::min(rest, std::size_t{119});
        t.name += std::string(more, 'n');
        rest -= more;
    }
    return s;
}

// ---- the engine ---------------------------------------------------------------------------------

class LimitRig : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string problem = kv::test::use_pulse_harness();
        ASSERT_TRUE(problem.empty()) << problem;
    }

    fs::path config() const { return dir.path() / "velmora" / "karvelt" / "config"; }
    fs::path project_file(const std::string& name) const {
        return config() / "projects" / (name + ".kvproject");
    }
    std::vector<std::string> recovered() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(config() / "projects" / "Recovered", ec))
            names.push_back(e.path().filename().string());
        return names;
    }

    // A new client's state; its line's length goes into the record under `step`.
    std::optional<proto::State> fresh_state(const char* step) {
        LineClient client;
        auto state = client.greet(60s);
        if (!state) return std::nullopt;
        std::printf("the state a new client reads %s: %zu bytes\n", step, client.last_line_bytes());
        EXPECT_LE(client.last_line_bytes(), kLimit) << step;
        return state;
    }

    kv::test::ScratchDir dir;
};

// A client of the engine that numbers its lines and waits for each command's answer.
class Sender {
  public:
    explicit Sender(LineClient& client) : client_(client) {}

    // Sends the command; the delta it was answered with, of the kinds `T...`.
    template <class... T>
    std::optional<proto::Delta> ask(const proto::Command& command,
                                    std::chrono::milliseconds limit = 60s) {
        client_.send(command.to_line().value());
        const std::uint32_t line = ++lines_;
        auto d = client_.delta_where(
            [&](const proto::to_ui::Delta& d) {
                return d.ack == line && (std::holds_alternative<T>(d.delta) || ...);
            },
            limit);
        if (!d) return std::nullopt;
        return std::move(d->delta);
    }

    // Sends the command without waiting for an answer.
    void send(const proto::Command& command) {
        client_.send(command.to_line().value());
        ++lines_;
    }

    // An edit: true when made, false when refused with a notice, nothing without an answer.
    std::optional<bool> edit(proto::Edit e) {
        auto d = ask<proto::delta::Edit, proto::delta::Notice>(proto::cmd::Edit{std::move(e)});
        if (!d) return std::nullopt;
        return std::holds_alternative<proto::delta::Edit>(*d);
    }

    // The notice the command was refused with; empty when it got another answer or none.
    std::string refusal(const proto::Command& command) {
        auto d = ask<proto::delta::Notice, proto::delta::File, proto::delta::Projects,
                     proto::delta::MicCals, proto::delta::Settings>(command);
        if (!d) return {};
        if (auto* n = std::get_if<proto::delta::Notice>(&*d)) return n->text;
        return {};
    }

  private:
    LineClient& client_;
    std::uint32_t lines_ = 0;
};

bool refused_for_size(const std::string& notice, const std::string& prefix) {
    return notice.starts_with(prefix + "the state sent to clients would take ") &&
           notice.ends_with(" bytes, more than the 67108864 a line may hold");
}

bool lists(const proto::DeviceList& list, const std::string& id) {
    for (const auto& [host, devices] : list)
        for (const auto& d : devices)
            if (d.id == id) return true;
    return false;
}

// A project grown by edits until one more letter is refused: saving it under a longer name,
// renaming it longer and adding a calibration are refused whole; saving it under its own name and
// renaming another project are made; a device scan fills the lists; after a restart it opens as
// it was. At every step a new client reads its state.
TEST_F(LimitRig, AProjectAtTheLimitLocksNoClientOutAtThisStartOrTheNext) {
    const project::Session session =
        session_of_line(kLimit - owner::kListsRoom - owner::kOwnChangesRoom - (16 << 10));
    ASSERT_FALSE(session.traces.empty()) << "no project of the size wanted";
    kv::test::put(config() / "autosave.kvproject", project::encode_session(session).value());
    kv::test::put(project_file("Show"), "x");
    kv::test::put(project_file("Other"), "x");

    std::optional<EngineProcess> engine(std::in_place, dir.path(), std::nullopt, std::nullopt,
                                        Sound::Inherited);
    auto a = line_client_when_listening();
    ASSERT_TRUE(a) << "no engine listening within 10 s";
    auto opened = a->greet(60s);
    ASSERT_TRUE(opened) << "no state a client can read at start";
    std::printf("the state a new client reads at start: %zu bytes\n", a->last_line_bytes());
    ASSERT_EQ(opened->project.traces.size(), session.traces.size()) << "the autosave not opened";
    ASSERT_EQ(opened->file.name, "Show");
    // The first device lists, and the input picked from them.
    while (a->read(1s)) {
    }
    Sender ask(*a);

    // Each trace named longer, to the longest name taken, until one is not taken whole.
    std::size_t edits = 0;
    std::optional<std::pair<std::uint32_t, std::size_t>> last;  // a trace and its name's length
    for (const auto& trace : opened->project.traces) {
        if (trace.name.size() == 120) continue;
        auto whole = ask.edit(edit::Trace{trace.id, proto::trace_set::Name{std::string(120, 'e')}});
        ASSERT_TRUE(whole) << "no answer to an edit";
        ++edits;
        if (*whole) continue;
        std::size_t taken = trace.name.size();
        std::size_t refused = 120;
        while (taken + 1 < refused) {
            const std::size_t mid = (taken + refused) / 2;
            auto made =
                ask.edit(edit::Trace{trace.id, proto::trace_set::Name{std::string(mid, 'e')}});
            ASSERT_TRUE(made) << "no answer to an edit";
            ++edits;
            (*made ? taken : refused) = mid;
        }
        last = {trace.id, taken};
        break;
    }
    ASSERT_TRUE(last) << "the traces' names did not reach the limit";
    auto one_more = ask.edit(
        edit::Trace{last->first, proto::trace_set::Name{std::string(last->second + 1, 'e')}});
    ASSERT_TRUE(one_more);
    EXPECT_FALSE(*one_more) << "one more letter was taken";
    std::printf("the project reached the limit after %zu edits\n", edits);
    const auto at_limit = fresh_state("at the limit");
    ASSERT_TRUE(at_limit) << "a new client reads no state at the limit";

    const std::string longer(53, 'S');
    EXPECT_TRUE(refused_for_size(ask.refusal(proto::cmd::SaveAs{longer}), "Not saved: "));
    EXPECT_FALSE(fs::exists(project_file(longer)));
    ASSERT_TRUE(fresh_state("after SaveAs"));

    // Saved under its own name it keeps its length (but for the saved flag, which has room).
    ask.send(proto::cmd::Save{});
    auto saved = a->delta_where(
        [](const proto::to_ui::Delta& d) {
            const auto* f = std::get_if<proto::delta::File>(&d.delta);
            return f && f->file.name == "Show" && !f->file.dirty;
        },
        120s);
    EXPECT_TRUE(saved) << "the project was not saved under its own name";
    EXPECT_GT(fs::file_size(project_file("Show")), 1u);
    ASSERT_TRUE(fresh_state("after Save"));

    EXPECT_TRUE(refused_for_size(ask.refusal(proto::cmd::Rename{"Show", longer}),
                                 "\"Show\" not renamed: "));
    EXPECT_TRUE(fs::exists(project_file("Show")));
    EXPECT_FALSE(fs::exists(project_file(longer)));
    // Another project's name is only in the list beside the project.
    const std::string other(64, 'O');
    EXPECT_EQ(ask.refusal(proto::cmd::Rename{"Other", other}), "");
    EXPECT_TRUE(fs::exists(project_file(other)));
    const auto renamed = fresh_state("after Rename");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->file.name, "Show");

    const std::string cal = std::string(96, 'c') + ".txt";
    EXPECT_TRUE(refused_for_size(
        ask.refusal(proto::cmd::AddMicCal{cal, "20 0.5\n1000 0\n20000 -1.5\n", false}),
        "Calibration not added: "));
    EXPECT_FALSE(fs::exists(config() / "miccal" / cal));
    const auto calibrated = fresh_state("after AddMicCal");
    ASSERT_TRUE(calibrated);
    EXPECT_TRUE(calibrated->mic_cals.empty());

    // Sinks of long names, each with its monitor, come with the next scan.
    std::vector<std::unique_ptr<kv::test::LoadedSink>> sinks;
    for (char c : {'a', 'b', 'c', 'd'}) {
        sinks.push_back(
            std::make_unique<kv::test::LoadedSink>("kv_limit_" + std::string(100, c), 48000));
        ASSERT_TRUE(sinks.back()->loaded());
    }
    auto scanned = a->delta_where(
        [&](const proto::to_ui::Delta& d) {
            const auto* l = std::get_if<proto::delta::Devices>(&d.delta);
            if (!l) return false;
            for (const auto& s : sinks)
                if (!lists(l->outputs, "pulse:" + s->name()) ||
                    !lists(l->inputs, "pulse:" + s->name() + ".monitor"))
                    return false;
            return true;
        },
        30s);
    ASSERT_TRUE(scanned) << "no Devices with the new sinks";
    const auto after_scan = fresh_state("after the scan");
    ASSERT_TRUE(after_scan) << "a new client reads no state after the scan";
    EXPECT_EQ(after_scan->outputs, std::get<proto::delta::Devices>(scanned->delta).outputs);

    const project::Project before = after_scan->project;
    a->send("Shutdown\n");
    ASSERT_EQ(engine->wait_exit(60s), 0);
    engine.emplace(dir.path(), std::nullopt, std::nullopt, Sound::Inherited);
    ASSERT_TRUE(line_client_when_listening()) << "no engine listening after the restart";
    const auto restarted = fresh_state("after the restart");
    ASSERT_TRUE(restarted) << "a new client reads no state after the restart";
    EXPECT_EQ(restarted->project.traces.size(), before.traces.size())
        << "the project was not resumed";
    EXPECT_EQ(restarted->project.sources, before.sources);
    EXPECT_EQ(restarted->file, (project::ProjectFile{"Show", false}));
    EXPECT_TRUE(recovered().empty()) << "the autosave was set aside";
    LineClient b;
    ASSERT_TRUE(b.greet(60s));
    b.send("Shutdown\n");
    EXPECT_EQ(engine->wait_exit(60s), 0);
}

// A project near the line, whose save takes seconds: Save As, then, once the window shows the new
// name, an edit and Save, as a user presses Ctrl+S after Save As. The older project's file stays
// byte for byte as it was; the later Save lands in the new file. Before, the Save wrote the newer
// work over the older file while the Save As was still being written, and the project took the
// older name back.
TEST_F(LimitRig, ASavePressedDuringASaveAsNearTheLineLandsInTheNewFile) {
    project::Session session =
        session_of_line(kLimit - owner::kListsRoom - owner::kOwnChangesRoom - (64 << 10));
    ASSERT_FALSE(session.traces.empty()) << "no project of the size wanted";
    session.name.clear();
    const std::string grown = project::encode_session(session).value();
    kv::test::put(project_file("grown"), grown);
    session.name = "grown";
    kv::test::put(config() / "autosave.kvproject", project::encode_session(session).value());

    EngineProcess engine(dir.path(), std::nullopt, std::nullopt, Sound::Inherited);
    auto a = line_client_when_listening();
    ASSERT_TRUE(a) << "no engine listening within 10 s";
    auto opened = a->greet(60s);
    ASSERT_TRUE(opened) << "no state a client can read at start";
    ASSERT_EQ(opened->file.name, "grown");
    ASSERT_FALSE(opened->project.traces.empty());
    const std::uint32_t first = opened->project.traces.front().id;
    Sender ask(*a);

    ask.send(proto::cmd::SaveAs{"Bee"});
    // The name the window shows; an engine that names the project only once the file is written
    // shows none for a second, and the Save goes after it all the same.
    (void)a->delta_where(
        [](const proto::to_ui::Delta& d) {
            const auto* f = std::get_if<proto::delta::File>(&d.delta);
            return f && f->file.name == "Bee";
        },
        1s);
    std::printf("the Save As written before the Save was sent: %s\n",
                fs::exists(project_file("Bee")) ? "yes" : "no");
    ask.send(proto::cmd::Edit{edit::Trace{first, proto::trace_set::Name{"X"}}});
    ask.send(proto::cmd::Save{});
    auto saved = a->delta_where(
        [](const proto::to_ui::Delta& d) {
            const auto* f = std::get_if<proto::delta::File>(&d.delta);
            return f && f->file == project::ProjectFile{"Bee", false};
        },
        180s);
    EXPECT_TRUE(saved) << "the project was not saved as Bee";
    a->send("Shutdown\n");
    EXPECT_EQ(engine.wait_exit(120s), 0);

    EXPECT_TRUE(kv::test::get(project_file("grown")) == grown)
        << "the older project's file was written";
    auto bee = project::load_session_file(project_file("Bee"));
    ASSERT_TRUE(bee.ok()) << bee.error();
    ASSERT_FALSE(bee->traces.empty());
    EXPECT_EQ(bee->traces.front().name, "X") << "the later Save is not in the new file";
}

// A project whose own state lies in the last megabyte below the line opens beside the lists it
// has (5,000 calibrations); 10,000 project files put in the folder by hand then come with the
// next listing, past what the line holds beside the project: the project names are cut, recovered
// projects kept, and the user is told how many are not listed and why. Every new client reads its
// state. Before, the room kept for the lists was counted as if full, and such a project was set
// aside at start.
TEST_F(LimitRig, AProjectInTheLastMegabyteOpensAndTheListsCutAreTold) {
    const project::Session session = session_of_line(kLimit - (300 << 10));
    ASSERT_FALSE(session.traces.empty()) << "no project of the size wanted";
    kv::test::put(config() / "autosave.kvproject", project::encode_session(session).value());
    kv::test::put(project_file("Other"), "x");
    const std::string recovered = "Autosave 2026-12-01 10.00";
    kv::test::put(config() / "projects" / "Recovered" / (recovered + ".kvproject"), "x");
    for (int i = 0; i < 5000; ++i)
        kv::test::put(config() / "miccal" / ("calibration " + std::to_string(10000 + i) + ".txt"),
                      "20 0.5\n1000 0\n20000 -1.5\n");

    EngineProcess engine(dir.path(), std::nullopt, std::nullopt, Sound::Inherited);
    auto a = line_client_when_listening();
    ASSERT_TRUE(a) << "no engine listening within 10 s";
    auto opened = a->greet(60s);
    ASSERT_TRUE(opened) << "no state a client can read at start";
    std::printf("the state a new client reads at start: %zu bytes\n", a->last_line_bytes());
    EXPECT_EQ(opened->project.traces.size(), session.traces.size()) << "the autosave not opened";
    EXPECT_EQ(opened->mic_cals.size(), 5000u);
    while (a->read(1s)) {
    }

    for (int i = 0; i < 10000; ++i)
        kv::test::put(
            project_file("Stored project " + std::to_string(100000 + i) + std::string(24, 's')),
            "x");
    Sender ask(*a);
    // Listed again after a delete.
    ask.send(proto::cmd::Delete{"Other"});
    auto told = a->delta_where(
        [](const proto::to_ui::Delta& d) {
            return std::holds_alternative<proto::delta::Notice>(d.delta);
        },
        60s);
    ASSERT_TRUE(told) << "the cut was not told";
    const std::string text = std::get<proto::delta::Notice>(told->delta).text;
    std::printf("told: %s\n", text.c_str());
    EXPECT_NE(text.find(" of 10,001 project names"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(
        " not listed: beside the open project they would take the state sent to clients past the "
        "67108864 bytes a line may hold"))
        << text;
    const auto after = fresh_state("after the projects were listed");
    ASSERT_TRUE(after) << "a new client reads no state after the cut";
    EXPECT_LT(after->projects.size(), 10001u);
    EXPECT_NE(std::find(after->projects.begin(), after->projects.end(), "Recovered/" + recovered),
              after->projects.end());
    EXPECT_EQ(after->project.traces.size(), session.traces.size());
    a->send("Shutdown\n");
    EXPECT_EQ(engine.wait_exit(60s), 0);
}

// An autosave that fitted the line only while the lists beside it were empty, as an engine that
// kept them no room let it grow: at start it is set aside into the recovered folder, the engine
// starts on an empty project, and the first client is told where the project went; the next start
// opens the empty project and moves nothing.
TEST_F(LimitRig, AnAutosaveWithoutRoomForTheListsIsSetAsideAndEveryClientConnects) {
    const project::Session session = session_of_line(kLimit - (8 << 10));
    ASSERT_FALSE(session.traces.empty()) << "no project of the size wanted";
    const std::string bytes = project::encode_session(session).value();
    kv::test::put(config() / "autosave.kvproject", bytes);
    // Stored projects whose names take more than the 8 kB the autosave left.
    for (int i = 0; i < 400; ++i)
        kv::test::put(
            project_file("Stored project " + std::to_string(1000 + i) + std::string(40, 's')), "x");

    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "first start" : "next start");
        EngineProcess engine(dir.path(), std::nullopt, std::nullopt, Sound::Inherited);
        auto a = line_client_when_listening();
        ASSERT_TRUE(a) << "no engine listening within 10 s";
        auto state = a->greet(60s);
        ASSERT_TRUE(state) << "no state a client can read";
        std::printf("the state a new client reads at start %d: %zu bytes\n", start + 1,
                    a->last_line_bytes());
        EXPECT_TRUE(state->project.traces.empty());
        const auto kept = recovered();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kv::test::get(config() / "projects" / "Recovered" / kept[0]), bytes);
        const std::string listed = "Recovered/" + fs::path(kept[0]).stem().string();
        EXPECT_NE(std::find(state->projects.begin(), state->projects.end(), listed),
                  state->projects.end());
        auto told = a->delta_where(
            [](const proto::to_ui::Delta& d) {
                return std::holds_alternative<proto::delta::Notice>(d.delta);
            },
            start == 0 ? 10s : 2s);
        if (start == 0) {
            ASSERT_TRUE(told) << "the first client was not told";
            const std::string& text = std::get<proto::delta::Notice>(told->delta).text;
            EXPECT_TRUE(
                text.starts_with("The autosave could not be opened: the state sent to "
                                 "clients would take "))
                << text;
            EXPECT_TRUE(
                text.ends_with(" bytes, more than the 67108864 a line may hold; it is "
                               "kept as \"" +
                               listed + "\""))
                << text;
        } else {
            EXPECT_FALSE(told) << std::get<proto::delta::Notice>(told->delta).text;
        }
        LineClient b;
        EXPECT_TRUE(b.greet(60s)) << "a second client reads no state";
        a->send("Shutdown\n");
        EXPECT_EQ(engine.wait_exit(60s), 0);
    }
}

}  // namespace
}  // namespace kv::engine::test
