// Start at login from the Engine card, over the real autostart entry in the test's own
// configuration folder: the state read when the window opens and every 2 s after, what the
// choices write, and a write that fails.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "log/testing/log_capture.hpp"
#include "supervisor/autostart.hpp"
#include "supervisor/desktop_entry.hpp"
#include "ui/window/tests/card_harness.hpp"
#include "util/testing/scratch.hpp"

namespace kv::ui::window::test {
namespace {

namespace fs = std::filesystem;

class StartAtLogin : public CardHarness {
  protected:
    void SetUp() override {
        CardHarness::SetUp();
        start_cards();
        ASSERT_TRUE(pump_until([&] { return s().start_at_login.peek() != 3; }));
    }
    fs::path entry() { return home.path() / "autostart" / "karvelt-engine.desktop"; }
    std::string ours() { return *supervisor::start_at_login_command(); }
    // Waits for the state the entry shows, moving the clock on by the refresh's 2 s at a time.
    bool shows(std::uint8_t state) {
        return pump_until([&] {
            if (s().start_at_login.peek() == state) return true;
            app->advance(std::chrono::seconds(2));
            return false;
        });
    }
};

TEST_F(StartAtLogin, TheCardFollowsTheEntryAndWritesIt) {
    // No entry: off, read at once when the window opens.
    EXPECT_EQ(s().start_at_login.peek(), 0);
    EXPECT_EQ(options("Engine", "Start at Login"), (Options{{"off", "Off"}, {"on", "On"}}));
    EXPECT_EQ(shown("Engine", "Start at Login"), "Off");

    pick("Engine", "Start at Login", "on");
    ASSERT_TRUE(shows(1));
    EXPECT_EQ(shown("Engine", "Start at Login"), "On");
    const std::string text = kv::test::read_file(entry());
    // The program's path in quotes, as the entry's format wants it.
    EXPECT_EQ(supervisor::desktop_entry_value(text, "Exec"), ours());
    EXPECT_TRUE(ours().starts_with('"')) << ours();
    EXPECT_TRUE(ours().ends_with("\" --engine --supervise")) << ours();

    // Switched off in the desktop's settings: shown within the refresh, with the way there.
    kv::test::put(entry(), text + "Hidden=true\n");
    ASSERT_TRUE(shows(2));
    EXPECT_EQ(
        options("Engine", "Start at Login"),
        (Options{{"off", "Off"}, {"on", "On"}, {"approve", "Turned off in Startup apps: open…"}}));
    EXPECT_EQ(shown("Engine", "Start at Login"), "Turned off in Startup apps: open…");

    // On again writes the entry without the desktop's switch.
    pick("Engine", "Start at Login", "on");
    ASSERT_TRUE(shows(1));
    EXPECT_FALSE(supervisor::desktop_entry_value(kv::test::read_file(entry()), "Hidden"));

    // Another copy of the program in the entry reads as off.
    kv::test::put(entry(),
                  "[Desktop Entry]\nType=Application\nExec=\"/usr/bin/karvelt\" "
                  "--engine --supervise\n");
    ASSERT_TRUE(shows(0));

    pick("Engine", "Start at Login", "on");
    ASSERT_TRUE(shows(1));
    pick("Engine", "Start at Login", "off");
    ASSERT_TRUE(shows(0));
    EXPECT_FALSE(fs::exists(entry()));
    pick("Engine", "Start at Login", "off");
    pump_until([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(s().start_at_login.peek(), 0);
    EXPECT_FALSE(s().dialog.dialog.peek()) << "turning off what is off is no failure";
}

TEST_F(StartAtLogin, AWriteThatFailsIsShownAndTheStateReadAgain) {
    // A folder where the entry should be: nothing can be written there.
    fs::create_directories(entry() / "in the way");
    kv::test::LogCapture log("Karvelt::supervisor::autostart");
    pick("Engine", "Start at Login", "on");
    ASSERT_TRUE(pump_until([&] { return s().dialog.dialog.peek().has_value(); }));
    const auto* notice = std::get_if<state::dialog::Notice>(&*s().dialog.dialog.peek());
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->title, "Start at Login didn't change");
    EXPECT_EQ(notice->body_html, "<p>Is a directory</p>");
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"warning login item: Is a directory"}));
    EXPECT_EQ(s().start_at_login.peek(), 0);
    EXPECT_EQ(shown("Engine", "Start at Login"), "Off");
}

}  // namespace
}  // namespace kv::ui::window::test
