/*
 * Checks the parts of window mode that show up as plain values: starting attributes, menu bar,
 * items and arguments turned into paths, and the hand-over of opened files. The menu and path
 * cases compare results with literal tables. The hand-over case races a second thread against
 * mount_window on process-wide state that nothing here resets, so it needs a process in which no
 * window has been mounted.
 */
#include "supervisor/window_mode.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kv::supervisor {
namespace {

namespace fs = std::filesystem;

TEST(WindowMode, AttributesAreTheWindowsStartingShape) {
    const WindowAttributes a;
    EXPECT_EQ(a.title, "Karvelt");
    EXPECT_EQ(a.width, 1280);
    EXPECT_EQ(a.height, 800);
    EXPECT_EQ(a.min_width, 1024);
    EXPECT_EQ(a.min_height, 615);
    EXPECT_EQ(a.floor_width, 960);
    EXPECT_EQ(a.floor_height, 600);
    EXPECT_FALSE(a.visible);
}

TEST(WindowMode, MenuBarHoldsEveryItemInOrder) {
    struct Row {
        const char* submenu;
        const char* id;  // "-" for a separator
        const char* text;
        const char* accelerator;
        bool enabled;
    };
    // Texts are compared byte for byte: "Export SPL log" ends in the single ellipsis character,
    // the other items in three dots. The version row has no id and is disabled.
    const Row expected[] = {
        {"File", "file_new", "New Project", "<Control>n", true},
        {"File", "file_open", "Open...", "<Control>o", true},
        {"File", "-", "", "", true},
        {"File", "file_save", "Save", "<Control>s", true},
        {"File", "file_save_as", "Save As...", "<Control><Shift>s", true},
        {"File", "-", "", "", true},
        {"File", "file_import", "Import...", "", true},
        {"File", "file_export", "Export...", "", true},
        {"File", "file_export_spl", "Export SPL log\u2026", "", true},
        {"File", "-", "", "", true},
        {"File", "app_quit", "Exit", "<Control>q", true},
        {"Engine", "engine_start", "Start Engine", "", true},
        {"Engine", "engine_restart", "Restart Engine...", "", true},
        {"Engine", "engine_stop", "Stop Engine...", "", true},
        {"Help", "help_open_logs", "Open Logs Folder", "", true},
        {"Help", "help_check_updates", "Check for Updates...", "", true},
        {"Help", "-", "", "", true},
        {"Help", "", "Version 2026.11.24-2127", "", false},
    };
    // Holds std::string copies, so comparing with the const char* fields of Row compares contents,
    // not pointers.
    struct Got {
        std::string submenu, id, text, accelerator;
        bool enabled;
    };
    std::vector<Got> got;
    const auto menu = window_menu("2026.11.24-2127");
    for (const Submenu& s : menu) {
        for (const MenuEntry& e : s.entries) {
            // Only the id is replaced for a separator; its text, accelerator and enabled flag
            // still come from the entry and must match the table.
            const bool sep = e.kind == MenuEntry::Kind::Separator;
            got.push_back({std::string(s.title), sep ? "-" : std::string(e.id), e.text,
                           std::string(e.accelerator), e.enabled});
        }
    }
    ASSERT_EQ(menu.size(), 3u);
    EXPECT_EQ(menu[0].title, "File");
    EXPECT_EQ(menu[1].title, "Engine");
    EXPECT_EQ(menu[2].title, "Help");
    // A differing count ends the test here, before the loop could index past the shorter list.
    ASSERT_EQ(got.size(), std::size(expected));
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].submenu, expected[i].submenu);
        EXPECT_EQ(got[i].id, expected[i].id);
        EXPECT_EQ(got[i].text, expected[i].text);
        EXPECT_EQ(got[i].accelerator, expected[i].accelerator);
        EXPECT_EQ(got[i].enabled, expected[i].enabled);
    }
}

TEST(WindowMode, ItemsNamingLocalFilesBecomePaths) {
    const fs::path cwd = fs::current_path();
    struct Case {
        const char* item;
        fs::path expected;  // empty: skipped
    };
    // Escapes decode to raw bytes, so %C3%A9 becomes the two bytes c3 a9. A file URL counts as
    // local with no host or with localhost. A cut-off escape such as %2, or %00, which would put a
    // NUL inside the path, gives an empty path.
    const Case cases[] = {
        {"/home/a/Show.kvproject", "/home/a/Show.kvproject"},
        {"Show.kvproject", cwd / "Show.kvproject"},
        {"./x/../Show.kvproject", cwd / "Show.kvproject"},
        {"file:///home/a/My%20Show.kvproject", "/home/a/My Show.kvproject"},
        {"FILE:///home/a/x.kvproject", "/home/a/x.kvproject"},
        {"file://localhost/home/a/x.kvproject", "/home/a/x.kvproject"},
        {"file:///home/a/caf%C3%A9.kvproject", "/home/a/caf\xc3\xa9.kvproject"},
        {"file:///home/a/x.kvproject#frag", "/home/a/x.kvproject"},
        {"file://server/share/x.kvproject", ""},
        {"file:///home/a/bad%2", ""},
        {"file:///home/a/nul%00x", ""},
        {"https://example.com/x.kvproject", ""},
        {"sftp://host/x.kvproject", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(local_path_of(c.item), c.expected) << c.item;
}

TEST(WindowMode, FileArgumentsLeaveTheFlagsOut) {
    // The program name carries no dashes yet is missing from the result, so it is dropped by
    // position and not as a flag.
    const std::vector<std::string> argv = {"karvelt", "--child", "a.kvproject", "--x=1", "b"};
    EXPECT_EQ(file_arguments(argv), (std::vector<std::string>{"a.kvproject", "b"}));
}

// One process-wide list: this is the only test that fills it and mounts the window. A thread
// queues while the window mounts: every file lands once, in the list taken or at the handler.
TEST(WindowMode, OpenedFilesWaitForTheWindowAndThenGoToItsHandlerNoneLost) {
    EXPECT_FALSE(window_mounted());
    // The https item is not a local file, so this batch adds two paths, not three.
    const std::vector<std::string> first = {"/a/one.kvproject", "https://x/y", "/a/two.kvproject"};
    queue_opened_files(first);
    const std::vector<std::string> second = {"file:///a/three.kvproject"};
    queue_opened_files(second);

    constexpr int kLate = 20000;
    std::mutex mu;
    std::vector<fs::path> handed;
    std::atomic<bool> go{false};
    std::thread queuer([&] {
        while (!go.load()) {
        }
        for (int i = 0; i < kLate; ++i) {
            const std::vector<std::string> one = {"/late/" + std::to_string(i)};
            queue_opened_files(one);
        }
    });
    go.store(true);
    // Gives the queuer a head start so that mounting is likely to fall in the middle of its run.
    // The checks hold wherever it falls.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::vector<fs::path> taken = mount_window([&](std::vector<fs::path> paths) {
        std::lock_guard lock(mu);
        handed.insert(handed.end(), paths.begin(), paths.end());
    });
    // The totals below need all kLate calls to have been made.
    queuer.join();
    EXPECT_TRUE(window_mounted());
    ASSERT_GE(taken.size(), 3u);
    // These were queued before the thread started, so they lead the list in their original order.
    EXPECT_EQ(
        std::vector<fs::path>(taken.begin(), taken.begin() + 3),
        (std::vector<fs::path>{"/a/one.kvproject", "/a/two.kvproject", "/a/three.kvproject"}));
    // The set drops duplicates, so its size shows that nothing was lost, and the plain sum further
    // down shows that nothing came twice. One file lost and another doubled would still sum to
    // 20000, but leave 19999 in the set.
    std::set<fs::path> late(taken.begin() + 3, taken.end());
    late.insert(handed.begin(), handed.end());
    EXPECT_EQ(late.size(), static_cast<std::size_t>(kLate)) << "no file lost between the two";
    EXPECT_EQ(taken.size() - 3 + handed.size(), static_cast<std::size_t>(kLate));
}

}  // namespace
}  // namespace kv::supervisor
