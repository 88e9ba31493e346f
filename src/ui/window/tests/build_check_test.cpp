// The engine build check: which link status tells what, once per difference, and the restart
// the question offers.
#include "ui/window/build_check.hpp"

#include <gtest/gtest.h>

#include "ui/window/tests/root_harness.hpp"

namespace kv::ui::window::test {
namespace {

using link::status::Connected;
using link::status::Incompatible;

// The second value of Connected says that the builds differ, the third that the window is the
// older one. The first field of the difference tells one case from another: the connection's
// number as text, or the protocol text of Incompatible.
TEST(BuildDifference, WhatEachStatusTells) {
    EXPECT_FALSE(build_difference(Connected{4242, false, false})) << "the same build";
    EXPECT_FALSE(build_difference(link::status::Connecting{}));
    EXPECT_FALSE(build_difference(link::status::Stopped{}));
    EXPECT_EQ(build_difference(Connected{4242, true, false}),
              (BuildDifference{"4242", "The engine still runs an older build of Karvelt.", true}));
    EXPECT_EQ(build_difference(Connected{4242, true, true})->ask, false)
        << "the window is the older one: told, not asked";
    EXPECT_EQ(build_difference(Incompatible{"protocol 9", false}),
              (BuildDifference{"protocol 9",
                               "The engine is another build (protocol 9); another Karvelt may be "
                               "open: quit it.",
                               true}));
}

class BuildCheck : public RootHarness {
  protected:
    // The greeting runs on a thread of its own, because the fake engine gets its client only once
    // `start` lets the window connect. The join comes before anything reads `client`, and the pump
    // then runs until the difference has opened a dialog.
    void start_with_stamp(std::uint64_t stamp) {
        engine = std::make_unique<FakeEngine>();
        std::thread greet([&] {
            client = engine->next();
            if (client) client->send(greeting(engine_state(), stamp));
        });
        start(engine->port());
        greet.join();
        ASSERT_TRUE(pump_until([&] { return s().dialog.dialog.peek().has_value(); }));
    }
};

TEST_F(BuildCheck, AnOlderEngineIsAskedAboutOnceAndRestartedOnTheAnswer) {
    // The stamps are compared by size: 60 below the window's own makes the engine the older build.
    start_with_stamp(build_stamp() - 60);
    const auto& open = *s().dialog.dialog.peek();
    const auto* ask = std::get_if<state::dialog::EngineAnotherBuild>(&open);
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->sentence, "The engine still runs an older build of Karvelt.");
    // The alternative answer is the restart; the primary one, used in the next test, leaves the
    // engine running.
    on_ui([&] { state::answer_dialog(s().dialog, state::kAnswerAlternative); });
    EXPECT_TRUE(command_of<proto::cmd::Shutdown>()) << "request 28: the engine goes down";
    EXPECT_FALSE(s().dialog.dialog.peek());
}

TEST_F(BuildCheck, NotNowRestartsNothingAndTheSameEngineIsNotAskedAgain) {
    start_with_stamp(build_stamp() - 60);
    on_ui([&] { state::answer_dialog(s().dialog, state::kAnswerPrimary); });
    // The link reports the same engine again (a reconnection to the same process).
    on_ui([&] { link::set_connection_status(s().link, link::status::Connecting{}); });
    // The same number as the first greeting's, so the difference counts as already told; 5151
    // below stands for a new process and opens the question again.
    on_ui([&] { link::set_connection_status(s().link, Connected{4242, true, false}); });
    app->advance(1s);
    EXPECT_FALSE(s().dialog.dialog.peek()) << "told once per engine process";
    on_ui([&] { link::set_connection_status(s().link, Connected{5151, true, false}); });
    app->advance(1s);
    EXPECT_TRUE(s().dialog.dialog.peek()) << "another engine process is told again";
    // The second question is still unanswered here, and the first was answered with the primary
    // button, so no shutdown may arrive in the 300 ms waited.
    EXPECT_FALSE(command_of<proto::cmd::Shutdown>(300ms));
}

TEST_F(BuildCheck, ANewerEngineIsANoticeAndWaitsForAnOpenDialog) {
    engine = std::make_unique<FakeEngine>();
    std::thread greet([&] {
        client = engine->next();
        if (client) client->send(greeting(engine_state(), build_stamp() + 60));
    });
    // Set before `start`, so the dialog is up before the link can report a difference. The flag
    // keeps later calls from opening it again.
    setup.after = [](const Root& root) {
        // A dialog the user is reading when the difference is found.
        static bool opened = false;
        if (!opened) {
            opened = true;
            state::show_notice(root.state.dialog, "Saved", "done");
        }
    };
    start(engine->port());
    greet.join();
    // Long enough for the difference to be found while "Saved" is open; with a shorter wait the
    // title check could pass without the notice ever having had to wait.
    app->advance(1200ms);
    const auto* first = std::get_if<state::dialog::Notice>(&*s().dialog.dialog.peek());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->title, "Saved") << "not pushed aside";
    // Closing the first dialog is what lets the waiting one through.
    on_ui([&] { state::answer_dialog(s().dialog, state::kAnswerPrimary); });
    app->advance(500ms);
    // A Notice and not the EngineAnotherBuild question: with the engine 60 ahead, the window is
    // the older one and there is nothing to restart.
    const auto* notice = std::get_if<state::dialog::Notice>(&*s().dialog.dialog.peek());
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->title, "Older window");
}

}  // namespace
}  // namespace kv::ui::window::test
