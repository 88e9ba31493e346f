// The window's update flows on the framework's test app: what each answer of the check shows in
// each mode, and what the install shows, logs and ends with. The client is scripted; the pool's
// jobs run when the test says.
#include "ui/window/update_flow.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "dravik/testing/test_app.hpp"
#include "log/testing/log_capture.hpp"

namespace kv::ui::window::test {
namespace {

using namespace std::chrono_literals;

// Shared between the fixture and flow_root, which takes no arguments and so reaches it through
// g_flow. `dialog` stays empty until the first render fills it, so a test calls mount() before it
// asks for dialog().
struct FlowSetup {
    std::optional<state::DialogState> dialog;
    std::optional<UpdateClient> effect_client;  // the root's effect with this client, when set
    panels::BlockingPool pool;
};
// Set by the fixture's constructor and cleared by its destructor. flow_root dereferences it
// unchecked, so a render needs a live fixture.
FlowSetup* g_flow = nullptr;

// Creates the dialog's signals inside the root's scope, as hooks need, and hands the handles out
// through g_flow. Nothing is drawn: the tests read titles and bodies from the dialog's state.
dravik::Node flow_root() {
    state::DialogState dialog{
        dravik::use_signal_value(std::optional<state::DialogKind>()),
        dravik::use_signal(
            [] { return std::optional<dravik::OneshotSender<state::DialogAnswer>>(); }),
    };
    g_flow->dialog = dialog;
    // Read during the render, so a test that wants the automatic check sets effect_client before
    // mount().
    if (g_flow->effect_client) {
        use_update_check_effect(dialog, g_flow->pool, *g_flow->effect_client);
    }
    return dravik::placeholder();
}

class UpdateFlow : public ::testing::Test {
  protected:
    UpdateFlow() {
        g_flow = &setup;
        setup.pool = pool();
    }
    ~UpdateFlow() override { g_flow = nullptr; }

    void mount() {
        app.emplace(flow_root);
        app->update();
    }
    const state::DialogState& dialog() { return *setup.dialog; }
    // Each call gives a new function that feeds the same queue, so jobs from the effect and from
    // directly started tasks run in the order they were posted.
    panels::BlockingPool pool() {
        return [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
    }
    // Takes each job off the queue before running it, so a job may post another and that one runs
    // too. The update afterwards lets the waiting tasks resume with their results.
    void run_jobs() {
        while (!jobs.empty()) {
            auto job = std::move(jobs.front());
            jobs.pop_front();
            job();
        }
        app->update();
    }
    // Runs the task up to its first wait: on return the opening dialog, if any, is up and the job
    // is queued but has not run.
    void start(dravik::Task<void> task) {
        app->dom.spawn_in(app->dom.root_scope(), std::move(task));
        app->update();
    }
    void answer(state::DialogAnswer a) {
        app->dom.in_scope(app->dom.root_scope(), [&] { state::answer_dialog(dialog(), a); });
        app->update();
    }
    std::optional<state::DialogKind> shown() { return dialog().dialog.peek(); }
    // The open notice's title and body, or empty texts.
    std::pair<std::string, std::string> notice() {
        auto open = shown();
        if (!open || !std::holds_alternative<state::dialog::Notice>(*open)) return {};
        return {state::dialog_title(*open), state::dialog_body_html(*open)};
    }

    // Only `check` is filled in, which is all that check_for_update calls. The answer is captured
    // by value, so the client may outlive the argument.
    UpdateClient answering(update::UpdateAnswer answer) {
        UpdateClient c;
        c.check = [answer] { return answer; };
        return c;
    }

    // The notes hold a list marker and angle brackets, so the expected body proves both the list
    // markup and the escaping.
    static update::UpdateInfo release() {
        update::UpdateInfo info;
        info.version_epoch = 4000000000;
        info.version_display = "2027.01.15-0930";
        info.notes = "- Faster <delay> finder";
        return info;
    }

    FlowSetup setup;
    std::optional<dravik::test::TestApp> app;
    std::deque<std::function<void()>> jobs;
};

TEST_F(UpdateFlow, TheMenusCheckAnswersOnScreen) {
    mount();
    const std::string version(update::this_product().version_display);
    struct Case {
        update::UpdateAnswer answer;
        std::pair<std::string, std::string> notice;  // empty for the update dialog
    };
    // The failure's text carries <x>, which has to reach the notice's body as &lt;x&gt; and not as
    // markup.
    const Case cases[] = {
        {update::NewerRelease{release()}, {}},
        {update::UpToDate{},
         {"Up to date", "<p>Karvelt " + version + " is the latest version.</p>"}},
        {update::CheckFailed{"HTTP status 404 Not Found for url (https://u/<x>)"},
         {"Update",
          "<p>Update check failed: HTTP status 404 Not Found for url (https://u/&lt;x&gt;)</p>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.index());
        start(check_for_update(true, dialog(), pool(), answering(c.answer)));
        EXPECT_EQ(shown(), std::nullopt);  // nothing before the pool's answer
        run_jobs();
        if (c.notice.first.empty()) {
            ASSERT_TRUE(shown());
            EXPECT_EQ(*shown(), state::DialogKind{state::dialog::UpdateAvailable{release()}});
            EXPECT_EQ(state::dialog_title(*shown()), "Update available: 2027.01.15-0930");
            EXPECT_EQ(state::dialog_body_html(*shown()),
                      "<ul><li>Faster &lt;delay&gt; finder</li></ul>"
                      "<p>The app will restart to apply the update.</p>");
        } else {
            EXPECT_EQ(notice(), c.notice);
        }
        // Closes this case's dialog, since the next case expects none before its job runs.
        answer(state::kAnswerCancel);
    }
}

// The quiet check after the window opens: a release waits for the user's dialog to close; an
// up-to-date answer shows nothing, and a failure goes only to the log.
TEST_F(UpdateFlow, TheAutomaticCheckRunsOnceAndWaitsForTheUsersDialog) {
    int checks = 0;
    UpdateClient client;
    client.check = [&] {
        ++checks;
        return update::UpdateAnswer{update::NewerRelease{release()}};
    };
    setup.effect_client = client;
    mount();
    EXPECT_EQ(checks, 0);  // on the pool, not on the interface thread
    // The user's dialog opens while the check is still queued, so the answer finds it open and the
    // notice has to wait.
    app->dom.in_scope(app->dom.root_scope(),
                      [&] { state::open_dialog(dialog(), state::dialog::Quit{false}); });
    run_jobs();
    EXPECT_EQ(checks, 1);
    app->advance(3s);
    EXPECT_EQ(shown(), state::DialogKind{state::dialog::Quit{false}});

    // Closing the user's dialog releases the waiting task, and the notice must be up within half a
    // second of test time.
    answer(state::kAnswerCancel);
    app->advance(500ms);
    EXPECT_EQ(notice(),
              std::make_pair(std::string("Update available"),
                             std::string("<p>Karvelt 2027.01.15-0930 is available. Install it from "
                                         "Help › Check for Updates.</p>")));
    // Never again while the window lives.
    answer(state::kAnswerPrimary);
    // A repeated check would queue a job during these ten seconds, and run_jobs would then raise
    // the count to 2.
    app->advance(10s);
    run_jobs();
    EXPECT_EQ(checks, 1);
}

TEST_F(UpdateFlow, TheAutomaticCheckShowsNoAnswerButARelease) {
    kv::test::LogCapture log(kUpdateLogTarget);
    mount();
    start(check_for_update(false, dialog(), pool(), answering(update::UpToDate{})));
    start(check_for_update(false, dialog(), pool(),
                           answering(update::CheckFailed{"no route\nto host"})));
    // Both checks are queued by now. Their answers arrive in one go, and the second that follows
    // gives a delayed notice time to appear.
    run_jobs();
    app->advance(1s);
    EXPECT_EQ(shown(), std::nullopt);
    // One line for two checks: being up to date logs nothing. The line break in the error comes
    // out as a backslash and an n, so the record stays on one line.
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{"info update check failed: no route\\nto host"});
}

TEST_F(UpdateFlow, AnInstallShowsItsProgressAndEndsTheWindowOnlyWhenTheInstallerRuns) {
    kv::test::LogCapture log(kUpdateLogTarget);
    mount();
    struct Case {
        Result<std::filesystem::path> installed;
        std::string notice;  // empty: the window ends
    };
    const Case cases[] = {
        {std::filesystem::path("/cache/karvelt-dl-0011223344556677/karvelt.run"), ""},
        {Err(std::string(update::kChecksumMismatch)),
         "<p>Update failed: update checksum mismatch</p>"},
    };
    for (const auto& c : cases) {
        // One list for all three scripted functions, so comparing it checks their order as well as
        // which of them ran. The lambdas hold it by reference, and run_jobs finishes the task
        // within the same pass.
        std::vector<std::string> steps;
        UpdateClient client;
        client.install = [&](update::UpdateInfo info, std::function<void()> before) {
            steps.push_back("install " + info.version_display);
            // Keeps the contract of the real install: the callback runs only for a release that
            // passed, before the result is returned.
            if (c.installed) before();
            return c.installed;
        };
        client.before_start = [&] { steps.push_back("stop engine, flush log"); };
        // Returns, unlike the real exit, so the task goes on to its co_return and the progress
        // dialog stays open. The next case opens its own dialog over it.
        client.exit = [&] { steps.push_back("exit"); };

        start(install_update(release(), dialog(), pool(), client));
        ASSERT_TRUE(shown());
        EXPECT_EQ(state::dialog_title(*shown()), "Updating to 2027.01.15-0930\u2026");
        EXPECT_EQ(state::dialog_body_html(*shown()),
                  "<p>Downloading and installing the update.</p>");
        EXPECT_TRUE(steps.empty());  // the work waits for the pool
        run_jobs();
        if (c.notice.empty()) {
            EXPECT_EQ(steps, (std::vector<std::string>{"install 2027.01.15-0930",
                                                       "stop engine, flush log", "exit"}));
        } else {
            // A failed install neither stops the engine nor exits, so the window can go on.
            EXPECT_EQ(steps, std::vector<std::string>{"install 2027.01.15-0930"});
            EXPECT_EQ(notice(), std::make_pair(std::string("Update"), c.notice));
            answer(state::kAnswerPrimary);
        }
    }
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{"error update failed: update checksum mismatch"});
}

}  // namespace
}  // namespace kv::ui::window::test
