// The file the window is asked to open at start, and files asked for while it runs: which path
// wins, which argument counts, and the import that follows once the engine is connected.
#include "ui/window/open_request.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "ui/window/import.hpp"
#include "ui/window/tests/root_harness.hpp"
#include "util/base64.hpp"

namespace kv::ui::window::test {
namespace {

namespace fs = std::filesystem;

// Checks which path becomes the window's open request, from the command line or from the queue in
// supervisor, and that the request turns into an Import command once an engine is connected. The
// constructor puts a real project file, a folder and a link to the file into a scratch directory.
// A test fills the arguments or the queue before it starts the window, connected or offline, and
// then reads what the fake engine received through command_of.
class OpenRequest : public RootHarness {
  protected:
    OpenRequest() {
        kv::test::write_file(file, "project bytes");
        fs::create_directories(folder);
        fs::create_symlink(file, link);
    }
    // Stands before the paths because members are initialised in declaration order and the three
    // below are built from it.
    kv::test::ScratchDir dir;
    fs::path file = dir / "Live.show.kvproject";
    fs::path folder = dir / "Shows";
    fs::path link = dir / "link.kvproject";
};

TEST_F(OpenRequest, WhichPathBecomesTheRequest) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        OpenedFiles pending;
        std::optional<std::string> expected;
    };
    const std::string f = file.string();
    // Index 0 is the program name and index 1 is the one looked at: with "--x" there, the real
    // file behind it is ignored. In the last row "/a/2" comes back although the argument is a
    // valid file and no such pending file was created.
    const std::vector<Case> cases = {
        {"a regular file", {"karvelt", f}, {}, f},
        {"a folder", {"karvelt", folder.string()}, {}, std::nullopt},
        {"a missing file", {"karvelt", (dir / "gone").string()}, {}, std::nullopt},
        {"a link to a file", {"karvelt", link.string()}, {}, std::nullopt},
        {"no argument", {"karvelt"}, {}, std::nullopt},
        {"only the second argument counts", {"karvelt", "--x", f}, {}, std::nullopt},
        {"the last pending file, unchecked", {"karvelt", f}, {"/a/1.kvproject", "/a/2"}, "/a/2"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(choose_open_request(c.args, c.pending), c.expected) << c.what;
}

TEST_F(OpenRequest, AnArgumentFileIsImportedOnceTheEngineIsConnected) {
    setup.options.args = {"karvelt", file.string()};
    start_connected();
    const auto import = command_of<proto::cmd::Import>();
    ASSERT_TRUE(import);
    EXPECT_EQ(import->name, "Live.show");
    EXPECT_EQ(import->data, base64::encode(std::string_view("project bytes")));
    EXPECT_FALSE(s().open_request.peek());
    EXPECT_FALSE(command_of<proto::cmd::Import>(300ms)) << "once";
}

TEST_F(OpenRequest, AQueuedFileWinsAndLaterOnesAreImportedAsTheyCome) {
    const std::vector<std::string> early = {"file://" + file.string()};
    supervisor::queue_opened_files(early);
    // A folder gives no request by itself, so the import seen next can come only from the queue.
    setup.options.args = {"karvelt", folder.string()};
    start_connected();
    auto import = command_of<proto::cmd::Import>();
    ASSERT_TRUE(import);
    EXPECT_EQ(import->name, "Live.show");
    EXPECT_TRUE(supervisor::window_mounted());

    kv::test::write_file(dir / "Late.kvproject", "late");
    const std::vector<std::string> late = {(dir / "Gone.kvproject").string(),
                                           (dir / "Late.kvproject").string()};
    supervisor::queue_opened_files(late);  // as the system would, from another thread's view
    import = command_of<proto::cmd::Import>();
    ASSERT_TRUE(import);
    EXPECT_EQ(import->name, "Late") << "the last file of the event";
}

TEST_F(OpenRequest, AFileThatCannotBeReadIsReportedAndNothingIsSent) {
    // Queued paths are taken unchecked, so a missing file shows up only when it is read, as a
    // notice in place of an import.
    const std::vector<std::string> early = {(dir / "missing.kvproject").string()};
    supervisor::queue_opened_files(early);
    start_connected();
    ASSERT_TRUE(pump_until([&] { return s().dialog.dialog.peek().has_value(); }));
    const auto* notice = std::get_if<state::dialog::Notice>(&*s().dialog.dialog.peek());
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->title, "Open failed");
    EXPECT_EQ(notice->body_html, "<p>Could not read " + (dir / "missing.kvproject").string() +
                                     ": No such file or directory</p>");
    EXPECT_FALSE(command_of<proto::cmd::Import>(300ms));
}

TEST_F(OpenRequest, ARequestWaitsForTheEngineAndIsImportedOnce) {
    setup.options.args = {"karvelt", file.string()};
    start_offline();
    app->update();
    EXPECT_EQ(s().open_request.peek(), file.string()) << "kept while nothing is connected";
    // The engine comes up on the port the link keeps probing.
    const std::uint16_t port = nothing->port();
    nothing.reset();
    engine = std::make_unique<FakeEngine>(port);
    ASSERT_TRUE(pump_until([&] {
        if (!client) {
            app->advance(500ms);
            client = engine->next(10ms);
            if (client) client->send(greeting());
        }
        return std::holds_alternative<link::status::Connected>(s().link.status.peek());
    }));
    EXPECT_TRUE(command_of<proto::cmd::Import>());
    EXPECT_FALSE(s().open_request.peek());

    client->close();  // a reconnection imports nothing again
    client = nullptr;
    ASSERT_TRUE(pump_until([&] {
        if (!client) {
            app->advance(500ms);
            client = engine->next(10ms);
            if (client) client->send(greeting());
        }
        // The client is tested too, since the status may still read Connected from the closed
        // connection and would end the wait too early.
        return client && std::holds_alternative<link::status::Connected>(s().link.status.peek());
    }));
    EXPECT_FALSE(command_of<proto::cmd::Import>(300ms));
}

TEST(ImportName, TheStemOfTheFileName) {
    // Only the last extension goes, so "Live.show" keeps its dot. A name that is just a leading
    // dot and a word has no extension to lose, and a path ending in a slash has no file name,
    // hence the empty result.
    EXPECT_EQ(import_name("/x/Live.show.kvproject"), "Live.show");
    EXPECT_EQ(import_name("/x/.kvproject"), ".kvproject");
    EXPECT_EQ(import_name("/x/Show"), "Show");
    EXPECT_EQ(import_name("/x/"), "");
}

}  // namespace
}  // namespace kv::ui::window::test
