// The project flows against a scripted engine on the virtual clock: the save and its bounded
// wait, the one unsaved-changes question at a time, new and open after it, the import (its name,
// its wait for the engine, a file too large for one command line, a file dropped on the window)
// and the export (its reply matched by project name, its limits and failures).
#include "ui/window/project_flows.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "proto/line.hpp"
#include "ui/window/import.hpp"
#include "ui/window/project_export.hpp"
#include "ui/window/tests/flows_harness.hpp"
#include "util/base64.hpp"

namespace kv::ui::window::test {
namespace {

namespace d = state::dialog;
namespace cmd = proto::cmd;
namespace fs = std::filesystem;

// Starts from the harness's engine_state and sets what these tests vary. The dirty flag decides
// whether New and Open ask first.
proto::State project(std::string name, bool dirty) {
    proto::State state = engine_state(std::move(name));
    state.file.dirty = dirty;
    state.projects = {"Venue", "Other"};
    return state;
}

class ProjectFlows : public FlowHarness {
  protected:
    // Runs save_project as the menu does and keeps its result.
    void save() {
        // An empty value means the save has not finished. Without the reset, a second call would
        // still show the first one's result.
        saved.reset();
        // The window state and the result pointer are parameters, not captures: a coroutine copies
        // its parameters into its own frame, while captures would die with this temporary lambda
        // as soon as the save is suspended.
        start_task([](state::WindowState w, std::optional<bool>* out) -> dravik::Task<void> {
            dravik::Task<bool> saving = save_project(w);
            *out = co_await std::move(saving);
        }(s(), &saved));
    }
    // Returns push's result, so a caller that asserts on it knows the window has seen the new file
    // state before the test moves on.
    bool file_is(std::string name, bool dirty) {
        return push(proto::delta::File{{name, dirty}}, [&] {
            return s().link.file.peek() == project::ProjectFile{name, dirty};
        });
    }
    // Waits on the counter, not the text: two notices with the same words would look alike, but
    // the counter grows with each one.
    void notice_from_engine(std::string text) {
        const std::uint64_t before = s().link.notice.peek().counter;
        ASSERT_TRUE(push(proto::delta::Notice{std::move(text)},
                         [&] { return s().link.notice.peek().counter > before; }));
    }
    // Data is either the base64 text of the project or an error. Returning only after the counter
    // has moved means the reply is in the link's state before the test advances the clock.
    void exported(std::string name, Result<std::string> data) {
        const std::uint64_t before = s().link.exported.peek().counter;
        client->send(proto::ToUi(proto::to_ui::Exported{std::move(name), std::move(data)}));
        ASSERT_TRUE(pump_until([&] { return s().link.exported.peek().counter > before; }));
    }
    // A file that is missing reads as an empty string, so a comparison with the expected bytes
    // fails instead of throwing.
    std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Empty while the save is running, then true if the project was written and false if it was
    // not.
    std::optional<bool> saved;
    kv::test::ScratchDir files;
};

TEST_F(ProjectFlows, SaveWithoutTheEngineOrANameSendsNothing) {
    start_offline();
    save();
    EXPECT_EQ(saved, false);
    EXPECT_EQ(dialog_title_shown(), "Save");
    EXPECT_EQ(dialog_body_shown(), "<p>not connected to the engine: try again once it is back</p>");
}

TEST_F(ProjectFlows, SavingAnUnnamedProjectAsksForAName) {
    start_connected(project("", true));
    save();
    // The save ends with false at once, without waiting for a name to be typed, so a flow that
    // continues after a save stops here.
    EXPECT_EQ(saved, false);
    EXPECT_EQ(s().prompt.peek(), state::PromptKind(state::prompt::SaveAs{}));
    EXPECT_TRUE(sent().empty());
}

TEST_F(ProjectFlows, TheSaveWaitsForTheEngineWithinItsBound) {
    start_connected(project("Venue", true));
    struct Case {
        const char* what;
        std::function<void()> engine;  // what the engine does after Save
        // How far the virtual clock moves after the engine's step, before the result is checked.
        std::chrono::milliseconds wait;
        std::optional<bool> result;
    };
    const Case cases[] = {
        {"written", [&] { ASSERT_TRUE(file_is("Venue", false)); }, 20ms, true},
        {"a notice first", [&] { notice_from_engine("could not write"); }, 20ms, false},
        {"nothing within 10 s", [] {}, 10s, false},
    };
    for (const Case& c : cases) {
        // The "written" case leaves the file clean, so each case marks it dirty again. The cases
        // share one window and one connection.
        ASSERT_TRUE(file_is("Venue", true));
        on_ui([&] { s().dialog.dialog.set(std::nullopt); });
        save();
        EXPECT_EQ(lines_of(sent()), std::vector<std::string>{line_of(cmd::Save{})}) << c.what;
        c.engine();
        // Traced for 10 s: at 9,960 ms the result must still be empty, and the last 40 ms bring
        // the clock to the bound, where the save gives up with false.
        if (c.wait >= 10s) {
            app->advance(c.wait - 40ms);
            EXPECT_EQ(saved, std::nullopt) << c.what << ": still waiting just before the bound";
            app->advance(40ms);
        } else {
            app->advance(c.wait);
        }
        EXPECT_EQ(saved, c.result) << c.what;
    }
}

TEST_F(ProjectFlows, OneUnsavedQuestionAtATime) {
    start_connected(project("Venue", true));
    key("KeyN", true);
    key("KeyN", true);
    EXPECT_EQ(dialog(), std::optional<state::DialogKind>(d::UnsavedChanges{"Venue"}));
    key("KeyO", true);
    // The alternative answer goes on without saving, so New is sent and no Save. The second KeyN
    // and the KeyO must leave nothing waiting, or more commands would follow this answer.
    on_ui([&] { state::answer_dialog(s().dialog, state::kAnswerAlternative); });
    EXPECT_EQ(lines_of(sent()), std::vector<std::string>{line_of(cmd::New{})}) << "once";

    // "Save": the new project follows the save; "Cancel" stops it.
    key("KeyN", true);
    key("Enter");
    // Each call of sent() gives only what came since the last one, so the earlier New is not in
    // this list.
    EXPECT_EQ(lines_of(sent()), std::vector<std::string>{line_of(cmd::Save{})});
    // The file turning clean is what ends the save as successful. Only then may New go out.
    ASSERT_TRUE(file_is("Venue", false));
    app->advance(20ms);
    EXPECT_EQ(lines_of(sent()), std::vector<std::string>{line_of(cmd::New{})});
    // The save left the project clean, and open_project would then send Open without a question
    // for Escape to cancel.
    ASSERT_TRUE(file_is("Venue", true));
    start_task(open_project(s(), "Other"));
    key("Escape");
    EXPECT_TRUE(sent().empty());
}

TEST_F(ProjectFlows, AnUnnamedProjectIsUntitledAndItsSaveAsksForAName) {
    start_connected(project("", true));
    key("KeyN", true);
    EXPECT_EQ(dialog_body_shown(), "<p>Save changes to Untitled?</p>");
    // Enter picks Save, which cannot succeed without a name and asks for one instead.
    key("Enter");
    EXPECT_EQ(s().prompt.peek(), state::PromptKind(state::prompt::SaveAs{}));
    EXPECT_TRUE(sent().empty()) << "no New: the project was not saved";
}

TEST_F(ProjectFlows, TheQuestionWaitsForTheDialogTheUserReads) {
    start_connected(project("Venue", true));
    on_ui([&] { state::show_notice(s().dialog, "Karvelt", "read me"); });
    start_task(open_project(s(), "Other"));
    EXPECT_EQ(dialog_title_shown(), "Karvelt");
    on_ui([&] { state::answer_dialog(s().dialog, state::kAnswerCancel); });
    // The question appears 500 ms of virtual time after the notice is closed: absent at 499 ms,
    // shown one millisecond later.
    app->advance(499ms);
    EXPECT_FALSE(dialog());
    app->advance(1ms);
    EXPECT_EQ(dialog_title_shown(), "Unsaved Changes");
    on_ui([&] { state::answer_dialog(s().dialog, state::kAnswerAlternative); });
    EXPECT_EQ(lines_of(sent()), std::vector<std::string>{line_of(cmd::Open{"Other"})});
}

TEST_F(ProjectFlows, NewAndOpenWithoutChangesClearTheViewAndGoAtOnce) {
    start_connected(project("Venue", false));
    // Leftovers of the old project: a status message and an open prompt, both of which must be
    // gone once New goes through.
    on_ui([&] {
        s().status_message.set("Fit done");
        s().prompt.set(state::prompt::NewSource{});
    });
    start_task(new_project(s()));
    EXPECT_FALSE(dialog());
    EXPECT_EQ(s().status_message.peek(), "");
    EXPECT_FALSE(s().prompt.peek());
    start_task(open_project(s(), "Other"));
    EXPECT_EQ(lines_of(sent()),
              (std::vector<std::string>{line_of(cmd::New{}), line_of(cmd::Open{"Other"})}));
}

TEST(ImportName, TheFilesNameWithoutItsLastExtension) {
    struct Case {
        const char* path;
        const char* name;
    };
    // Only the last extension goes, so "Live.show.kvproject" keeps "Live.show". A leading dot
    // starts no extension, so ".kvproject" stays whole, and a path that ends in a slash has no
    // file name at all.
    const Case cases[] = {
        {"/shows/Live.show.kvproject", "Live.show"},
        {"/shows/.kvproject", ".kvproject"},
        {"Venue.kvproject", "Venue"},
        {"/shows/noext", "noext"},
        {"/shows/", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(import_name(c.path), c.name) << c.path;
}

// Checks the limit from both sides: a file of exactly that size fits the line, and one byte more
// does not. The name shares the line with the data, so the quoted name checks that the limit
// allows for the name as it is written there.
TEST(ImportLimit, TheLargestFileStillFitsOneLine) {
    for (const std::string name : {"Venue", "A \"quoted\" name"}) {
        const std::uint64_t limit = import_limit(name);
        auto line_text = [&](std::uint64_t bytes) {
            const std::string data = base64::encode(std::string(bytes, 'x'));
            // The one taken off is the character that ends the line, since the bound is on the
            // text alone.
            return proto::Command(cmd::Import{name, data}).to_line()->size() - 1;
        };
        EXPECT_LE(line_text(limit), proto::kMaxLineText) << name;
        EXPECT_GT(line_text(limit + 1), proto::kMaxLineText) << name;
    }
}

TEST_F(ProjectFlows, AnImportWhileTheEngineIsAwayGoesOutOnceItIsBack) {
    const fs::path show = files / "Live.show.kvproject";
    kv::test::write_file(show, "project bytes");
    start_connected(project("Venue", false));
    // Waits until the window has noticed the closed connection. Otherwise the import could start
    // while the link still counts as connected.
    client->close();
    ASSERT_TRUE(pump_until(
        [&] { return !std::holds_alternative<link::status::Connected>(s().link.status.peek()); }));
    start_task(import_project_file(s(), flows().pool, show.string()));
    EXPECT_EQ(s().open_request.peek(), show.string()) << "kept until the engine is back";
    EXPECT_FALSE(dialog());

    // engine->next blocks for up to 10 s, while the link reconnects only if this thread keeps
    // pumping and moving the clock. So the greeting needs a thread of its own.
    std::thread greet([&] {
        client = engine->next(10s);
        if (client) client->send(greeting(project("Venue", false)));
    });
    // The link tries again after its pause, on the runtime's clock.
    const bool back = pump_until([&] {
        app->advance(100ms);
        return std::holds_alternative<link::status::Connected>(s().link.status.peek());
    });
    // Join comes before the assertion: a failed ASSERT leaves the test, and destroying a thread
    // that is still joinable ends the whole process. It also makes the new client safe to read
    // here.
    greet.join();
    ASSERT_TRUE(back && client);
    const auto import = command_of<cmd::Import>();
    ASSERT_TRUE(import);
    EXPECT_EQ(import->name, "Live.show");
    // The stored path is cleared once the import is sent, so a later reconnect has nothing to send
    // again.
    EXPECT_FALSE(s().open_request.peek());
    EXPECT_FALSE(command_of<cmd::Import>(300ms)) << "once";
}

TEST_F(ProjectFlows, AnImportThatCannotBeReadOrSentSaysWhy) {
    start_connected(project("Venue", false));
    // Larger than one command line can carry: the engine would drop the connection.
    const fs::path huge = files / "Huge.kvproject";
    { std::ofstream(huge).put('x'); }
    // Grows the file to 64 MiB without writing its contents. Base64 turns 3 bytes into 4
    // characters, so 48 MiB of file already makes 64 MiB of text, and this one is well over the
    // limit.
    fs::resize_file(huge, 64ull << 20);
    // Nothing ever writes into these: a reader that waits for them holds a worker for good.
    const fs::path fifo_a = files / "a.kvproject";
    const fs::path fifo_b = files / "b.kvproject";
    for (const fs::path& f : {fifo_a, fifo_b})
        ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string reason;
    };
    // /dev/zero never reaches an end and reports no size, so a size check alone would let it
    // through. It has to be refused by its kind, as the pipes are.
    const std::vector<Case> cases = {
        {(files / "gone.kvproject").string(), "No such file or directory"},
        {huge.string(),
         "it holds 64.0 MiB, and a project file to import can hold at most 48.0 MiB"},
        {fifo_a.string(), "not a regular file"},
        {fifo_b.string(), "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {files.path().string(), "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A dialog left from the previous case would satisfy the wait below at once, and the old
        // message would be compared.
        on_ui([&] { s().dialog.dialog.set(std::nullopt); });
        start_task(import_project_file(s(), flows().pool, c.path));
        // The file is handled on the pool's real threads, which the virtual clock does not drive,
        // so the test pumps until the dialog shows.
        ASSERT_TRUE(pump_until([&] { return dialog().has_value(); }));
        EXPECT_EQ(dialog_title_shown(), "Open failed");
        EXPECT_EQ(dialog_body_shown(), "<p>Could not read " + c.path + ": " + c.reason + "</p>");
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(ProjectFlows, AProjectFileDroppedOnTheWindowIsImported) {
    // The upper-case extension must still be recognised as a project file, and be cut from the
    // name.
    const fs::path show = files / "Tour.KVPROJECT";
    kv::test::write_file(show, "tour");
    // Set before the start so that the window renders its real layout, which holds the kv-main
    // element the drop is sent to.
    setup.child = [] { return render_layout(*dravik::use_context<state::WindowState>()); };
    start_connected(project("Venue", false));
    dravik::DragData drop;
    drop.native_paths = {show, files / "notes.txt"};
    app->dispatch("drop", *app->page.find("div", "class", "kv-main"), drop);
    const auto import = command_of<cmd::Import>();
    ASSERT_TRUE(import);
    EXPECT_EQ(*import, (cmd::Import{"Tour", base64::encode(std::string_view("tour"))}));
    EXPECT_FALSE(command_of<cmd::Import>(300ms)) << "the last project file only";
}

TEST_F(ProjectFlows, EachExportTakesTheReplyAboutItsOwnProject) {
    start_connected(project("Venue", false));
    host->saver->folder = files.path();
    start_task(export_project(s(), host->saver, "Venue"));
    start_task(export_project(s(), host->saver, "Other"));
    // Both requests are out before any reply: the second export does not wait for the first.
    EXPECT_EQ(lines_of(sent()), (std::vector<std::string>{line_of(cmd::Export{"Venue"}),
                                                          line_of(cmd::Export{"Other"})}));
    // The second asked project's reply comes first.
    exported("Other", base64::encode(std::string_view("other bytes")));
    // The link keeps one exported reply at a time, so the flow for "Other" gets its turn here
    // before the reply for "Venue" replaces it. The flow for "Venue" has to pass over the first
    // reply and keep waiting.
    app->advance(20ms);
    exported("Venue", base64::encode(std::string_view("venue bytes")));
    app->advance(20ms);
    app->advance(150ms);
    EXPECT_EQ(read(files / "Venue.kvproject"), "venue bytes");
    EXPECT_EQ(read(files / "Other.kvproject"), "other bytes");
    ASSERT_EQ(host->saver->requests.size(), 2u);
    EXPECT_EQ(host->saver->requests[0].title, "Export Project");
    EXPECT_EQ(host->saver->requests[0].filter,
              (panels::SaveFilter{"Karvelt Project", {"kvproject"}}));
    EXPECT_FALSE(dialog());
}

TEST_F(ProjectFlows, ExportFailuresAreTold) {
    start_connected(project("Venue", false));
    struct Case {
        const char* what;
        std::string name;
        std::function<void()> engine;
        std::chrono::milliseconds wait;
        const char* title;
        // Empty where only the title is checked, because the wording of the decoding error is left
        // open.
        std::string body;
    };
    const Case cases[] = {
        {"no name", "", [] {}, 0ms, "Export", "<p>Save the project first (Save As).</p>"},
        {"the engine's error", "Venue", [&] { exported("Venue", Err(std::string("gone"))); }, 20ms,
         "Export failed", "<p>gone</p>"},
        {"a reply that is no base64", "Venue", [&] { exported("Venue", std::string("@@")); }, 20ms,
         "Export failed", ""},
        {"no answer", "Venue", [] {}, 30020ms, "Export",
         "<p>No answer from the engine for Venue.</p>"},
    };
    // The cases share one window, so the "@@" reply for Venue is still in the link when "no
    // answer" begins. An export must count only replies that arrive after it has asked, or this
    // case would fail at once instead of after 30 s.
    for (const Case& c : cases) {
        on_ui([&] { s().dialog.dialog.set(std::nullopt); });
        start_task(export_project(s(), host->saver, c.name));
        c.engine();
        app->advance(c.wait);
        EXPECT_EQ(dialog_title_shown(), c.title) << c.what;
        if (!c.body.empty()) {
            EXPECT_EQ(dialog_body_shown(), c.body) << c.what;
        }
    }
    EXPECT_TRUE(host->saver->requests.empty()) << "nothing to save";
}

TEST_F(ProjectFlows, ACancelledExportSavesAndSaysNothing) {
    start_connected(project("Venue", false));
    // No folder is set on the saver here, unlike in the test of two exports, and it then answers
    // as if the user had cancelled. The request is still made, but no file is written and no
    // dialog is shown.
    start_task(export_project(s(), host->saver, "Venue"));
    exported("Venue", base64::encode(std::string_view("bytes")));
    app->advance(20ms);
    app->advance(150ms);
    EXPECT_EQ(host->saver->requests.size(), 1u);
    EXPECT_FALSE(dialog());
    EXPECT_TRUE(fs::is_empty(files.path()));
}

}  // namespace
}  // namespace kv::ui::window::test
