// The tray icon as the desktop's tray host reads and clicks it, on a private display with a
// session bus of its own, each case in a network namespace of its own.
#include "supervisor/tray/tests/harness_fixtures.hpp"

namespace kv::supervisor {
namespace {

TEST_F(OnDisplay, TheItemShowsItsMenuFollowsTheEngineAndActsOnClicks) {
    test::ScratchDir dir;
    const fs::path window_args = dir / "window-args";
    test::ScopedEnv engine("KARVELT_FAKE_ENGINE", "say=run\\s1\\n engine");
    test::ScopedEnv window("KARVELT_FAKE_WINDOW", "args=" + window_args.string() + " hang");
    start_tray();

    std::map<std::string, std::string> props;
    ASSERT_TRUE(eventually([&] { return (props = item_properties()).count("Menu") == 1; }));
    EXPECT_EQ(props.count("Title") ? props.at("Title") : "", "Karvelt Engine");
    EXPECT_EQ(props.count("IconName") ? props.at("IconName") : "", "karvelt-engine");
    ASSERT_TRUE(props.count("IconThemePath"));
    EXPECT_TRUE(fs::exists(fs::path(props.at("IconThemePath")) / "karvelt-engine.png"));
    ASSERT_TRUE(props.count("Menu"));
    const std::string menu_path = props.at("Menu");

    // The status line follows the engine within about a second of the supervisor taking its run
    // (the engine's own start is the machine's, and can take longer on a busy one).
    ASSERT_TRUE(eventually([&] { return logged("the engine's run measuring=true"); }))
        << log_text();
    std::vector<MenuRow> rows;
    ASSERT_TRUE(eventually([&] {
        rows = menu(menu_path);
        return rows.size() == 7 && rows[0].label.ends_with(" \u00b7 measuring") && rows[4].enabled;
    })) << (rows.empty() ? "no menu" : rows[0].label);
    EXPECT_EQ(rows[0].label.rfind("Engine: running since ", 0), 0u) << rows[0].label;
    EXPECT_FALSE(rows[0].enabled);
    EXPECT_EQ(rows[1].label, "iPad page: no network");
    EXPECT_FALSE(rows[1].enabled);
    EXPECT_TRUE(rows[2].separator);
    EXPECT_EQ(rows[3].label, "Open Karvelt");
    EXPECT_EQ(rows[4].label, "Stop Measurement");
    EXPECT_EQ(rows[5].label, "Restart Engine");
    EXPECT_EQ(rows[6].label, "Quit Karvelt Engine");

    // Stop Measurement sends Stop; the engine's "run 0" reaches the menu.
    click(menu_path, rows[4].id);
    ASSERT_TRUE(eventually([&] { return logged("the engine's run measuring=false"); }))
        << log_text();
    ASSERT_TRUE(eventually([&] {
        rows = menu(menu_path);
        return rows.size() == 7 && !rows[0].label.ends_with("measuring") && !rows[4].enabled;
    }));
    EXPECT_EQ(records.commands(), (std::vector<std::string>{"Stop"}));

    // Open starts the program without arguments.
    click(menu_path, rows[3].id);
    ASSERT_TRUE(eventually([&] { return records.starts("window").size() == 1; }));
    EXPECT_TRUE(eventually([&] { return fs::exists(window_args); }));
    EXPECT_EQ(test::get(window_args), "");
    const pid_t window_pid = records.starts("window")[0];

    // The end of the session: the item leaves the bus and everything ends with 0.
    harness->signal(SIGTERM);
    EXPECT_EQ(harness->ended(), ExitStatus::code(0));
    EXPECT_TRUE(eventually([&] { return !on_bus(dest); }));
    EXPECT_TRUE(logged("tray: taking the icon away"));
    EXPECT_TRUE(logged("tray: icon taken away, exiting"));
    ::kill(window_pid, SIGKILL);
}

TEST_F(OnDisplay, RestartAndQuitAreConfirmedAndCarriedOut) {
    test::ScopedEnv engine("KARVELT_FAKE_ENGINE", "engine");
    test::ScopedEnv web("KARVELT_FAKE_WEB", "web");
    start_tray();
    std::string menu_path;
    ASSERT_TRUE(eventually([&] { return !(menu_path = item_properties()["Menu"]).empty(); }));
    std::vector<MenuRow> rows;
    ASSERT_TRUE(eventually([&] { return (rows = menu(menu_path)).size() == 7; }));
    ASSERT_TRUE(eventually([] { return test::listening(27430); }));
    ASSERT_TRUE(eventually([&] { return records.starts("web").size() == 1; }));
    const pid_t first_engine = records.starts("engine").back();
    const pid_t first_web = records.starts("web").back();

    // Restart: the engine is asked to stop and started again at once, the web remote with it.
    click(menu_path, rows[5].id);
    ASSERT_TRUE(confirm("Restart the engine?"));
    ASSERT_TRUE(eventually([&] { return records.starts("engine").size() == 2; }));
    EXPECT_EQ(records.commands(), (std::vector<std::string>{"Shutdown"}));
    EXPECT_FALSE(test::alive(first_engine));
    EXPECT_TRUE(eventually([&] { return !test::alive(first_web); }));
    EXPECT_TRUE(eventually([&] {
        return records.starts("web").size() == 2 && test::alive(records.starts("web").back());
    }));
    EXPECT_TRUE(logged("tray: Restart Engine")) << log_text();
    EXPECT_TRUE(logged("engine restarted on request")) << log_text();

    // Quit: the engine stops, the supervisor and its web remote end, all with 0.
    ASSERT_TRUE(eventually([] { return test::listening(27430); }));
    const pid_t second_engine = records.starts("engine").back();
    const pid_t second_web = records.starts("web").back();
    click(menu_path, rows[6].id);
    ASSERT_TRUE(confirm("Quit Karvelt Engine?"));
    EXPECT_EQ(harness->ended(), ExitStatus::code(0));
    EXPECT_TRUE(
        eventually([&] { return !test::alive(second_engine) && !test::alive(second_web); }));
    EXPECT_TRUE(logged("tray: Quit")) << log_text();
    EXPECT_TRUE(logged("engine stopped, supervisor exits")) << log_text();
    EXPECT_EQ(records.starts("engine").size(), 2u);
}

TEST_F(OnDisplay, AKilledSupervisorLeavesNoWebRemoteEvenWithAWindowOpen) {
    test::ScopedEnv window("KARVELT_FAKE_WINDOW", "hang");
    start_tray();
    ASSERT_TRUE(eventually([&] { return !records.starts("web").empty(); }));
    const pid_t web = records.starts("web").back();
    std::string menu_path;
    ASSERT_TRUE(eventually([&] { return !(menu_path = item_properties()["Menu"]).empty(); }));
    std::vector<MenuRow> rows;
    ASSERT_TRUE(eventually([&] { return (rows = menu(menu_path)).size() == 7; }));
    click(menu_path, rows[3].id);
    ASSERT_TRUE(eventually([&] { return records.starts("window").size() == 1; }));
    const pid_t window_pid = records.starts("window")[0];

    harness->signal(SIGKILL);
    (void)harness->ended();
    EXPECT_TRUE(eventually([&] { return !test::alive(web); }));
    EXPECT_TRUE(test::alive(window_pid)) << "the window lives on by itself";
    ::kill(window_pid, SIGKILL);
}

}  // namespace
}  // namespace kv::supervisor
