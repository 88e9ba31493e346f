#include "supervisor/autostart.hpp"

#include <gtest/gtest.h>

#include "log/testing/log_capture.hpp"
#include "util/testing/scratch.hpp"

namespace kv::supervisor {
namespace {

namespace fs = std::filesystem;

const fs::path kExe = "/opt/Karvelt Apps/karvelt";

using test::put;

std::string entry(const std::string& exec, const std::string& extra = "") {
    return "[Desktop Entry]\nType=Application\nName=Karvelt Engine\nExec=" + exec + "\n" + extra;
}

TEST(StartAtLogin, CommandRunsThisProgramAsTheSupervisor) {
    EXPECT_EQ(*start_at_login_command_for(kExe),
              R"("/opt/Karvelt Apps/karvelt" --engine --supervise)");
    EXPECT_EQ(start_at_login_command_for(Result<fs::path>(Err("gone"))).error(),
              "this program's path is unknown");
}

TEST(StartAtLogin, StateOfTheEntryOnDisk) {
    const std::string ours = *start_at_login_command_for(kExe);
    struct Case {
        const char* name;
        std::optional<std::string> text;  // nothing: no file
        LoginState expected;
    };
    const Case cases[] = {
        {"no entry", std::nullopt, LoginState::Off},
        {"ours", entry(ours), LoginState::On},
        {"ours, hidden", entry(ours, "Hidden=true\n"), LoginState::TurnedOff},
        {"ours, switched off by GNOME", entry(ours, "X-GNOME-Autostart-enabled=false\n"),
         LoginState::TurnedOff},
        {"ours, switched on explicitly",
         entry(ours, "X-GNOME-Autostart-enabled=true\nHidden=false\n"), LoginState::On},
        {"another copy of the program", entry(R"("/usr/bin/karvelt" --engine --supervise)"),
         LoginState::Off},
        // Linux paths have letter case: this is another program.
        {"other letter case", entry(R"("/opt/karvelt apps/karvelt" --engine --supervise)"),
         LoginState::Off},
        {"another mode", entry(R"("/opt/Karvelt Apps/karvelt" --engine)"), LoginState::Off},
        {"no main group", "Exec=" + ours + "\n", LoginState::Off},
        {"another copy, hidden", entry("/usr/bin/karvelt", "Hidden=true\n"), LoginState::Off},
    };
    for (const Case& c : cases) {
        test::ScratchDir dir;
        const fs::path file = dir / "autostart" / "karvelt-engine.desktop";
        if (c.text) put(file, *c.text);
        EXPECT_EQ(start_at_login_state_at(file, kExe), c.expected) << c.name;
    }
    test::ScratchDir dir;
    const fs::path file = dir / "autostart" / "karvelt-engine.desktop";
    put(file, entry(ours));
    EXPECT_EQ(start_at_login_state_at(file, Result<fs::path>(Err("gone"))), LoginState::Off)
        << "without our own path nothing is ours";
    fs::remove(file);
    fs::create_directories(file);
    EXPECT_EQ(start_at_login_state_at(file, kExe), LoginState::Off) << "a folder in its place";
}

TEST(StartAtLogin, TurningOnAndOff) {
    struct Case {
        const char* name;
        std::optional<std::string> before;
        bool on;
        LoginState after;
    };
    const std::string ours = *start_at_login_command_for(kExe);
    const Case cases[] = {
        {"on from nothing (folder created)", std::nullopt, true, LoginState::On},
        {"on replaces another copy's entry", entry("/usr/bin/karvelt --engine --supervise"), true,
         LoginState::On},
        {"on drops the desktop's switch",
         entry(ours, "Hidden=true\nX-GNOME-Autostart-enabled=false\n"), true, LoginState::On},
        {"off removes ours", entry(ours), false, LoginState::Off},
        {"off removes a switched-off one", entry(ours, "Hidden=true\n"), false, LoginState::Off},
        {"off when already missing", std::nullopt, false, LoginState::Off},
    };
    for (const Case& c : cases) {
        test::ScratchDir dir;
        const fs::path file = dir / "autostart" / "karvelt-engine.desktop";
        if (c.before) put(file, *c.before);
        test::LogCapture log("Karvelt::supervisor::autostart");
        const LoginChange change = set_start_at_login_at(file, kExe, c.on);
        EXPECT_EQ(change.state, c.after) << c.name;
        EXPECT_EQ(change.error, std::nullopt) << c.name;
        EXPECT_TRUE(log.texts().empty()) << c.name;
        EXPECT_EQ(fs::exists(file), c.on) << c.name;
        if (c.on) {
            const std::string text = test::get(file);
            EXPECT_EQ(text.find("Hidden"), std::string::npos) << c.name;
            EXPECT_EQ(text.find("X-GNOME-Autostart-enabled"), std::string::npos) << c.name;
            EXPECT_EQ(text,
                      "[Desktop Entry]\nType=Application\nName=Karvelt Engine\n"
                      "Comment=Keeps the Karvelt engine running, with its tray icon\n"
                      "Exec=\"/opt/Karvelt Apps/karvelt\" --engine --supervise\n"
                      "Icon=karvelt\nTerminal=false\n")
                << c.name;
        }
    }
}

TEST(StartAtLogin, FailuresAreLoggedAndTheStateReadBack) {
    test::ScratchDir dir;
    const fs::path file = dir / "autostart" / "karvelt-engine.desktop";
    {
        test::LogCapture log("Karvelt::supervisor::autostart");
        const LoginChange change = set_start_at_login_at(file, Result<fs::path>(Err("gone")), true);
        EXPECT_EQ(change.error, "this program's path is unknown");
        EXPECT_EQ(change.state, LoginState::Off);
        EXPECT_EQ(log.texts(),
                  (std::vector<std::string>{"warning login item: this program's path is unknown"}));
    }
    {
        // An entry that cannot be removed stays on, and says why.
        put(file, entry(*start_at_login_command_for(kExe)));
        test::SealedFolder sealed(file.parent_path());
        test::LogCapture log("Karvelt::supervisor::autostart");
        const LoginChange change =
            test::without_privileges([&] { return set_start_at_login_at(file, kExe, false); });
        EXPECT_EQ(change.error, file.string() + ": Permission denied");
        EXPECT_EQ(change.state, LoginState::On);
        EXPECT_EQ(log.texts(), (std::vector<std::string>{"warning login item: " + *change.error}));
    }
    fs::remove(file);
    {
        // An entry that cannot be written leaves the state off, and says why.
        test::SealedFolder sealed(file.parent_path());
        test::LogCapture log("Karvelt::supervisor::autostart");
        const LoginChange change =
            test::without_privileges([&] { return set_start_at_login_at(file, kExe, true); });
        ASSERT_TRUE(change.error.has_value());
        EXPECT_NE(change.error->find("Permission denied"), std::string::npos) << *change.error;
        EXPECT_EQ(change.state, LoginState::Off);
        EXPECT_EQ(log.texts().size(), 1u);
    }
    {
        // A file where the folder should be stops even root.
        fs::remove_all(file.parent_path());
        put(file.parent_path(), "not a folder");
        test::LogCapture log("Karvelt::supervisor::autostart");
        const LoginChange change = set_start_at_login_at(file, kExe, true);
        ASSERT_TRUE(change.error.has_value());
        EXPECT_TRUE(change.error->starts_with(file.parent_path().string() + ": ")) << *change.error;
        EXPECT_EQ(change.state, LoginState::Off);
        EXPECT_EQ(log.texts(), (std::vector<std::string>{"warning login item: " + *change.error}));
        EXPECT_EQ(test::get(file.parent_path()), "not a folder");
    }
}

}  // namespace
}  // namespace kv::supervisor
