// The window's update flows with the real update client against a local HTTPS server: the menu's
// check, then an accepted release installed by a window in a child process, which must end with
// status 0 while the proven installer runs; and Help › Check for Updates in the window's root:
// the release offered in the drawn update dialog, "Update" drawing the progress dialog and
// running the proven installer, Escape closing the progress without stopping the install,
// "Later" downloading nothing, and a download that fails its check told in a notice (there the
// engine stop and the process exit are recorded instead).
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "dravik/testing/test_app.hpp"
#include "ui/window/layout.hpp"
#include "ui/window/tests/flows_harness.hpp"
#include "ui/window/update_flow.hpp"
#include "update/install.hpp"
#include "update/testing/release_server.hpp"
#include "update/testing/release_signing.hpp"
#include "util/testing/scratch.hpp"

namespace kv::ui::window::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace d = state::dialog;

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

// The dialog as drawn: title, body markup, the buttons' labels in order, the primary button's
// wrapper class, and the button row's children.
struct Drawn {
    std::string title;
    std::string body;
    std::vector<std::string> buttons;
    std::string primary_class;
    std::size_t row_children = 0;
    bool operator==(const Drawn&) const = default;
};

// GoogleTest finds it by this name to show a failed comparison.
void PrintTo(const Drawn& d, std::ostream* os) {
    *os << d.title << " | " << d.body << " | " << ::testing::PrintToString(d.buttons) << " | "
        << d.primary_class << " | " << d.row_children;
}

class UpdateMenu : public FlowHarness {
  protected:
    UpdateMenu() {
        update::HttpOptions http;
        http.ca_file = server.ca_file();
        UpdateClient client = update_client(http);
        // The root's own quiet check when the window opens is not this test's: it fails at once.
        client.check = [real = client.check, first = std::make_shared<bool>(true)] {
            if (!std::exchange(*first, false)) return real();
            return update::UpdateAnswer{update::CheckFailed{"not this test's check"}};
        };
        // The stop runs on a pool worker, the exit on the interface thread.
        client.before_start = [this] { record("engine stopped, log flushed"); };
        client.exit = [this] { record("exit"); };
        setup.options.update = client;
        setup.child = [] { return render_layout(*dravik::use_context<state::WindowState>()); };
    }

    // Offers a newer release whose installer leaves a marker with its arguments; the download
    // serves `served` (the installer itself when none).
    update::UpdateInfo offer(std::optional<std::string> served = std::nullopt,
                             update::test::Route download = {}) {
        const std::string script = "#!/bin/sh\nprintf '%s' \"$*\" > " + marker.string() +
                                   ".tmp\nmv " + marker.string() + ".tmp " + marker.string() + "\n";
        const update::UpdateInfo info = update::test::signed_manifest(
            {.version_epoch = update::this_product().version_epoch + 60,
             .version_display = "2027.01.15-0930",
             .filename = "karvelt-2027.01.15.run",
             .bytes = script});
        server.route(kLatest, {.body = update::test::manifest_json(info)});
        download.body = served.value_or(script);
        server.route(download_path(info), download);
        return info;
    }
    std::string download_path(const update::UpdateInfo& info) const {
        return update::download_url(update::this_product(), info).substr(server.url().size());
    }
    bool downloaded(const update::UpdateInfo& info) const {
        const auto asked = server.requests();
        return std::find(asked.begin(), asked.end(), download_path(info)) != asked.end();
    }

    void check_from_the_menu() {
        on_ui([&] { host->menu("help_check_updates"); });
        ASSERT_TRUE(pump_until([&] { return dialog().has_value(); }, 20s));
    }

    void collect_buttons(dravik::ElementId id, std::vector<std::string>& out) const {
        for (auto child : app->page.children(id)) {
            if (app->page.html(child).starts_with("<button"))
                out.push_back(app->page.text_content(child));
            else
                collect_buttons(child, out);
        }
    }
    Drawn drawn() const {
        Drawn out;
        const auto& page = app->page;
        const auto card = page.find("div", "class", "alert-card vertical");
        if (!card) return out;
        out.title = page.text_content(*page.find("div", "class", "alert-title label"));
        for (auto child : page.children(*page.find("div", "class", "alert-content label")))
            out.body += page.html(child);
        collect_buttons(*card, out.buttons);
        if (page.find("div", "class", "alert-button-submit"))
            out.primary_class = "alert-button-submit";
        if (auto row = page.find("div", "class", "horizontal space-between"))
            out.row_children = page.children(*row).size();
        return out;
    }

    update::test::ReleaseServer server;
    kv::test::ScopedEnv cache{"XDG_CACHE_HOME", home.path().string()};
    kv::test::ScopedEnv server_url{"KARVELT_SERVER_URL", server.url()};
    fs::path marker = home.path() / "installer-ran";
    void record(std::string event) {
        std::lock_guard lock(events_mu);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> events() {
        std::lock_guard lock(events_mu);
        return events_;
    }
    std::mutex events_mu;
    std::vector<std::string> events_;
};

const Drawn kOffered{"Update available: 2027.01.15-0930",
                     "<p>The app will restart to apply the update.</p>",
                     {"Later", "Update"},
                     "alert-button-submit",
                     2};
const Drawn kProgress{"Updating to 2027.01.15-0930\u2026",
                      "<p>Downloading and installing the update.</p>",
                      {},
                      "",
                      0};

TEST_F(UpdateMenu, UpdateInstallsTheOfferedReleaseAndEscapeOnlyClosesTheProgress) {
    start_connected();
    // The download stalls halfway, so the progress dialog is up when Escape is pressed.
    const update::UpdateInfo info = offer(std::nullopt, {.stall_after = 20, .stall_seconds = 2});
    check_from_the_menu();
    ASSERT_EQ(dialog(), std::optional<state::DialogKind>(d::UpdateAvailable{info}))
        << dialog_title_shown() << ": " << dialog_body_shown();
    EXPECT_EQ(drawn(), kOffered);
    EXPECT_FALSE(downloaded(info)) << "nothing before the user's answer";

    app->click(app->element("button", "Update"));
    ASSERT_TRUE(dialog() && std::holds_alternative<d::UpdateProgress>(*dialog()));
    EXPECT_EQ(drawn(), kProgress);
    key("Escape");
    EXPECT_FALSE(dialog()) << "Escape closes the progress";
    EXPECT_TRUE(events().empty());

    ASSERT_TRUE(pump_until([&] { return events().size() == 2; }, 20s)) << "the install goes on";
    EXPECT_EQ(events(), (std::vector<std::string>{"engine stopped, log flushed", "exit"}));
    EXPECT_TRUE(downloaded(info));
    ASSERT_TRUE(pump_until([&] { return fs::exists(marker); }, 10s)) << "the installer ran";
    std::ifstream in(marker);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "/S");
}

TEST_F(UpdateMenu, LaterDownloadsNothingAndAFailedDownloadIsTold) {
    start_connected();
    update::UpdateInfo info = offer("not the signed installer");
    check_from_the_menu();
    app->click(app->element("button", "Later"));
    EXPECT_FALSE(dialog());
    pump_until([] { return false; }, 300ms);
    EXPECT_FALSE(downloaded(info));

    check_from_the_menu();
    key("Enter");  // the primary button: Update
    ASSERT_TRUE(
        pump_until([&] { return dialog() && std::holds_alternative<d::Notice>(*dialog()); }, 20s));
    EXPECT_TRUE(downloaded(info));
    EXPECT_EQ(dialog_title_shown(), "Update");
    EXPECT_TRUE(dialog_body_shown().starts_with("<p>Update failed: ")) << dialog_body_shown();
    EXPECT_TRUE(events().empty()) << "the engine keeps running and the window stays";
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace kv::ui::window::test
