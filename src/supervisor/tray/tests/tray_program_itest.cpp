// The real program under its supervisor, on a private display with a session bus of its own and
// in a network namespace of its own: the engine and the web remote are `karvelt` itself.
#include <dirent.h>

#include "supervisor/tray/tests/harness_fixtures.hpp"

namespace kv::supervisor {
namespace {

// The live children of `parent` whose command line holds `flag` ("--engine", "--web").
std::vector<pid_t> children_with(pid_t parent, const std::string& flag) {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    while (const dirent* e = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0 || !test::alive(pid)) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid != parent) continue;
        std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
        std::string arg;
        while (std::getline(cmd, arg, '\0')) {
            if (arg == flag) {
                out.push_back(pid);
                break;
            }
        }
    }
    ::closedir(proc);
    return out;
}

std::size_t count_logged(const std::vector<std::string>& lines, const std::string& part) {
    std::size_t n = 0;
    for (const auto& l : lines)
        n += l.find(part) != std::string::npos;
    return n;
}

TEST_F(OnDisplay, TheProgramRestartsItsEngineThreeTimesRunningAndQuitsInOrder) {
    test::ScopedEnv audio("KARVELT_AUDIO", "fake");
    start_tray(std::string(KV_KARVELT_EXE), std::vector<std::string>{"--engine", "--supervise"});
    std::string menu_path;
    ASSERT_TRUE(eventually([&] { return !(menu_path = item_properties()["Menu"]).empty(); }));
    std::vector<MenuRow> rows;
    ASSERT_TRUE(eventually([&] { return (rows = menu(menu_path)).size() == 7; }));

    std::vector<pid_t> engine, web;
    ASSERT_TRUE(eventually(
        [&] {
            engine = children_with(harness->pid(), "--engine");
            web = children_with(harness->pid(), "--web");
            return engine.size() == 1 && web.size() == 1 && test::listening(27430) &&
                   test::listening(27431);
        },
        20s))
        << log_text();

    for (int round = 1; round <= 3; ++round) {
        const pid_t old_engine = engine.front();
        const pid_t old_web = web.front();
        click(menu_path, rows[5].id);
        ASSERT_TRUE(confirm("Restart the engine?")) << "round " << round;
        // The new engine takes the port at once: the old one's connections in TIME_WAIT do not
        // keep it out.
        ASSERT_TRUE(eventually(
            [&] {
                engine = children_with(harness->pid(), "--engine");
                web = children_with(harness->pid(), "--web");
                return engine.size() == 1 && engine.front() != old_engine && web.size() == 1 &&
                       web.front() != old_web && test::listening(27430) && test::listening(27431);
            },
            10s))
            << "round " << round << "\n"
            << log_text();
        EXPECT_FALSE(test::alive(old_engine));
        EXPECT_FALSE(test::alive(old_web));
    }
    const auto lines = log_lines();
    EXPECT_EQ(count_logged(lines, "engine restarted on request"), 3u) << log_text();
    EXPECT_EQ(count_logged(lines, "engine exited"), 0u) << log_text();
    EXPECT_EQ(count_logged(lines, "failed to start"), 0u) << log_text();
    EXPECT_EQ(count_logged(lines, "the page's port is taken"), 0u) << log_text();

    click(menu_path, rows[6].id);
    ASSERT_TRUE(confirm("Quit Karvelt Engine?"));
    EXPECT_EQ(harness->ended(), ExitStatus::code(0));
    EXPECT_TRUE(eventually([&] { return !test::alive(engine.front()); }));
    EXPECT_TRUE(eventually([&] { return !test::alive(web.front()); }));
    // Nothing of it is left on either port.
    EXPECT_TRUE(eventually([] { return !test::listening(27430) && !test::listening(27431); }));
    EXPECT_TRUE(logged("engine stopped, supervisor exits")) << log_text();
}

// The menu's page line lists where tablets open the remote: this machine's addresses whose
// peers the remote admits (a private one, an overlay VPN's), not a public one; and none at all
// when there is no page to serve.
class PageLine : public OnDisplay {
  protected:
    // The real program's page line once it is `expected`; what it read otherwise.
    ::testing::AssertionResult page_line_becomes(const std::optional<std::string>& page_dir,
                                                 const std::string& expected) {
        auto ip = spawn_child({.program = "sh",
                               .search_path = true,
                               .args = {"-c",
                                        "ip addr add 10.20.30.40/32 dev lo && "
                                        "ip addr add 100.64.7.8/32 dev lo && "
                                        "ip addr add 203.0.113.9/32 dev lo"}});
        if (!ip) return ::testing::AssertionFailure() << "no ip";
        const auto added = ip->process->wait();
        if (!added || !added->is_code(0)) return ::testing::AssertionFailure() << "ip failed";
        test::ScopedEnv audio("KARVELT_AUDIO", "fake");
        test::ScopedEnv web_dir("KV_WEB_DIR", page_dir);
        start_tray(std::string(KV_KARVELT_EXE),
                   std::vector<std::string>{"--engine", "--supervise"});
        // Each look runs gdbus: beside a busy machine the program's start and the looks take
        // longer than the usual wait.
        std::string menu_path;
        if (!eventually([&] { return !(menu_path = item_properties()["Menu"]).empty(); }, 30s))
            return ::testing::AssertionFailure() << "no menu";
        std::vector<MenuRow> rows;
        if (eventually(
                [&] {
                    rows = menu(menu_path);
                    return rows.size() == 7 && rows[1].label == expected;
                },
                30s))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << (rows.size() > 1 ? rows[1].label : "no menu");
    }
};

TEST_F(PageLine, ListsThisMachinesAddressesWhenThereIsAPage) {
    test::ScratchDir page;
    test::put(page / "index.html", "<!doctype html>");
    EXPECT_TRUE(page_line_becomes(page.path().string(),
                                  "iPad page: http://10.20.30.40:27431 \u00b7 "
                                  "http://100.64.7.8:27431"));
}

// As the default build, which installs no page.
TEST_F(PageLine, OffersNoAddressWithoutAPage) {
    EXPECT_TRUE(page_line_becomes(std::nullopt, "iPad page: none installed"));
}

}  // namespace
}  // namespace kv::supervisor
