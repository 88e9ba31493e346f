// Help › Check for Updates in the real window, end to end: the window's root in a shell with the
// program's menu bar, the real engine on the fake sound world, and the program's update client
// against a local HTTPS release server (an authority of the test's own; the tests' release key is
// linked in), found through KARVELT_SERVER_URL. Real clicks on the menu bar and the dialogs. The
// accepted release's installer, signed with the tests' key, leaves a marker, and the install ends
// the window's process with status 0: so the window runs in a child process, which tells the test
// what it saw through a pipe. A test here: only the shell may include the window and the shell
// together.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop-shell/testing/flows_window.hpp"
#include "desktop-shell/testing/live_window.hpp"
#include "ui/window/update_flow.hpp"
#include "update/install.hpp"
#include "update/product.hpp"
#include "update/testing/release_server.hpp"
#include "update/testing/release_signing.hpp"
#include "util/testing/scratch.hpp"

namespace kv::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kLatest = "/api/update/latest?platform=karvelt-linux";

class UpdateWindow : public ::testing::Test {
  protected:
    UpdateWindow() {
        // The installer records where it was started from and its arguments.
        const std::string script = "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$*\" > " + marker.string() +
                                   ".tmp\nmv " + marker.string() + ".tmp " + marker.string() + "\n";
        newer = release(update::this_product().version_epoch + 60, script);
        // The download stalls a while, so the progress dialog is up long enough to be seen.
        server.route(
            update::download_url(update::this_product(), newer).substr(server.url().size()),
            {.body = script, .stall_after = 20, .stall_seconds = 4});
        server.route(kLatest, {.body = update::test::manifest_json(
                                   release(update::this_product().version_epoch, "same"))});
    }

    static update::UpdateInfo release(std::uint64_t epoch, std::string bytes) {
        return update::test::signed_manifest({.version_epoch = epoch,
                                              .version_display = "2027.01.15-0930",
                                              .filename = "karvelt-2027.01.15.run",
                                              .bytes = std::move(bytes)});
    }

    // In the child: the window, driven as a user does. Each check is fatal, so a failure comes
    // back here before the install could end the process with 0.
    void run_window(int report) {
        const auto say = [report](const std::string& line) {
            const std::string text = line + "\n";
            ASSERT_EQ(::write(report, text.data(), text.size()), ssize_t(text.size()));
        };
        test::FlowsWindowRig rig;
        update::HttpOptions http;
        http.ca_file = server.ca_file();
        rig.update = ui::window::update_client(http);
        std::string problem = rig.set_up();
        ASSERT_TRUE(problem.empty()) << problem;
        problem = rig.start_engine(KV_KARVELT);
        ASSERT_TRUE(problem.empty()) << problem;
        say("engine " + std::to_string(rig.engine_pid));
        ASSERT_TRUE(
            rig.page_until("return !document.querySelector('[data-pane=right].offline');", 30s))
            << "the window never connected";

        // The shown dialog: its title, its body's text and its buttons.
        const auto shown = [&] {
            auto r = rig.fixture->eval(
                "const c = document.querySelector('.alert-card'); if (!c) return ''; "
                "return c.querySelector('.alert-title').textContent + ' | ' + "
                "c.querySelector('.alert-content').textContent + ' | ' + "
                "[...c.querySelectorAll('button')].map(b => b.textContent.trim()).join(',');");
            return r && r->is_string() ? r->get<std::string>() : std::string();
        };
        const auto shows = [&](const std::string& title) {
            return rig.fixture->wait([&] { return shown().starts_with(title + " | "); }, 20s);
        };

        ASSERT_TRUE(rig.click_menu("Help", "Check for Updates"));
        ASSERT_TRUE(shows("Up to date")) << shown();
        say(shown());
        ASSERT_TRUE(rig.click_button("OK"));
        ASSERT_TRUE(rig.fixture->wait([&] { return shown().empty(); }, 20s)) << shown();

        server.route(kLatest, {.body = update::test::manifest_json(newer)});
        ASSERT_TRUE(rig.click_menu("Help", "Check for Updates"));
        ASSERT_TRUE(shows("Update available: 2027.01.15-0930")) << shown();
        say(shown());
        ASSERT_TRUE(rig.click_button("Update"));
        ASSERT_TRUE(shows("Updating to 2027.01.15-0930\u2026")) << shown();
        say(shown());

        rig.fixture->wait([] { return false; }, 40s);
        ADD_FAILURE() << "the window did not end; it shows: " << shown();
    }

    kv::test::ScratchDir home;
    // The child's folders (the rig's, the shell's) go under this test's, which removes them.
    kv::test::ScopedEnv tmp{"TMPDIR", home.path().string()};
    kv::test::ScopedEnv cache{"XDG_CACHE_HOME", home.path().string()};
    update::test::ReleaseServer server;
    kv::test::ScopedEnv server_url{"KARVELT_SERVER_URL", server.url()};
    fs::path marker = home / "installer-ran";
    update::UpdateInfo newer;
};

TEST_F(UpdateWindow, CheckForUpdatesThenTheAcceptedReleaseInstallsAndTheWindowEnds) {
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        run_window(report[1]);
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(1);
    }
    ::close(report[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;)
        said.append(buf, std::size_t(n));
    ::close(report[0]);

    std::istringstream lines(said);
    std::string line;
    pid_t engine = 0;
    std::vector<std::string> seen;
    while (std::getline(lines, line)) {
        if (line.starts_with("engine "))
            engine = std::stoi(line.substr(7));
        else
            seen.push_back(line);
    }
    const std::string version = update::this_product().version_display;
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "Up to date | Karvelt " + version + " is the latest version. | OK",
                        "Update available: 2027.01.15-0930 | The app will restart to apply the "
                        "update. | Later,Update",
                        "Updating to 2027.01.15-0930\u2026 | Downloading and installing the "
                        "update. | ",
                    }));
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the window's own failures are printed above";

    // The engine was shut down before the installer started; the window's exit alone would have
    // left it running.
    ASSERT_GT(engine, 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (test::engine_listening() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    if (test::engine_listening()) {
        ADD_FAILURE() << "the engine still runs";
        ::kill(engine, SIGKILL);
    }

    for (int i = 0; i < 1000 && !fs::exists(marker); ++i)
        std::this_thread::sleep_for(10ms);
    std::ifstream in(marker);
    const std::string ran{std::istreambuf_iterator<char>(in), {}};
    const fs::path updates = home / "velmora" / "karvelt" / "updates";
    EXPECT_TRUE(ran.starts_with(updates.string() + "/karvelt-dl-")) << ran;
    EXPECT_TRUE(ran.ends_with("/karvelt-2027.01.15.run|/S")) << ran;
}

}  // namespace
}  // namespace kv::shell
