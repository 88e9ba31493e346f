// Command handling on the owner: settings from clients, the delay search, edits, saves and the
// project folder's files, the calibration library, loads by ticket, and the capture flow.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/owner.hpp"
#include "engine/testing/traces.hpp"
#include "engine/tests/command_fixture.hpp"
#include "engine/tests/fixtures.hpp"
#include "log/testing/log_capture.hpp"
#include "project/file.hpp"
#include "project/names.hpp"
#include "proto/edit.hpp"
#include "strip/miccal.hpp"
#include "util/files.hpp"
#include "util/testing/scratch.hpp"
#include "util/utf8.hpp"

namespace kv::engine::test {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;
namespace cmd = proto::cmd;

// The content "x" is a placeholder, not an encoded project: it serves tests that look at names, at
// whether a file was touched, or at its bytes. Tests that open a project encode a real session and
// write that instead.
void put_project(OwnerFixture& f, std::string_view name) {
    kv::test::put(f.config_path("projects") / (std::string(name) + ".kvproject"), "x");
}

// Directory iteration has no set order, so the names are sorted to compare with a fixed list. The
// sort is by byte value, which puts capitals before small letters: "Gig.kvproject" comes before
// "show.kvproject". Folders are listed like files, so a caller that expects one has to skip it.
Strings files_in(const fs::path& folder) {
    Strings out;
    for (const auto& e : fs::directory_iterator(folder))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// ---- SetSettings ---------------------------------------------------------------------------

TEST(SetSettings, KeepsWhatAClientMayNotChangeThroughIt) {
    // The delay and the meter's input get values of their own here, so a case that wrongly lets
    // the client's 12 ms or its emptied input through ends up different from `current` and fails.
    auto current = with_input();
    current.delay_ms = 3.0f;
    current.spl_input = settings::Input{"PulseAudio", "pulse:spl", "Spl", 0, 48000, ""};
    struct Case {
        // `sent` turns a copy of `current` into the record the client sends, and `expected` turns
        // another copy into what the engine must hold afterwards. An `expected` with an empty body
        // therefore means that nothing of the change may stick.
        const char* what;
        void (*sent)(settings::EngineSettings&);
        void (*expected)(settings::EngineSettings&);
        Strings logged;
    };
    const Case cases[] = {
        {"the delay stays",
         [](settings::EngineSettings& s) { s.delay_ms = 12.0f; },
         [](settings::EngineSettings&) {},
         {}},
        {"an empty device keeps the input",
         [](settings::EngineSettings& s) {
             // The host, the device and its name are emptied together and the meter's input is
             // replaced by a blank one. Both inputs have to survive, since a client without a
             // device to offer must not take the engine's away.
             s.host.clear();
             s.device.clear();
             s.device_name.clear();
             s.spl_input = {};
         },
         [](settings::EngineSettings&) {},
         {}},
        {"a new device is taken",
         [](settings::EngineSettings& s) {
             s.device = "pulse:other";
             s.device_name = "Other";
         },
         [](settings::EngineSettings& s) {
             s.device = "pulse:other";
             s.device_name = "Other";
         },
         {}},
        {"a calibration by path is refused",
         [](settings::EngineSettings& s) { s.mic_cal_path = "/etc/passwd"; },
         [](settings::EngineSettings&) {},
         {"warning a calibration outside the library refused pick=/etc/passwd"}},
        {"a library name is taken",
         [](settings::EngineSettings& s) { s.spl_input.mic_cal_path = "mic.txt"; },
         [](settings::EngineSettings& s) { s.spl_input.mic_cal_path = "mic.txt"; },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new owner for each case keeps one case's accepted settings out of the next. The
        // library file is written before the command, so "mic.txt" names a calibration that exists
        // when the settings arrive.
        OwnerFixture g(current);
        kv::test::put(g.config_path("miccal") / "mic.txt", "100 1\n");
        kv::test::LogCapture log("Karvelt::engine::owner");
        auto sent = current;
        c.sent(sent);
        command(g, cmd::SetSettings{sent});
        auto expected = current;
        c.expected(expected);
        // The engine's settings are compared with a sanitized expectation, so a value that
        // `sanitize()` adjusts in the starting settings does not show up as a difference made by
        // the command.
        expected.sanitize();
        EXPECT_EQ(g.state.settings, expected);
        EXPECT_EQ(log.texts(), c.logged);
    }
}

// With `change` false the record equals what the engine already has, so there is no difference to
// publish; the client still waits for its reply. With `change` true there is a difference to
// publish as well, and the sender must not get it twice.
TEST(SetSettings, TheSenderAlwaysGetsExactlyOneSettings) {
    for (const bool change : {false, true}) {
        SCOPED_TRACE(change);
        OwnerFixture f(with_input());
        auto sent = f.state.settings;
        if (change) sent.gen_db = -30.0f;
        command(f, cmd::SetSettings{sent});
        // Comparing the whole list with one `kSender` checks two things at once: a second
        // `Settings` makes the list longer, and one addressed to everyone has a different origin.
        std::vector<Origin> acks;
        for (const auto& s : f.sent()) {
            ASSERT_TRUE(std::holds_alternative<proto::delta::Settings>(s.delta));
            acks.push_back(Origin{s.origin, s.line});
        }
        EXPECT_EQ(acks, std::vector<Origin>{kSender});
    }
}

// A text past its limit refuses the whole record, the other changes with it: the sender is told
// why and gets its one `Settings`, which takes its copy back to the engine's.
TEST(SetSettings, ATextLongerThanAnyRealOneRefusesTheWholeRecord) {
    struct Case {
        const char* what;
        void (*set)(settings::EngineSettings&);
        std::string notice;  // empty: taken
    };
    // 14 << 20 is 14 * 1048576 = 14680064, the count the first notice quotes. The device name is
    // tried at 1025 and at 1024 characters, one on each side of its limit, and 1024 is still
    // taken. The path's limit is separate and counted in bytes: 4097 is one more than the 4096
    // allowed.
    const Case cases[] = {
        {"out_device of 14 MiB",
         [](settings::EngineSettings& s) { s.out_device.assign(14 << 20, '\x01'); },
         "7: Settings not changed: out_device holds 14680064 characters, more than the 1024 it "
         "may hold"},
        {"a device name one past",
         [](settings::EngineSettings& s) { s.device_name.assign(1025, 'n'); },
         "7: Settings not changed: device_name holds 1025 characters, more than the 1024 it may "
         "hold"},
        {"the meter's calibration path one past",
         [](settings::EngineSettings& s) { s.spl_input.mic_cal_path.assign(4097, 'p'); },
         "7: Settings not changed: spl_input.mic_cal_path holds 4097 bytes, more than the 4096 "
         "it may hold"},
        {"a device name at the limit",
         [](settings::EngineSettings& s) { s.device_name.assign(1024, 'n'); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OwnerFixture f(with_input());
        // The fixture's starting state is published and the result thrown away, so that what
        // `sent()` returns after the command is the answer to the command alone.
        owner::publish_changes(f.state, Origin{});
        f.sent();
        const settings::EngineSettings before = f.state.settings;
        auto sent = before;
        // A valid change of the level travels with each text. It must arrive when the text fits
        // and be dropped when the text is too long; comparing with `before` below would catch a
        // record that was applied in part.
        sent.gen_db = -30.0f;
        c.set(sent);
        command(f, cmd::SetSettings{sent});
        std::vector<proto::delta::Settings> acks;
        Strings said;
        for (auto& s : f.sent()) {
            EXPECT_EQ(Origin(s.origin, s.line), kSender);
            // The prefix can be written out here because the origin was checked to be `kSender`
            // just above; it gives the text the same form as the notices in the other tests.
            if (auto* n = std::get_if<proto::delta::Notice>(&s.delta))
                said.push_back("7: " + n->text);
            if (auto* a = std::get_if<proto::delta::Settings>(&s.delta)) acks.push_back(*a);
        }
        // The count is asserted before `acks[0]` is read, because an empty list would make that
        // access undefined. The settings it carries must be the engine's, whether or not the
        // record was taken: after a refusal this is how the sender loses its rejected text.
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].settings, f.state.settings);
        if (c.notice.empty()) {
            EXPECT_TRUE(said.empty());
            EXPECT_EQ(f.state.settings.gen_db, -30.0f);
            EXPECT_TRUE(f.state.settings_due);
        } else {
            EXPECT_EQ(said, Strings{c.notice});
            EXPECT_EQ(f.state.settings, before);
            EXPECT_FALSE(f.state.settings_due) << "engine.ron would be written again";
        }
    }
}

// ---- the delay search, clearing and the meter's reset ---------------------------------------

TEST(RunCommands, GoToTheRunningThreadOnlyAndClearTheSearch) {
    // `finding_before` is put into the state by hand before the command, and `finding_after` is
    // what the command has to leave when the thread it addresses is running. The commands go
    // straight to `handle_command`, and the fake thread records what it was told.
    struct Case {
        proto::Command command;
        bool finding_before;
        bool finding_after;
        Strings sent;  // to the analyzer, or the meter for ResetMeter
    };
    // The 96 in "set delay 96" is the `found_delay` the test puts into the analyzer's snapshot
    // below: accepting sends the analyzer the value from its own latest snapshot. Clearing and the
    // meter's reset leave the search flag as it was.
    const Case cases[] = {
        {cmd::FindDelay{}, false, true, {"find"}},
        {cmd::CancelFind{}, true, false, {"cancel find"}},
        {cmd::AcceptFind{}, true, false, {"set delay 96"}},
        {cmd::ClearAccumulated{}, false, false, {"clear"}},
        {cmd::ResetMeter{}, false, false, {"reset"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.index());
        const bool meter = std::holds_alternative<cmd::ResetMeter>(c.command);
        {
            // The view is chosen to suit the thread under test, the meter for ResetMeter and the
            // analyzer for the rest, and the matching start call follows before the command is
            // handled.
            OwnerFixture f(with_input(meter ? settings::View::Spl : settings::View::Transfer));
            if (meter) {
                owner::start_meter(f.state);
            } else {
                owner::start_run(f.state);
                f.audio.analyzer()->update([](project::Snapshot& r) { r.found_delay = 96; });
            }
            f.state.run.finding = c.finding_before;
            // Armed by hand so that disarming can be seen. It is checked for the commands that
            // flip `finding`, namely starting, cancelling and accepting a search: an arming left
            // over from one search must not carry into the next.
            f.state.find_accept.armed = true;
            owner::handle_command(f.state, kSender, c.command);
            EXPECT_EQ(meter ? f.audio.meter()->messages() : f.audio.analyzer()->messages(), c.sent);
            EXPECT_EQ(f.state.run.finding, c.finding_after);
            if (!meter && c.finding_before != c.finding_after) {
                EXPECT_FALSE(f.state.find_accept.armed);
            }
        }
        {
            // Without the thread nothing is sent and no search starts; a cancel clears anyway.
            OwnerFixture f(with_input());
            f.state.run.finding = c.finding_before;
            owner::handle_command(f.state, kSender, c.command);
            // For FindDelay this is false && true = false: no search may begin without an
            // analyzer. For CancelFind it is true && false = false: the flag is cleared although
            // there is no thread to tell.
            EXPECT_EQ(f.state.run.finding, c.finding_before && c.finding_after);
            // A command for a thread that is not running must not start it as a side effect, so
            // both start counters stay at zero.
            EXPECT_EQ(f.audio.analyzer_starts() + f.audio.meter_starts(), 0);
        }
    }
}

// No `found_delay` has been set when the first AcceptFind arrives, so there is no delay to send.
// The search is then ended with "cancel find", as a cancel would do, instead of setting a delay
// that was not measured.
TEST(RunCommands, AcceptBeforeAnythingWasFoundEndsTheSearchAndALaterOneStartsClean) {
    OwnerFixture f(with_input());
    owner::start_run(f.state);
    owner::handle_command(f.state, kSender, cmd::FindDelay{});
    owner::handle_command(f.state, kSender, cmd::AcceptFind{});
    EXPECT_EQ(f.audio.analyzer()->messages(), (Strings{"find", "cancel find"}));
    EXPECT_FALSE(f.state.run.finding);

    // The second search has to work as if the first had not happened. `messages()` accumulates
    // over the run, so the expectation below repeats the first two entries and adds the new pair.
    owner::handle_command(f.state, kSender, cmd::FindDelay{});
    EXPECT_TRUE(f.state.run.finding);
    f.audio.analyzer()->update([](project::Snapshot& r) { r.found_delay = 96; });
    owner::handle_command(f.state, kSender, cmd::AcceptFind{});
    EXPECT_EQ(f.audio.analyzer()->messages(),
              (Strings{"find", "cancel find", "find", "set delay 96"}));
    EXPECT_FALSE(f.state.run.finding);
}

// ---- Edit ----------------------------------------------------------------------------------

TEST(EditCommand, MarksDirtyExceptForThePositionAndEchoesWhatItStored) {
    OwnerFixture f;
    // What the fixture has to publish at first is sent and thrown away, so the counts below belong
    // to the edits.
    owner::publish_changes(f.state, Origin{});
    f.sent();

    // The chosen position is not counted as work on the project: it leaves `dirty` false and the
    // revision at 0. The autosave still becomes due, so that a resumed session has the position.
    // The echo carries the sender's origin and line, by which the client can match it to its
    // request.
    command(f, cmd::Edit{proto::edit::Position{"Row 7"}});
    EXPECT_FALSE(f.state.file.dirty);
    EXPECT_EQ(f.state.revision, 0u);
    EXPECT_TRUE(f.state.autosave_due);
    auto sent = f.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].origin, kSender.client);
    EXPECT_EQ(sent[0].line, kSender.line);

    command(f, cmd::Edit{proto::edit::AddSource{"Main"}});
    EXPECT_TRUE(f.state.file.dirty);
    EXPECT_EQ(f.state.revision, 1u);
    // Clients mark their copy themselves: only the echo goes out, no `File`.
    sent = f.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<proto::delta::Edit>(sent[0].delta));

    // 90 dB is more than the engine keeps. The echo must carry the reduced gain that was stored,
    // since a client that applied its own 90 would differ from the engine from then on.
    project::Source loud = f.state.project.design.sources.at(0);
    loud.gain_db = 90.0f;
    command(f, cmd::Edit{proto::edit::Source{loud}});
    auto echoed = f.sent_of<proto::delta::Edit>();
    ASSERT_EQ(echoed.size(), 1u);
    const auto& strip = std::get<proto::edit::Source>(echoed[0].edit).strip;
    EXPECT_LT(strip.gain_db, 90.0f);
    EXPECT_EQ(f.state.project.design.sources.at(0).gain_db, strip.gain_db);

    // Refused: nothing at all.
    f.state.autosave_due = false;
    // The flag was reset by hand just before, because the earlier edits had set it. A refused edit
    // must leave it alone and must not be echoed, or clients would apply a change the engine does
    // not have.
    command(f, cmd::Edit{proto::edit::DeleteSource{"Nobody"}});
    EXPECT_TRUE(f.sent().empty());
    EXPECT_FALSE(f.state.autosave_due);
    // Two edits were counted, the added source and the changed strip. The position and the refused
    // delete added nothing.
    EXPECT_EQ(f.state.revision, 2u);
}

// Every client is sent the edit as the engine applied it: a copy that applies the echo holds the
// engine's names, and the echo is as short as what was kept.
TEST(EditCommand, EchoesTheNamesAsTheyWereKept) {
    // 300 characters: control characters, which the text form writes in five bytes, and é.
    std::string flood;
    // Each round adds two characters in three bytes, so 150 rounds give 300 characters in 450
    // bytes. Counting characters and counting bytes thus give different cuts, and a cut in the
    // middle of the two-byte é would leave broken UTF-8.
    for (int i = 0; i < 150; ++i)
        flood += "\x01\xc3\xa9";
    // The expected name comes from the same `cut_name` the protocol offers, so the length is
    // pinned to 120 characters right after. Without that, a `cut_name` that cut nothing would
    // satisfy the cases below.
    const std::string kept = proto::cut_name(flood);
    ASSERT_EQ(utf8::count(kept), 120u);
    project::Source routed = project::Source::named("A");
    // The long text is put into two places of the route, and `routed_kept` has both cut. A strip
    // is edited as a whole, so names nested inside it need the same limit as a name sent by
    // itself.
    routed.routes.push_back(project::Route{flood, {}, project::WingDest{flood}});
    struct Case {
        const char* what;
        proto::Edit sent;
        proto::Edit echoed;
    };
    namespace edit = proto::edit;
    project::Source routed_kept = routed;
    routed_kept.routes[0] = project::Route{kept, {}, project::WingDest{kept}};
    // In the renames the first name says what to rename and comes back unchanged; the new name is
    // the one that is cut.
    const Case cases[] = {
        {"a source added", edit::AddSource{flood}, edit::AddSource{kept}},
        {"a source renamed", edit::RenameSource{"A", flood}, edit::RenameSource{"A", kept}},
        {"the position chosen", edit::Position{flood}, edit::Position{kept}},
        {"a position renamed", edit::RenamePosition{"Position 1", flood},
         edit::RenamePosition{"Position 1", kept}},
        {"a trace renamed", edit::Trace{1, proto::trace_set::Name{flood}},
         edit::Trace{1, proto::trace_set::Name{kept}}},
        {"a strip's console route", edit::Source{routed}, edit::Source{routed_kept}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OwnerFixture f;
        // The project is given what the cases refer to: a source "A" in both the source list and
        // the design, and a trace with id 1. Without these the renames and the strip edit would
        // have nothing to act on, and no echo would come.
        project::Trace trace = captured_trace();
        trace.id = 1;
        trace.source = "A";
        f.state.project.sources = {"A"};
        f.state.project.traces = {trace};
        f.state.project.design.sources = {project::Source::named("A")};
        // The client's copy is taken before the command, then brought up to date with nothing but
        // the echo. If it equals the engine's project afterwards, the echo has told a client all
        // it needs about the change.
        proto::State copy = owner::state_snapshot(f.state);
        command(f, cmd::Edit{c.sent});
        const auto echoed = f.sent_of<proto::delta::Edit>();
        ASSERT_EQ(echoed.size(), 1u);
        EXPECT_EQ(echoed[0].edit, c.echoed);
        ASSERT_TRUE(proto::apply_delta(copy, echoed[0], proto::TracePoints::keep));
        EXPECT_EQ(copy.project, owner::state_snapshot(f.state).project);
    }
}

// ---- Save and SaveAs -----------------------------------------------------------------------

TEST(SaveCommands, RefusalsGoToTheSenderAndNothingIsWritten) {
    struct Case {
        const char* open;
        proto::Command command;
        std::string notice;
    };
    // The file on disk is "venue", yet "Venue" is refused: names that differ only in case count as
    // the same project. " Venue " is refused in the same words, so blanks around a name are
    // removed before the comparison, and a name made of blanks has nothing left and breaks the
    // name rule.
    const Case cases[] = {
        {"", cmd::Save{}, "Give the project a name first (Save As)"},
        {"Gig", cmd::SaveAs{"Venue"}, "There is a project \"Venue\" already"},
        {"Gig", cmd::SaveAs{" Venue "}, "There is a project \"Venue\" already"},
        {"", cmd::SaveAs{"a/b"}, std::string(project::kProjectNameRule)},
        {"", cmd::SaveAs{"   "}, std::string(project::kProjectNameRule)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notice);
        OwnerFixture f;
        put_project(f, "venue");
        f.state.file.name = c.open;
        command(f, c.command);
        EXPECT_EQ(notices(f), Strings{"7: " + c.notice});
        // An empty queue shows that the refusal came before a write was handed to the disk thread.
        EXPECT_FALSE(f.disk.try_recv().ok());
    }
}

TEST(SaveCommands, AskTheDiskThreadWithTheNameRevisionAndGeneration) {
    struct Case {
        const char* open;
        proto::Command command;
        std::string file;  // written
        std::string name;  // carried to the answer, and the open project's from now on
    };
    // The open project may be saved over its own file under another spelling. With
    // "Venue.kvproject" on disk, "VENUE" is written to that same file, while the notice and the
    // state carry "VENUE"; a second file that differs only in case is avoided. " New " has no file
    // yet and makes one from its trimmed name.
    const Case cases[] = {
        {"Venue", cmd::SaveAs{"VENUE"}, "Venue.kvproject", "VENUE"},
        {"venue", cmd::Save{}, "Venue.kvproject", "venue"},
        {"Gig", cmd::SaveAs{" New "}, "New.kvproject", "New"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnerFixture f;
        put_project(f, "Venue");
        // Revision 4 and generation 2 are arbitrary but different, so a notice that swapped them
        // or took a default would not match {name, 4, 2}. The answer is later checked against the
        // state by these values.
        f.state.file = {c.open, true};
        f.state.revision = 4;
        f.state.project_generation = 2;
        command(f, c.command);
        EXPECT_TRUE(notices(f).empty());
        auto job = f.disk.try_recv();
        ASSERT_TRUE(job.ok());
        auto& write = std::get<project::disk_msg::Write>(*job);
        EXPECT_EQ(write.path, f.config_path("projects") / c.file);
        EXPECT_EQ(write.notice, (project::SaveNotice{c.name, 4, 2}));
        // A project's own file carries neither its name nor a dirty mark. The autosave does carry
        // the name, as a later test checks.
        EXPECT_EQ(write.session.name, "");
        EXPECT_FALSE(write.session.dirty);
        // The name is taken over at once, but the project stays dirty: the write has been
        // requested and not yet confirmed.
        EXPECT_EQ(f.state.file, (project::ProjectFile{c.name, true}));
    }
}

// The project-disk thread as it is when the owner is busy: each write lands on the disk as it is
// queued, and its answer reaches the owner only after the commands sent with it.
struct LateAnswers {
    // Held by reference, so the fixture has to outlive this object.
    OwnerFixture& f;
    std::vector<owner_msg::Saved> answers;

    void command(proto::Command c) {
        // Qualified because the member function of the same name hides the free one.
        test::command(f, std::move(c));
        // The queue is emptied after each command, so the file exists before the next command
        // runs; a Rename sent right behind a Save As then finds a file to move. Jobs without a
        // notice, such as an autosave, are passed over.
        for (auto job = f.disk.try_recv(); job.ok(); job = f.disk.try_recv()) {
            auto* write = std::get_if<project::disk_msg::Write>(&*job);
            if (!write || !write->notice) continue;
            // The text records how many sources the written session had, which lets a test tell
            // which state of the project ended up in which file.
            kv::test::put(
                write->path,
                "saved with " + std::to_string(write->session.sources.size()) + " sources");
            answers.push_back({*write->notice, ok()});
        }
    }
    void answer() {
        // The list is emptied before the answers are delivered, in the order the writes were
        // queued. A second call would therefore deliver none of them again.
        for (auto& saved : std::exchange(answers, {}))
            owner::finish_save(f.state, std::move(saved));
    }
};

// Commands take effect in the order they arrive: from the moment a Save As is taken the open
// project is the new one, whatever its write's answer is still on the way. Before, the name came
// with the answer, and a Save or a Rename sent with the Save As wrote the newer work over the
// older project's file.
TEST(SaveCommands, ASaveAsNamesTheOpenProjectAtOnce) {
    struct Case {
        const char* what;
        std::vector<proto::Command> commands;  // after an edit of the open project "A"
        Strings files;                         // as they are once every answer has come
        std::string open;
        std::string autosaved;  // the name the autosave carries before the answers
    };
    // "A" must still hold "x" in each case: its unsaved sources go to the new names. In the second
    // case "B" is no longer open when it is renamed, so its file moves to "R" while "C" stays
    // open. In the last case the open project is already "B", which makes "A" a different,
    // existing project, so the second Save As is refused and writes nothing.
    const Case cases[] = {
        {"Save As, then Save",
         {cmd::SaveAs{"B"}, cmd::Save{}},
         {"A=x", "B=saved with 2 sources"},
         "B",
         "B"},
        {"two Save As, a Rename of the first, then Save",
         {cmd::SaveAs{"B"}, cmd::SaveAs{"C"}, cmd::Rename{"B", "R"}, cmd::Save{}},
         {"A=x", "C=saved with 2 sources", "R=saved with 2 sources"},
         "C",
         "C"},
        {"Save As, then a Rename of the new name, then Save",
         {cmd::SaveAs{"B"}, cmd::Rename{"B", "R"}, cmd::Save{}},
         {"A=x", "R=saved with 2 sources"},
         "R",
         "R"},
        {"Save As, then Save As back to the open name's file",
         {cmd::SaveAs{"B"}, cmd::SaveAs{"A"}},
         {"A=x", "B=saved with 2 sources"},
         "B",
         "B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OwnerFixture f;
        // This test reads the disk queue itself, between commands, so nothing serves it while a
        // command is being handled. The short limit keeps a wait bounded by it from slowing the
        // test.
        f.state.timing.flush_wait = 20ms;
        put_project(f, "A");
        f.state.file = {"A", false};
        test::command(f, cmd::Edit{proto::edit::AddSource{"Main"}});
        test::command(f, cmd::Edit{proto::edit::AddSource{"Sub"}});
        LateAnswers disk{f, {}};
        for (const auto& command : c.commands)
            disk.command(command);
        EXPECT_EQ(f.state.file.name, c.open);
        // The autosave is taken while the answers are still held back. `disk.command` has emptied
        // the queue, so the next job is this one, and it must name the project as the commands
        // left it; otherwise a restart at this moment would resume under the old name.
        owner::autosave(f.state);
        auto autosave = f.disk.try_recv();
        ASSERT_TRUE(autosave.ok());
        EXPECT_EQ(std::get<project::disk_msg::Write>(*autosave).session.name, c.autosaved);
        disk.answer();
        Strings files;
        // Each file becomes "name=content", for example "B=saved with 2 sources", so one
        // comparison covers which files exist and what was written to them.
        for (const auto& name : files_in(f.config_path("projects"))) {
            if (name == "Recovered") continue;
            files.push_back(fs::path(name).stem().string() + "=" +
                            kv::test::get(f.config_path("projects") / name));
        }
        EXPECT_EQ(files, c.files);
        // The last write held the newest revision, so its answer marks the project clean. The late
        // answers to earlier writes must not bring back an older name.
        EXPECT_EQ(f.state.file, (project::ProjectFile{c.open, false}));
    }
}

// A Save As whose write fails leaves the open project under the name it had before, and every
// client is told so; a later Save As that failed too goes back past it.
TEST(SaveCommands, AFailedSaveAsGivesTheOldNameBack) {
    struct Case {
        const char* open;
        std::vector<std::string> save_as;
        std::vector<bool> written;  // each write's outcome, in order
        std::string open_after;
        Strings notices;
    };
    // The name to return to depends on the writes that have failed. If "B" was written and "C"
    // failed, "B" is a real file and becomes the name again. If both failed, the first failure
    // changes nothing, as "C" is open by then, and the second goes past "B" to "A". If "C" was
    // written, the failure of "B" is reported without a change of name.
    const Case cases[] = {
        {"A", {"B"}, {false}, "A", {"all: Save failed: /x: full; the open project is \"A\" again"}},
        {"",
         {"B"},
         {false},
         "",
         {"all: Save failed: /x: full; the open project has no name again"}},
        {"A",
         {"B", "C"},
         {true, false},
         "B",
         {"all: Save failed: /x: full; the open project is \"B\" again"}},
        {"A",
         {"B", "C"},
         {false, false},
         "A",
         {"all: Save failed: /x: full",
          "all: Save failed: /x: full; the open project is \"A\" again"}},
        {"A", {"B", "C"}, {false, true}, "C", {"all: Save failed: /x: full"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.written));
        OwnerFixture f;
        f.state.file = {c.open, true};
        std::vector<SaveNotice> queued;
        // Both Save As commands are taken before either is answered, so the second one builds on a
        // name whose write may still fail.
        for (const auto& name : c.save_as) {
            command(f, cmd::SaveAs{name});
            auto job = f.disk.try_recv();
            ASSERT_TRUE(job.ok());
            queued.push_back(std::get<project::disk_msg::Write>(*job).notice.value());
        }
        EXPECT_EQ(f.state.file.name, c.save_as.back());
        (void)notices(f);
        // Answers arrive in the order the writes were queued, each with the notice its write
        // carried.
        for (std::size_t i = 0; i < queued.size(); ++i) {
            owner::finish_save(
                f.state, {queued[i],
                          c.written[i] ? Status<>(ok()) : Status<>(Err(std::string("/x: full")))});
        }
        // `finish_save` is called directly here, outside a command, so the changes are published
        // by hand. The empty origin means that no client counts as the sender.
        owner::publish_changes(f.state, Origin{});
        EXPECT_EQ(f.state.file.name, c.open_after);
        EXPECT_EQ(notices(f), c.notices);
    }
}

// A save's answer against what happened while the file was written.
TEST(SaveCommands, TheAnswerReflectsWhatChangedMeanwhile) {
    struct Case {
        const char* what;
        void (*meanwhile)(OwnerFixture&);
        project::ProjectFile file;
    };
    // An edit raises the revision, so the file on disk is already older than the project, which
    // stays dirty. A rename changes the name but not the content: the answer still carries
    // "Venue", yet it clears the mark on "Hall". An answer meant for a project that has since been
    // replaced must leave the new one's mark alone.
    const Case cases[] = {
        {"nothing", [](OwnerFixture&) {}, {"Venue", false}},
        {"an edit",
         [](OwnerFixture& f) { command(f, cmd::Edit{proto::edit::AddSource{"Sub"}}); },
         {"Venue", true}},
        {"a rename of the open project",
         [](OwnerFixture& f) {
             // The queued write is not carried out in this test, so the file is put there by hand;
             // the rename would otherwise find nothing to move.
             kv::test::put(f.config_path("projects") / "Venue.kvproject", "x");
             command(f, cmd::Rename{"Venue", "Hall"});
         },
         {"Hall", false}},
        {"another project opened",
         [](OwnerFixture& f) {
             // The ticket is raised and the same number passed on, as the newest load request
             // would have it. The adopted project starts dirty, so an answer wrongly applied to it
             // would show as a cleared mark.
             ++f.state.load_ticket;
             EXPECT_TRUE(owner::adopt_project(f.state, f.state.load_ticket,
                                              project::LoadedProject{}, "Other", true)
                             .ok());
         },
         {"Other", true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OwnerFixture f;
        f.state.timing.flush_wait = 20ms;
        f.state.file = {"Venue", true};
        command(f, cmd::SaveAs{"Venue"});
        auto job = f.disk.try_recv();
        ASSERT_TRUE(job.ok());
        c.meanwhile(f);
        owner::finish_save(f.state,
                           {std::get<project::disk_msg::Write>(*job).notice.value(), ok()});
        EXPECT_EQ(f.state.file, c.file);
    }
}

// ---- Rename and Delete ---------------------------------------------------------------------

TEST(ProjectFiles, RenameTellsWhyNotAndMovesOnlyWhatItMay) {
    struct Case {
        const char* open;
        cmd::Rename rename;
        Strings notices;
        Strings files;
        const char* open_after;
    };
    // Changing only the case of a project's own name is allowed, and the open project's name
    // follows. Renaming a project that is not open leaves the open name empty. "show" finds
    // "Show", but "GIG" is refused because "Gig" holds that name in another spelling. The refused
    // rows expect both files where they were.
    const Case cases[] = {
        {"Show", {"Show", "show"}, {}, {"Gig.kvproject", "show.kvproject"}, "show"},
        {"", {"Show", "Hall"}, {}, {"Gig.kvproject", "Hall.kvproject"}, ""},
        {"",
         {"show", "GIG"},
         {"7: There is a project \"GIG\" already"},
         {"Gig.kvproject", "Show.kvproject"},
         ""},
        {"",
         {"Show", "a:b"},
         {"7: " + std::string(project::kProjectNameRule)},
         {"Gig.kvproject", "Show.kvproject"},
         ""},
        {"",
         {"Missing", "Hall"},
         {"7: \"Missing\" not renamed: No such file or directory"},
         {"Gig.kvproject", "Show.kvproject"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rename.to);
        OwnerFixture f;
        f.state.timing.flush_wait = 20ms;
        put_project(f, "Show");
        put_project(f, "Gig");
        f.state.file.name = c.open;
        command(f, c.rename);
        EXPECT_EQ(notices(f), c.notices);
        EXPECT_EQ(files_in(f.config_path("projects")), c.files);
        EXPECT_EQ(f.state.file.name, c.open_after);
        // Listed again after a rename; a refusal leaves the list alone.
        EXPECT_EQ(f.state.projects.size(), c.notices.empty() ? 2u : 0u);
    }
}

TEST(ProjectFiles, DeleteRefusesTheOpenProjectAndReportsTheFileSystem) {
    kv::test::LogCapture log("Karvelt::engine::owner");
    OwnerFixture f;
    f.state.timing.flush_wait = 20ms;
    put_project(f, "Show");
    put_project(f, "Gig");
    f.state.file.name = "Show";

    // The open project is recognised in another spelling as well; a comparison by exact text would
    // have let its file be deleted.
    command(f, cmd::Delete{"SHOW"});
    EXPECT_EQ(notices(f), Strings{"7: The open project can't be deleted"});

    command(f, cmd::Delete{"gig"});
    EXPECT_TRUE(notices(f).empty());
    EXPECT_EQ(files_in(f.config_path("projects")), Strings{"Show.kvproject"});
    // The log has been captured since the start of the test, so this also shows that the refused
    // delete above was not logged as a deletion.
    EXPECT_EQ(log.texts(), Strings{"info project deleted name=gig"});

    // Removed behind the engine's back: the list is refreshed all the same.
    f.state.projects = {"Show", "Ghost"};
    // Unlike a failed rename, a failed delete reads the folder again: "Ghost" has no file, and
    // leaving it in the list would keep offering a project that cannot be opened.
    command(f, cmd::Delete{"Ghost"});
    EXPECT_EQ(notices(f), Strings{"7: \"Ghost\" not deleted: No such file or directory"});
    EXPECT_EQ(f.state.projects, Strings{"Show"});
}

// ---- the calibration library ---------------------------------------------------------------

TEST(MicCals, RemoveRefusesAnythingButALibraryFile) {
    // These names are turned down for their form: separators of either kind, a drive prefix, a
    // leading dot, the empty name and the parent folder. "gone.txt" below is well formed, so it
    // gets as far as the missing file and a different notice.
    for (const char* name : {"sub/x.txt", "C:x.txt", ".hidden", "", "..", "a\\b"}) {
        SCOPED_TRACE(name);
        OwnerFixture f;
        kv::test::put(f.config_path("sub") / "x.txt", "100 1\n");
        command(f, cmd::RemoveMicCal{name});
        EXPECT_EQ(notices(f),
                  Strings{"7: \"" + std::string(name) + "\" is not in the calibration library"});
    }
    OwnerFixture f;
    command(f, cmd::RemoveMicCal{"gone.txt"});
    EXPECT_EQ(notices(f), Strings{"7: \"gone.txt\" not removed: No such file or directory"});
    // The name quoted as every notice quotes one: its first 120 characters.
    command(f, cmd::RemoveMicCal{std::string(300, 'n')});
    EXPECT_EQ(notices(f), Strings{"7: \"" + std::string(120, 'n') +
                                  "\u2026\" not removed: No such file or directory"});
    // The name is too long and also of a forbidden form. The form decides which notice is sent,
    // and the quoted name is cut to 120 characters with an ellipsis in the same way.
    command(f, cmd::RemoveMicCal{std::string(300, '/')});
    EXPECT_EQ(notices(f), Strings{"7: \"" + std::string(120, '/') +
                                  "\u2026\" is not in the calibration library"});
}

TEST(MicCals, RemovingTheOneBothInputsUseClearsBoth) {
    kv::test::LogCapture log("Karvelt::engine::owner");
    auto s = with_input();
    // The input and the meter refer to the same file. Clearing just one would leave the other
    // pointing at a calibration that no longer exists. "other.txt" shows that the rest of the
    // library stays.
    s.mic_cal_path = "mic.txt";
    s.spl_input = settings::Input{"PulseAudio", "pulse:spl", "Spl", 0, 48000, "mic.txt"};
    OwnerFixture f(s);
    kv::test::put(f.config_path("miccal") / "mic.txt", "100 1\n");
    kv::test::put(f.config_path("miccal") / "other.txt", "100 1\n");
    command(f, cmd::RemoveMicCal{"mic.txt"});
    EXPECT_TRUE(notices(f).empty());
    EXPECT_EQ(f.state.settings.mic_cal_path, "");
    EXPECT_EQ(f.state.settings.spl_input.mic_cal_path, "");
    EXPECT_EQ(f.state.mic_cals, Strings{"other.txt"});
    EXPECT_EQ(log.texts(), Strings{"info mic calibration removed name=mic.txt"});
}

TEST(MicCals, AddSetsTheInputItWasAddedFor) {
    // Both inputs start with "old.txt", so the one that was not meant can be seen to keep its
    // value. With `spl` true the meter's input gets "New Mic.txt" and the measurement input keeps
    // "old.txt"; with false it is the other way round.
    for (const bool spl : {false, true}) {
        SCOPED_TRACE(spl);
        auto s = with_input();
        s.mic_cal_path = "old.txt";
        s.spl_input = settings::Input{"PulseAudio", "pulse:spl", "Spl", 0, 48000, "old.txt"};
        OwnerFixture f(s);
        command(f, cmd::AddMicCal{"New Mic.txt", "20 -1\n1000 0\n", spl});
        EXPECT_TRUE(notices(f).empty());
        EXPECT_EQ(f.state.mic_cals, Strings{"New Mic.txt"});
        EXPECT_EQ(f.state.settings.spl_input.mic_cal_path, spl ? "New Mic.txt" : "old.txt");
        EXPECT_EQ(f.state.settings.mic_cal_path, spl ? "old.txt" : "New Mic.txt");
    }
    OwnerFixture f;
    // The text is checked before it is stored: without a single frequency and level pair the
    // library stays empty and the sender is told why.
    command(f, cmd::AddMicCal{"Bad.txt", "no pairs here", false});
    EXPECT_EQ(notices(f), Strings{"7: Not a calibration file: no frequency / dB pairs found"});
    EXPECT_TRUE(f.state.mic_cals.empty());
}

// ---- loads by ticket -----------------------------------------------------------------------

// Waits for a load job's answer on the owner channel.
owner_msg::Loaded next_loaded(OwnerFixture& f) {
    // Other messages on the channel are dropped until the load's answer comes. The deadline is set
    // anew for each message, so the 10 s limit one wait, not the whole loop. It throws because
    // gtest's ASSERT macros cannot be used in a function that returns a value; gtest reports the
    // exception as a failure.
    for (;;) {
        auto m = f.owner.recv_until(std::chrono::steady_clock::now() + 10s);
        if (!m) throw std::runtime_error("no load answered");
        if (auto* loaded = std::get_if<owner_msg::Loaded>(&*m)) return std::move(*loaded);
    }
}

TEST(Loads, OnlyTheNewestRequestIsTakenOverWhateverOrderTheyFinish) {
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed);
        OwnerFixture f;
        auto session = many_traces(2);
        kv::test::put(f.config_path("projects") / "First.kvproject",
                      project::encode_session(session).value());
        // The two files differ in their position, which shows whose content was adopted and not
        // merely whose name.
        session.position = "Position 2";
        kv::test::put(f.config_path("projects") / "Second.kvproject",
                      project::encode_session(session).value());
        command(f, cmd::Open{"first"});
        // Each answer is fetched and held before the next request goes out, so it is known which
        // is which. Both are then delivered in either order: in order, the first arrives with
        // ticket 1 while 2 is the newest and is dropped; reversed, it arrives after the second was
        // adopted and is dropped too.
        auto first = next_loaded(f);
        command(f, cmd::Open{"Second"});
        auto second = next_loaded(f);
        EXPECT_EQ(f.state.load_ticket, 2u);
        if (reversed) std::swap(first, second);
        for (auto* l : {&first, &second})
            owner::handle_message(f.state, std::move(*l));
        EXPECT_EQ(f.state.file.name, "Second");
        EXPECT_EQ(f.state.project.position, "Position 2");
        // Adopting a project raises the generation, so 1 means that one of the two loads was taken
        // over. Adopting the first and then replacing it would also end with the right name, but
        // with generation 2.
        EXPECT_EQ(f.state.project_generation, 1u);
    }
}

TEST(Loads, NewOpensAnEmptyUnnamedProjectWithTheCurrentSetup) {
    auto s = with_input();
    // The setup is not part of what New clears: 8 cycles must still be set afterwards, while the
    // name, the dirty mark and the sources are gone.
    s.cycles = 8.0f;
    OwnerFixture f(s);
    f.state.file = {"Show", true};
    f.state.project.sources = {"Main"};
    command(f, cmd::New{});
    // New is answered through the owner channel like an opened file, so the project does not
    // change until this message is handled.
    owner::handle_message(f.state, next_loaded(f));
    EXPECT_EQ(f.state.file, (project::ProjectFile{"", false}));
    EXPECT_TRUE(f.state.project.sources.empty());
    EXPECT_EQ(f.state.project.position, "Position 1");
    EXPECT_EQ(f.state.settings.cycles, 8.0f);
}

TEST(Loads, AFifoAtAProjectPathIsAnErrorNotAHang) {
    OwnerFixture f;
    // `mkfifo` does not create missing folders. Opening a FIFO for reading normally blocks until
    // someone opens it for writing, so a plain read would not return and `next_loaded` would give
    // up after 10 s. The load has to notice that this is not a regular file and answer with an
    // error.
    fs::create_directories(f.config_path("projects"));
    ASSERT_EQ(::mkfifo((f.config_path("projects") / "Stuck.kvproject").c_str(), 0600), 0);
    command(f, cmd::Open{"Stuck"});
    owner::handle_message(f.state, next_loaded(f));
    EXPECT_EQ(notices(f), Strings{"all: The project could not be opened: not a regular file"});
}

TEST(Loads, TracesLeftOutByTheReaderAreToldAndTheFileIsKept) {
    OwnerFixture f;
    auto session = many_traces(3);
    // Two of the three traces are spoiled in different ways: a sample rate of 0, and one value too
    // few in `h`. Encoding accepts both, so it is the reader that leaves them out and has to
    // report it.
    session.traces[0].fs = 0;
    session.traces[2].h.pop_back();
    const std::string bytes = project::encode_session(session).value();
    kv::test::put(f.config_path("projects") / "Gig.kvproject", bytes);
    command(f, cmd::Open{"Gig"});
    owner::handle_message(f.state, next_loaded(f));
    EXPECT_EQ(f.state.project.traces.size(), 1u);
    // The project opens dirty because it no longer matches its file: two traces are missing from
    // it, and saving would write it without them.
    EXPECT_EQ(f.state.file, (project::ProjectFile{"Gig", true}));

    Strings kept;
    for (const auto& name : files_in(f.config_path("projects")))
        if (name.rfind("Gig.kvproject.bad-", 0) == 0) kept.push_back(name);
    // The part of the name after ".bad-" is not fixed, so the file is found by its beginning and
    // its real name is used in the expected notice. There must be exactly one such copy, equal to
    // the original byte for byte.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kv::test::read_file(f.config_path("projects") / kept[0]), bytes);
    EXPECT_EQ(notices(f),
              Strings{"all: 2 traces could not be read and were left out, the first: trace "
                      "\"Main L 1\": sample rate 0 (the file as it was is kept as \"" +
                      kept[0] + "\")"});
    // The copy lies in the same folder but must not be offered as a project of its own.
    EXPECT_EQ(f.state.projects, Strings{"Gig"});

    // Written over as every save writes: the copy keeps the old bytes.
    ASSERT_TRUE(write_atomic(f.config_path("projects") / "Gig.kvproject", "new").ok());
    EXPECT_EQ(kv::test::read_file(f.config_path("projects") / kept[0]), bytes);
}

TEST(Loads, AnAutosaveResumedWithoutSomeTracesIsKeptBesideItself) {
    OwnerFixture f;
    auto session = many_traces(2);
    session.traces[1].fs = 0;
    session.name = "Venue";
    const std::string bytes = project::encode_session(session).value();
    // The autosave lies in the config folder itself, not among the projects, and the session
    // inside names the project it belongs to. `start` takes the open name "Venue" from there, and
    // the copy of the damaged autosave is expected beside it.
    kv::test::put(f.config_path("autosave.kvproject"), bytes);
    put_project(f, "Venue");
    owner::start(f.state);
    EXPECT_EQ(f.state.file, (project::ProjectFile{"Venue", true}));
    EXPECT_EQ(f.state.project.traces.size(), 1u);
    Strings kept;
    for (const auto& name : files_in(f.config()))
        if (name.rfind("autosave.kvproject.bad-", 0) == 0) kept.push_back(name);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kv::test::read_file(f.config_path(kept[0])), bytes);
    // The project's own file was not what was read: it is left alone.
    for (const auto& name : files_in(f.config_path("projects")))
        EXPECT_EQ(name.find(".bad-"), std::string::npos) << name;
    EXPECT_EQ(notices(f).size(), 1u);
}

// ---- the capture flow ----------------------------------------------------------------------

TEST(Capture, SnapWaitsForTheRunAndStopsItWhenAsked) {
    {
        // There is no run to capture from, so a Snap leaves nothing pending and does not start the
        // analyzer by itself.
        CaptureFixture f(true);
        command(f, cmd::Snap{});
        EXPECT_FALSE(f.state.run.pending);
        EXPECT_EQ(f.audio.analyzer_starts(), 0);
    }
    struct Case {
        bool answers;
        bool stop_on_capture;
    };
    // The second case asks for a stop but gets no answer: the run must stop all the same, with
    // nothing pending and one line in the log. The trace label encodes the two flags as a number,
    // here 3, 1 and 2.
    for (const Case c : {Case{true, true}, Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(c.answers * 2 + c.stop_on_capture);
        kv::test::LogCapture log("Karvelt::engine::owner");
        CaptureFixture f(c.stop_on_capture);
        f.run_with_capture(c.answers);
        command(f, cmd::Snap{});
        EXPECT_EQ(f.state.run.pending, c.answers);
        EXPECT_EQ(f.state.pending_capture.has_value(), c.answers);
        EXPECT_EQ(f.state.run.running, !c.stop_on_capture);
        EXPECT_EQ(f.audio.analyzer()->stopped(), c.stop_on_capture);
        EXPECT_EQ(log.texts(),
                  c.answers ? Strings{} : Strings{"info capture not answered: channel closed"});
    }
}

// What a capture's sender is told, in order: a filed trace by its name, a notice by its text.
Strings told(OwnerFixture& f) {
    // Deltas of other kinds are left out. The order of what remains is kept, since the tests
    // require the filed trace to come before the notice that names it.
    Strings out;
    for (auto& s : f.sent()) {
        if (auto* added = std::get_if<proto::delta::TraceAdded>(&s.delta))
            out.push_back("filed " + added->trace.name);
        else if (auto* n = std::get_if<proto::delta::Notice>(&s.delta))
            out.push_back((s.origin ? std::to_string(*s.origin) : std::string("all")) + ": " +
                          n->text);
    }
    return out;
}

// A capture taken within 10 s of a dropout is told when it is filed, naming its trace: while it
// is being named, a notice would stand over the prompt.
TEST(Capture, ACaptureWithinTenSecondsOfADropoutIsToldWhenFiledByItsName) {
    // Without a value in `snap_with` the step takes no new capture and works on the one still
    // pending from the step before.
    struct Step {
        std::optional<std::uint64_t> snap_with;  // snap, the run counting these recent dropouts
        proto::Command then;
        Strings told;
    };
    const auto snap = [](std::uint64_t recent) { return std::optional<std::uint64_t>(recent); };
    const std::string off = " in the 10 s before it; the curve may be off";
    const cmd::Discard discard;
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    // The count belongs to the capture, not to the run or the store. A refused store keeps the
    // capture and its 2 dropouts for the next attempt, while a discarded capture takes its 3 with
    // it, so the following one with 0 gets no notice. One dropout is written in the singular.
    const std::vector<Case> cases = {
        {"none", {{snap(0), cmd::Store{"A", ""}, {"filed A"}}}},
        {"one, the name given by the engine",
         {{snap(1),
           cmd::Store{"A", ""},
           {"filed A", "7: \"A\" was captured with 1 dropout" + off}}}},
        {"four, a typed name",
         {{snap(4),
           cmd::Store{"B", "Left hang"},
           {"filed Left hang", "7: \"Left hang\" was captured with 4 dropouts" + off}}}},
        {"a refused store keeps the capture's count for the next",
         {{snap(2), cmd::Store{"Nobody", ""}, {"7: There is no source \"Nobody\""}},
          {std::nullopt,
           cmd::Store{"A", ""},
           {"filed A", "7: \"A\" was captured with 2 dropouts" + off}}}},
        {"a dropped capture's count is not the next one's",
         {{snap(3), discard, {}}, {snap(0), cmd::Store{"A", ""}, {"filed A"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureFixture f;
        f.run_with_capture();
        for (const Step& step : c.steps) {
            if (step.snap_with) {
                f.audio.analyzer()->update([&](project::Snapshot& s) {
                    // The total is set to 9 and differs from the recent counts used here, so a
                    // notice built from the total would quote the wrong number.
                    s.dropouts = 9;
                    s.recent_dropouts = *step.snap_with;
                });
                command(f, cmd::Snap{});
                EXPECT_TRUE(f.state.run.pending) << "the capture waits all the same";
                EXPECT_EQ(told(f), Strings{}) << "nothing while the capture is named";
            }
            command(f, step.then);
            EXPECT_EQ(told(f), step.told);
        }
    }
}

TEST(Capture, StoreNamesNumbersAndFilesTheCapture) {
    CaptureFixture f;
    f.run_with_capture();
    f.state.next_trace_id = 5;
    struct Step {
        cmd::Store store;
        std::string name;  // of the new trace; empty: refused
        std::uint32_t id;
    };
    const std::string long_name(200, 'x');
    // The ids run on from 5 whatever the source is. An empty name is replaced by the source's
    // name, numbered from its second trace on. The first trace of "B" has a typed name, cut from
    // 200 to 120 characters, and yet the next is "B 2": the source's traces are counted, not equal
    // names.
    const Step steps[] = {
        {{"A", ""}, "A", 5},   {{"A", ""}, "A 2", 6},
        {{"A", ""}, "A 3", 7}, {{"B", long_name}, long_name.substr(0, 120), 8},
        {{"B", ""}, "B 2", 9},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        command(f, cmd::Snap{});
        command(f, s.store);
        auto added = f.sent_of<proto::delta::TraceAdded>();
        ASSERT_EQ(added.size(), 1u);
        // The clients' copy is lighter than the stored trace: it has no layers and no calibration,
        // and its `h` is the windowed response. The stored trace keeps the layers, so the two must
        // not be treated as interchangeable.
        const project::Trace& copy = added[0].trace;
        EXPECT_EQ(copy.name, s.name);
        EXPECT_EQ(copy.id, s.id);
        EXPECT_EQ(copy.position, "Position 1");
        EXPECT_TRUE(copy.layers.empty());
        EXPECT_TRUE(copy.cal.empty());
        const project::Trace& kept = f.state.project.traces.back();
        EXPECT_FALSE(kept.layers.empty());
        EXPECT_FALSE(kept.windowed.empty());
        EXPECT_EQ(copy.h, kept.windowed);
        EXPECT_FALSE(f.state.run.pending);
    }
    // The older traces of the same source and position are no longer used.
    EXPECT_FALSE(f.state.project.traces[0].used);
    EXPECT_TRUE(f.state.project.traces[2].used);
    EXPECT_TRUE(f.state.file.dirty);
    // Five stores make five revisions; the Snap before each store does not count as a change to
    // the project.
    EXPECT_EQ(f.state.revision, 5u);

    // A deleted trace's id is never given again.
    command(f, cmd::Edit{proto::edit::DeleteTrace{9}});
    command(f, cmd::Snap{});
    command(f, cmd::Store{"B", "again"});
    EXPECT_EQ(f.state.project.traces.back().id, 10u);
}

TEST(Capture, StoreRefusalsKeepTheStateAsItWas) {
    CaptureFixture f;
    f.run_with_capture();
    command(f, cmd::Store{"A", ""});
    EXPECT_EQ(notices(f), Strings{"7: Nothing captured, press Enter again"});

    command(f, cmd::Snap{});
    // A wrong source must not cost the user the measurement: the capture stays pending, and the
    // next store files that same capture without another Snap.
    command(f, cmd::Store{"Nobody", ""});
    EXPECT_EQ(notices(f), Strings{"7: There is no source \"Nobody\""});
    EXPECT_TRUE(f.state.run.pending);
    EXPECT_TRUE(f.state.project.traces.empty());

    command(f, cmd::Store{"A", ""});
    EXPECT_EQ(f.state.project.traces.size(), 1u);
    // Filing used the capture up, so a repeated store has nothing to work on and cannot file the
    // same measurement twice.
    command(f, cmd::Store{"A", ""});
    EXPECT_EQ(notices(f), Strings{"7: Nothing captured, press Enter again"});

    command(f, cmd::Snap{});
    // Discard clears the flag and the capture together. If one were left behind, the state would
    // announce a capture that is not there, or keep one that a later store could file.
    command(f, cmd::Discard{});
    EXPECT_FALSE(f.state.run.pending);
    EXPECT_FALSE(f.state.pending_capture);
    command(f, cmd::Store{"A", ""});
    EXPECT_EQ(notices(f), Strings{"7: Nothing captured, press Enter again"});
}

}  // namespace
}  // namespace kv::engine::test
