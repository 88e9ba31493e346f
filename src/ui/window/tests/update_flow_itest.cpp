// The window's update flows with the real update client against a local HTTPS server: the menu's
// check, then an accepted release installed by a window in a child process, which must end with
// status 0 while the proven installer runs.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <fstream>
#include <thread>

#include "dravik/testing/test_app.hpp"
#include "ui/window/update_flow.hpp"
#include "update/testing/release_server.hpp"
#include "update/testing/release_signing.hpp"
#include "util/testing/scratch.hpp"

namespace kv::ui::window::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kLatest = "/api/update/latest?platform=karvelt-linux";

std::optional<state::DialogState> g_dialog;

dravik::Node dialog_root() {
    g_dialog = state::DialogState{
        dravik::use_signal_value(std::optional<state::DialogKind>()),
        dravik::use_signal(
            [] { return std::optional<dravik::OneshotSender<state::DialogAnswer>>(); }),
    };
    return dravik::placeholder();
}

// A window's dialog state on the test app, its blocking work on a real pool.
struct Window {
    Window() : app(dialog_root) { app.update(); }
    void start(dravik::Task<void> task) {
        app.dom.spawn_in(app.dom.root_scope(), std::move(task));
        app.update();
    }
    // Runs the window until `done` holds, for at most 20 s.
    template <class F>
    bool run_until(F done) {
        for (int i = 0; i < 2000; ++i) {
            app.update();
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    const std::optional<state::DialogKind>& shown() const { return g_dialog->dialog.peek(); }

    boost::asio::thread_pool threads{2};
    panels::BlockingPool pool = panels::blocking_pool(threads);
    dravik::test::TestApp app;
};

class UpdateFlowServer : public ::testing::Test {
  protected:
    UpdateFlowServer()
        : cache_("XDG_CACHE_HOME", home_.path().string()),
          server_url_("KARVELT_SERVER_URL", server_.url()) {
        http_.ca_file = server_.ca_file();
    }
    update::UpdateInfo release(std::uint64_t epoch, std::string bytes) {
        return update::test::signed_manifest({.version_epoch = epoch,
                                              .version_display = "2027.01.15-0930",
                                              .filename = "karvelt-2027.01.15.run",
                                              .bytes = std::move(bytes)});
    }

    update::test::ReleaseServer server_;
    kv::test::ScratchDir home_;
    kv::test::ScopedEnv cache_;
    kv::test::ScopedEnv server_url_;
    update::HttpOptions http_;
};

TEST_F(UpdateFlowServer, TheMenusCheckAnswersFromTheServer) {
    Window window;
    const update::UpdateProduct& product = update::this_product();
    server_.route(kLatest,
                  {.body = update::test::manifest_json(release(product.version_epoch, "x"))});
    window.start(check_for_update(true, *g_dialog, window.pool, update_client(http_)));
    ASSERT_TRUE(window.run_until([&] { return window.shown().has_value(); }));
    EXPECT_EQ(state::dialog_title(*window.shown()), "Up to date");
    EXPECT_EQ(state::dialog_body_html(*window.shown()),
              "<p>Karvelt " + product.version_display + " is the latest version.</p>");
    state::answer_dialog(*g_dialog, state::kAnswerPrimary);

    const update::UpdateInfo newer = release(product.version_epoch + 60, "x");
    server_.route(kLatest, {.body = update::test::manifest_json(newer)});
    window.start(check_for_update(true, *g_dialog, window.pool, update_client(http_)));
    ASSERT_TRUE(window.run_until([&] { return window.shown().has_value(); }));
    EXPECT_EQ(*window.shown(), state::DialogKind{state::dialog::UpdateAvailable{newer}});
}

TEST_F(UpdateFlowServer, AnAcceptedReleaseRunsItsInstallerAndEndsTheWindow) {
    const fs::path marker = home_ / "marker";
    const std::string script = "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$*\" > " + marker.string() +
                               ".tmp\nmv " + marker.string() + ".tmp " + marker.string() + "\n";
    const update::UpdateInfo info = release(update::this_product().version_epoch + 60, script);
    server_.route(update::download_url(update::this_product(), info).substr(server_.url().size()),
                  {.body = script});

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The window: no engine answers in this network namespace, so stopping it ends at once.
        Window window;
        window.start(install_update(info, *g_dialog, window.pool, update_client(http_)));
        const bool progress =
            window.shown() &&
            std::holds_alternative<state::dialog::UpdateProgress>(*window.shown());
        window.run_until([&] {
            return window.shown() && std::holds_alternative<state::dialog::Notice>(*window.shown());
        });
        // Only a failure comes back here.
        if (window.shown()) std::cerr << state::dialog_body_html(*window.shown()) << "\n";
        _exit(progress ? 2 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    for (int i = 0; i < 500 && !fs::exists(marker); ++i)
        std::this_thread::sleep_for(10ms);
    std::ifstream in(marker);
    const std::string ran{std::istreambuf_iterator<char>(in), {}};
    const fs::path updates = home_ / "velmora" / "karvelt" / "updates";
    ASSERT_TRUE(ran.starts_with(updates.string() + "/karvelt-dl-")) << ran;
    EXPECT_TRUE(ran.ends_with("/karvelt-2027.01.15.run|/S")) << ran;
}

}  // namespace
}  // namespace kv::ui::window::test
