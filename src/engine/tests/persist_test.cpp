// The owner's persistence: adopting loaded projects, finished saves, the autosave, and what
// the owner opens at its start.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/owner.hpp"
#include "engine/tests/fixtures.hpp"
#include "log/testing/log_capture.hpp"
#include "project/file.hpp"
#include "strip/miccal.hpp"
#include "tf/grid.hpp"
#include "util/files.hpp"

namespace kv::engine::test {
namespace {

using Strings = std::vector<std::string>;

project::Trace trace_with_id(std::uint32_t id, std::string source = "Main") {
    project::Trace t;
    t.id = id;
    t.name = source + " " + std::to_string(id);
    t.source = std::move(source);
    t.h = {{1.0f, 0.0f}};
    t.layers = {project::Layer{256, 1.0f, {1, 2}}};
    return t;
}

project::LoadedProject loaded_project() {
    project::LoadedProject loaded;
    loaded.project.sources = {"Main"};
    loaded.project.traces = {trace_with_id(4), trace_with_id(9)};
    loaded.project.position = "Row 7";
    loaded.setup = project::Setup{8.0f, 0.5f, 2.0f, std::nullopt, 4.0f};
    return loaded;
}

void put_project_file(OwnerFixture& f, std::string_view name) {
    std::filesystem::create_directories(f.config_path("projects"));
    kv::test::put(f.config_path("projects") / (std::string(name) + ".kvproject"), "x");
}

TEST(Adopt, TakesOverTheProjectItsSetupAndAFreshFile) {
    OwnerFixture f(with_input());
    put_project_file(f, "Show");
    f.state.load_ticket = 3;
    f.state.file = {"Old", true};
    f.state.pending_capture = trace_with_id(1);
    f.state.run.pending = true;
    f.state.revision = 12;
    f.state.last_rename = {{"a", "b"}};
    owner::publish_changes(f.state, Origin{});
    f.sent();
    EXPECT_TRUE(owner::adopt_project(f.state, 3, loaded_project(), "Show", false).ok());

    EXPECT_EQ(f.state.settings.cycles, 8.0f);
    EXPECT_EQ(f.state.settings.coherence_threshold, 0.5f);
    EXPECT_EQ(f.state.settings.average_secs, 2.0f);
    EXPECT_EQ(f.state.settings.target, std::nullopt);
    EXPECT_EQ(f.state.settings.bass_db, 4.0f);
    EXPECT_EQ(f.state.project_setup, (project::Setup{8.0f, 0.5f, 2.0f, std::nullopt, 4.0f}));
    EXPECT_EQ(f.state.project.position, "Row 7");
    EXPECT_EQ(f.state.file, (project::ProjectFile{"Show", false}));
    EXPECT_FALSE(f.state.pending_capture);
    EXPECT_FALSE(f.state.run.pending);
    EXPECT_EQ(f.state.revision, 0u);
    EXPECT_EQ(f.state.project_generation, 1u);
    EXPECT_FALSE(f.state.last_rename);
    EXPECT_EQ(f.state.next_trace_id, 10u);
    EXPECT_TRUE(f.state.autosave_due);
    EXPECT_EQ(f.state.projects, Strings{"Show"});

    auto loaded = f.sent_of<proto::delta::Loaded>();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].file, (project::ProjectFile{"Show", false}));
    ASSERT_EQ(loaded[0].project.traces.size(), 2u);
    EXPECT_TRUE(loaded[0].project.traces[0].layers.empty());

    // The file came with `Loaded`: publishing sends the settings and the run, never `File`.
    owner::publish_changes(f.state, Origin{});
    std::vector<std::size_t> kinds;
    for (const auto& s : f.sent())
        kinds.push_back(s.delta.index());
    EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 8, 1}));
}

TEST(Adopt, AnOlderTicketIsDroppedButTheListRefreshed) {
    OwnerFixture f;
    put_project_file(f, "Gig");
    f.state.load_ticket = 2;
    EXPECT_TRUE(owner::adopt_project(f.state, 1, loaded_project(), "Show", false).ok());
    EXPECT_TRUE(f.state.project.traces.empty());
    EXPECT_EQ(f.state.project_generation, 0u);
    EXPECT_EQ(f.state.projects, Strings{"Gig"});
    EXPECT_TRUE(f.sent().empty());
}

TEST(Adopt, AFailedLoadTellsEveryClientAndKeepsTheProject) {
    kv::test::LogCapture log("Karvelt::engine::owner");
    OwnerFixture f;
    f.state.project.position = "Stage";
    EXPECT_FALSE(owner::adopt_project(f.state, 0, Err(std::string("gzip: unexpected end of file")),
                                      "Show", false)
                     .ok());
    EXPECT_EQ(f.state.project.position, "Stage");
    EXPECT_EQ(log.texts(), Strings{"warning project not loaded: gzip: unexpected end of file"});
    const auto sent = f.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].origin, std::nullopt);
    EXPECT_EQ(sent[0].delta, proto::Delta(proto::delta::Notice{
                                 "The project could not be opened: gzip: unexpected end of file"}));
}

// A project is taken over only while the state line a new client would get with it open, beside
// the lists as they are, stays within the protocol's limit with room for the few bytes the engine
// changes by itself: filled to that, it is; past it, it is refused naming the bytes the state
// would really take, and the open project stays. The room kept for the lists is not counted as if
// full: a project in the last megabyte below the line opens beside short lists.
TEST(Adopt, AProjectWhoseStateLinePassesTheLimitIsRefusedWithItsSize) {
    auto with_position = [](std::size_t chars) {
        project::LoadedProject loaded = loaded_project();
        loaded.project.position.assign(chars, 'x');
        return loaded;
    };
    std::size_t base = 0;
    {
        OwnerFixture f;
        put_project_file(f, "Show");
        put_project_file(f, "Other");
        ASSERT_TRUE(owner::adopt_project(f.state, 0, with_position(0), "Show", false).ok());
        owner::publish_changes(f.state, Origin{});
        auto line = proto::ToUi(owner::state_snapshot(f.state)).to_line();
        ASSERT_TRUE(line.ok());
        base = line->size() - 1;  // without its line feed
    }
    const std::size_t limit = project::kClientLineLimit;
    const std::size_t fill = limit - owner::kOwnChangesRoom - base;
    struct Case {
        const char* what;
        std::size_t chars;
        std::string why;  // empty: opened
    };
    const Case cases[] = {
        {"in the last megabyte, beside short lists", fill - (512 << 10), ""},
        {"to the room for the engine's own changes", fill, ""},
        {"a byte into that room", fill + 1,
         "the state sent to clients would take " +
             std::to_string(limit - owner::kOwnChangesRoom + 1) +
             " bytes, within 4096 of the 67108864 a line may hold"},
        {"a byte past the line", fill + owner::kOwnChangesRoom + 1,
         "the state sent to clients would take " + std::to_string(limit + 1) +
             " bytes, more than the 67108864 a line may hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kv::test::LogCapture log("Karvelt::engine::owner");
        OwnerFixture f;
        put_project_file(f, "Show");
        put_project_file(f, "Other");
        f.state.project.position = "Stage";
        auto adopted = owner::adopt_project(f.state, 0, with_position(c.chars), "Show", false);
        if (c.why.empty()) {
            ASSERT_TRUE(adopted.ok()) << adopted.error();
            EXPECT_EQ(f.state.project.position.size(), c.chars);
            EXPECT_EQ(f.sent_of<proto::delta::Loaded>().size(), 1u);
            continue;
        }
        ASSERT_FALSE(adopted.ok());
        EXPECT_EQ(adopted.error(), c.why);
        EXPECT_EQ(f.state.project.position, "Stage");
        EXPECT_EQ(f.state.project_generation, 0u);
        EXPECT_EQ(log.texts(), Strings{"warning project not loaded: " + c.why});
        const auto notices = f.sent_of<proto::delta::Notice>();
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].text, "The project could not be opened: " + c.why);
        EXPECT_TRUE(f.sent_of<proto::delta::Loaded>().empty());
    }
}

// GCC 12 at -O3 takes the strings of a record built in place for ones that may be destroyed
// unmade (a false -Wmaybe-uninitialized inside the standard library), silenced for this test
// alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(FinishSave, AFailedWriteTellsEveryClient) {
    OwnerFixture f;
    f.state.file = {"Show", true};
    owner::finish_save(f.state, owner_msg::Saved{{"Show", 0, 0}, Err(std::string("/x: full"))});
    EXPECT_EQ(f.state.file, (project::ProjectFile{"Show", true}));
    const auto notices = f.sent_of<proto::delta::Notice>();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].text, "Save failed: /x: full");
    EXPECT_FALSE(f.state.autosave_due);
}
#pragma GCC diagnostic pop

// GCC 12 at -O3 takes the strings of a record built in place for ones that may be destroyed
// unmade (a false -Wmaybe-uninitialized inside the standard library), silenced for this test
// alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(FinishSave, ClearsDirtyOnlyForTheOpenNameWhenNothingChangedMeanwhile) {
    struct Case {
        const char* what;
        SaveNotice notice;
        std::optional<std::pair<std::string, std::string>> renamed;
        bool dirty;
    };
    const Case cases[] = {
        {"unchanged", {"Venue", 5, 1}, {}, false},
        {"in other letter case", {"VENUE", 5, 1}, {}, false},
        {"edited meanwhile", {"Venue", 4, 1}, {}, true},
        {"another project adopted", {"Venue", 5, 0}, {}, true},
        {"renamed meanwhile", {"Show", 5, 1}, {{"show", "Venue"}}, false},
        {"another project renamed", {"Show", 5, 1}, {{"Other", "Venue"}}, true},
        {"saved before a Save As to the open name", {"Show", 5, 1}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OwnerFixture f;
        put_project_file(f, "Venue");
        f.state.file = {"Venue", true};
        f.state.revision = 5;
        f.state.project_generation = 1;
        f.state.last_rename = c.renamed;
        f.state.settings.cycles = 8.0f;
        owner::finish_save(f.state, owner_msg::Saved{c.notice, ok()});
        // The name is the open project's since its Save As or Rename was taken.
        EXPECT_EQ(f.state.file, (project::ProjectFile{"Venue", c.dirty}));
        EXPECT_EQ(f.state.projects, Strings{"Venue"});
        const bool adopted_other = c.notice.project_generation != 1;
        EXPECT_EQ(f.state.autosave_due, !adopted_other);
        EXPECT_EQ(f.state.project_setup.cycles, c.dirty ? 0.0f : 8.0f);
    }
}
#pragma GCC diagnostic pop

TEST(Autosave, WritesTheOpenProjectWithItsNameUnlessHeldOff) {
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held);
        OwnerFixture f;
        f.state.hold_autosave = held;
        f.state.file = {"Show", true};
        f.state.project.traces = {trace_with_id(2)};
        f.state.autosave_due = true;
        owner::autosave(f.state);
        EXPECT_FALSE(f.state.autosave_due);
        auto job = f.disk.try_recv();
        EXPECT_EQ(job.ok(), !held);
        if (!held) {
            auto& write = std::get<project::disk_msg::Write>(*job);
            EXPECT_EQ(write.path, f.config_path("autosave.kvproject"));
            EXPECT_EQ(write.session.name, "Show");
            EXPECT_TRUE(write.session.dirty);
            EXPECT_EQ(write.session.traces.size(), 1u);
        }
    }
}

TEST(Autosave, AProjectRecordCarriesNoNameAndTheCurrentSetup) {
    OwnerFixture f;
    f.state.file = {"Show", true};
    f.state.settings.cycles = 16.0f;
    f.state.project.sources = {"Main"};
    const auto session = owner::project_record(f.state);
    EXPECT_EQ(session.name, "");
    EXPECT_FALSE(session.dirty);
    EXPECT_EQ(session.setup.cycles, 16.0f);
    EXPECT_EQ(session.sources, Strings{"Main"});
}

TEST(OwnerStart, ResumesTheAutosaveWithItsNameAndState) {
    OwnerFixture f;
    project::Session session;
    session.sources = {"Main"};
    session.position = "Row 2";
    session.name = "Show";
    session.dirty = true;
    session.setup.cycles = 6.0f;
    std::filesystem::create_directories(f.config());
    auto bytes = project::encode_session(session);
    ASSERT_TRUE(bytes.ok());
    ASSERT_TRUE(write_atomic(f.config_path("autosave.kvproject"), *bytes).ok());
    owner::start(f.state);
    EXPECT_EQ(f.state.file, (project::ProjectFile{"Show", true}));
    EXPECT_EQ(f.state.project.sources, Strings{"Main"});
    EXPECT_EQ(f.state.project.position, "Position 1");  // no trace stands there
    EXPECT_EQ(f.state.settings.cycles, 6.0f);
    EXPECT_EQ(f.state.project_generation, 1u);
    EXPECT_FALSE(f.state.hold_autosave);
}

// An autosave that reads but cannot be taken over (130,000 sources, whose strips take more than a
// line in the state) goes to the recovered folder as an unreadable one does: left in place, it
// would be refused again at every start.
TEST(OwnerStart, AnAutosaveThatCannotBeTakenOverIsSetAside) {
    OwnerFixture f;
    project::Session session;
    // GCC 12 at -O3 warns of an overlapping copy inside the standard library where a literal is
    // put before a new short string: a false -Wrestrict, silenced here alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    for (int i = 0; i < 130000; ++i)
        session.sources.push_back("S" + std::to_string(i));
#pragma GCC diagnostic pop
    const std::string bytes = project::encode_session(session).value();
    std::filesystem::create_directories(f.config());
    ASSERT_TRUE(write_atomic(f.config_path("autosave.kvproject"), bytes).ok());
    kv::test::LogCapture log("Karvelt::engine::project");
    owner::start(f.state);
    EXPECT_TRUE(f.state.project.sources.empty());
    EXPECT_EQ(f.state.project_generation, 0u);
    EXPECT_FALSE(f.state.hold_autosave);
    EXPECT_FALSE(std::filesystem::exists(f.config_path("autosave.kvproject")));
    std::vector<std::filesystem::path> recovered;
    for (const auto& e : std::filesystem::directory_iterator(f.config_path("projects/Recovered")))
        recovered.push_back(e.path());
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_TRUE(recovered[0].filename().string().starts_with("Autosave "));
    EXPECT_EQ(kv::test::get(recovered[0]), bytes);
    const auto lines = log.texts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        lines[0].starts_with("warning autosave unreadable (the state sent to clients would "
                             "take "))
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" bytes, more than the 67108864 a line may hold), kept as " +
                                   recovered[0].string()))
        << lines[0];
}

// Every file set aside at start, by the store's reader or by the owner, is told to the first
// client with the name it is kept under, and to every client that connects until one has been
// given it. Before, only a project refused while being taken over was told; an autosave the
// reader refused was moved into the recovered folder in silence.
TEST(OwnerStart, EveryFileSetAsideIsToldUntilAClientHasBeenGivenIt) {
    const project::Trace empty = [] {
        project::Trace t = project::Trace::fresh(
            "", 48000, 0, 0.0f, std::vector<tf::GridValue>(tf::kGridLen, {0.0f, 0.0f, 0.0f}));
        t.position.clear();
        return t;
    }();
    struct Case {
        const char* what;
        std::function<std::string()> autosave;  // its bytes
        std::string starts;
        std::string kept_in;  // where the file is kept, as the notice ends
    };
    const Case cases[] = {
        {"damaged", [] { return std::string("not a project at all"); },
         "The autosave could not be opened: ", "Recovered/Autosave "},
        {"over its trace estimate",
         [&] {
             project::Session s;
             s.traces.assign(20000, empty);
             return project::encode_session(s).value();
         },
         "The autosave could not be opened: 20000 traces take at least ", "Recovered/Autosave "},
        {"over the line",
         [] {
             project::Session s;
             for (int i = 0; i < 130000; ++i)
                 s.sources.push_back("S" + std::to_string(i));
             return project::encode_session(s).value();
         },
         "The autosave could not be opened: the state sent to clients would take ",
         "Recovered/Autosave "},
        {"a trace left out",
         [&] {
             project::Session s;
             project::Trace bad = empty;
             bad.name = "Bad";
             bad.confidence.pop_back();
             s.traces = {empty, bad};
             return project::encode_session(s).value();
         },
         "1 trace could not be read and was left out: trace \"Bad\"", "autosave.kvproject.bad-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OwnerFixture f;
        std::filesystem::create_directories(f.config());
        ASSERT_TRUE(write_atomic(f.config_path("autosave.kvproject"), c.autosave()).ok());
        // No client is there at start.
        f.client = DeltaReceiver();
        owner::start(f.state);
        // Each client subscribes as a connection does; only the one subscribing is sent them.
        std::vector<DeltaReceiver> clients;
        const auto subscribe = [&](ClientId id) {
            std::optional<Subscription> got;
            owner::handle_message(
                f.state, owner_msg::Subscribe{SubscribeReply([&](std::optional<Subscription> s) {
                                                  got = std::move(s);
                                              }),
                                              id});
            std::vector<PublishedDelta> notices;
            if (!got) return notices;
            clients.push_back(std::move(got->deltas));
            for (auto r = clients.back().try_recv(); r.ok(); r = clients.back().try_recv())
                if (std::holds_alternative<proto::delta::Notice>(r->delta.delta()))
                    notices.push_back(std::move(*r));
            return notices;
        };
        auto first = subscribe(1);
        ASSERT_EQ(first.size(), 1u);
        const std::string text = std::get<proto::delta::Notice>(first[0].delta.delta()).text;
        EXPECT_TRUE(text.starts_with(c.starts)) << text;
        const std::string kept_as = "kept as \"" + c.kept_in;
        EXPECT_NE(text.find(kept_as), std::string::npos) << text;
        EXPECT_EQ(first[0].origin, std::optional<ClientId>(1));
        // The kept file is there under the name told.
        const auto at = text.find(kept_as) + 9;
        const std::string name = text.substr(at, text.find('"', at) - at);
        const auto kept = name.starts_with("Recovered/")
                              ? f.config_path("projects") / (name + ".kvproject")
                              : f.config_path(name);
        EXPECT_TRUE(std::filesystem::exists(kept)) << kept;

        // The first went before it was given the notice: the next is told.
        auto second = subscribe(2);
        ASSERT_EQ(second.size(), 1u);
        EXPECT_EQ(std::get<proto::delta::Notice>(second[0].delta.delta()).text, text);
        ASSERT_TRUE(second[0].seen);
        second[0].seen->store(true);
        EXPECT_TRUE(subscribe(3).empty()) << "told again after a client was given it";
    }
}

TEST(OwnerStart, CalibrationsGivenByFullPathAreCopiedIntoTheLibrary) {
    OwnerFixture f;
    const auto outside = f.config().parent_path() / "outside" / "umik.txt";
    kv::test::put(outside, "20 -1.5\n1000 0\n20000 2.5\n");
    f.state.settings.mic_cal_path = outside.string();
    f.state.settings.spl_input.mic_cal_path = (f.config().parent_path() / "missing.txt").string();
    kv::test::LogCapture log("Karvelt::engine::owner");
    owner::start(f.state);
    EXPECT_EQ(f.state.settings.mic_cal_path, "umik.txt");
    EXPECT_EQ(f.state.settings.spl_input.mic_cal_path,
              (f.config().parent_path() / "missing.txt").string());
    EXPECT_EQ(f.state.mic_cals, Strings{"umik.txt"});
    const auto lines = log.texts();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "info engine started");
    EXPECT_EQ(lines[1], "info mic calibration copied into the library from=" + outside.string() +
                            " name=umik.txt");
}

}  // namespace
}  // namespace kv::engine::test
