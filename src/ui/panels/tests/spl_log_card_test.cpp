// The SPL log card: the limit's writers with the engine's clamps, what they send, and the card's
// rows and export button.
#include "ui/panels/spl_log_card.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dravik/dravik.hpp"
#include "dravik/testing/test_app.hpp"
#include "ui/link/commands.hpp"

namespace kv::ui::panels {
namespace {

using settings::LimitWeighting;
using settings::SplLimit;

// The root component is a plain function that takes no arguments, so the fixture and the component
// meet in these file-level optionals. The fixture fills g_frames before it mounts the app, root()
// fills g_link and g_choice, and the destructor empties all three so that no handle is left for
// the next test.
std::optional<link::EngineLink> g_link;
std::optional<link::FramesReceiver> g_frames;
std::optional<dravik::Signal<state::SplChoice>> g_choice;
int g_exports = 0;

// Dereferences g_frames, so the fixture must have filled it by the time TestApp runs this. The
// link starts as Connected, which is why the export button is enabled at first.
dravik::Node root() {
    proto::State state;
    g_link = link::init_link_state(&state, link::status::Connected{1, false, false}, *g_frames);
    g_choice = dravik::use_signal([] { return state::SplChoice{}; });
    return dravik::component(spl_log_card, SplLogCardProps{*g_link, *g_choice, [] { ++g_exports; }},
                             "spl_log_card");
}

class SplLogCard : public ::testing::Test {
  protected:
    // The order matters: the process-wide link is reset first, the frames receiver is stored
    // before TestApp mounts root(), and the link is marked connected only once a queue is there to
    // take commands.
    SplLogCard() {
        link::detail::reset_process_link_for_tests();
        auto [in, out] = dravik::watch<proto::Frames>(proto::Frames{});
        frames_in = std::make_unique<dravik::WatchSender<proto::Frames>>(std::move(in));
        g_frames = std::move(out);
        g_exports = 0;
        app = std::make_unique<dravik::test::TestApp>(root);
        auto [sender, receiver] = dravik::mpsc<link::LinkMessage>();
        EXPECT_TRUE(link::install_command_queue(std::move(sender)));
        queue.emplace(std::move(receiver));
        link::link_connected.store(true);
    }
    // The app goes first, while the globals its component was built from are still set. The
    // process-wide link is cleared last, so the next test does not inherit this queue.
    ~SplLogCard() override {
        app.reset();
        g_link.reset();
        g_frames.reset();
        g_choice.reset();
        link::detail::reset_process_link_for_tests();
    }

    // Runs f in the root scope, as an event handler would run, then renders, so that a later look
    // at the page sees the result.
    void on_ui(const std::function<void()>& f) {
        app->dom.in_scope(app->dom.root_scope(), f);
        app->update();
    }
    // The limits of every SetSettings queued since the last call.
    std::vector<SplLimit> sent() {
        std::vector<SplLimit> out;
        // Drains the queue until it is empty. Messages that are not commands, and commands other
        // than SetSettings, are taken out and skipped.
        while (auto m = queue->try_recv()) {
            const auto* c = std::get_if<proto::Command>(&*m);
            if (c && std::holds_alternative<proto::cmd::SetSettings>(*c))
                out.push_back(std::get<proto::cmd::SetSettings>(*c).settings.spl_limit);
        }
        return out;
    }

    std::unique_ptr<dravik::WatchSender<proto::Frames>> frames_in;
    std::unique_ptr<dravik::test::TestApp> app;
    std::optional<link::CommandReceiver> queue;
};

TEST_F(SplLogCard, TheLimitsWritersClampAsTheEngineDoesAndSendOnlyAChange) {
    using Write = std::function<void(const link::SettingsStore&)>;
    struct Case {
        const char* what;
        Write write;
        std::optional<SplLimit> sent;  // none: nothing changed, nothing sent
    };
    const SplLimit d;  // 100 dB, 15 min, A
    // Levels are held within 40 to 140 dB and windows within 5 to 60 minutes: 200 becomes 140, -5
    // becomes 40, 3 becomes 5 and 90 becomes 60. Text must be a number as a whole, so "15 min" is
    // refused, not read as 15.
    const Case cases[] = {
        {"a level", [](auto& s) { set_limit_level(s, 96.5); }, SplLimit{96.5f, 15, d.weighting}},
        {"above the highest", [](auto& s) { set_limit_level(s, 200.0); },
         SplLimit{140.0f, 15, d.weighting}},
        {"below the lowest", [](auto& s) { set_limit_level(s, -5.0); },
         SplLimit{40.0f, 15, d.weighting}},
        {"NaN changes nothing", [](auto& s) { set_limit_level(s, std::nan("")); }, std::nullopt},
        {"the same level sends nothing", [](auto& s) { set_limit_level(s, 100.0); }, std::nullopt},
        {"a window", [](auto& s) { set_limit_window_text(s, "60"); },
         SplLimit{100.0f, 60, d.weighting}},
        {"a window too short", [](auto& s) { set_limit_window_text(s, "3"); },
         SplLimit{100.0f, 5, d.weighting}},
        {"a window too long", [](auto& s) { set_limit_window_text(s, "90"); },
         SplLimit{100.0f, 60, d.weighting}},
        {"no number", [](auto& s) { set_limit_window_text(s, "15 min"); }, std::nullopt},
        {"C", [](auto& s) { set_limit_weighting_text(s, "C"); },
         SplLimit{100.0f, 15, LimitWeighting::C}},
        {"Z is no limit's weighting", [](auto& s) { set_limit_weighting_text(s, "Z"); },
         std::nullopt},
    };
    for (const Case& c : cases) {
        // Each case starts again from the default limit. Setting it may queue a command of its
        // own, so the queue is emptied before the write under test.
        on_ui([&] { g_link->settings.field(&settings::EngineSettings::spl_limit).set(d); });
        (void)sent();
        on_ui([&] { c.write(g_link->settings); });
        const auto got = sent();
        if (!c.sent) {
            EXPECT_TRUE(got.empty()) << c.what;
            EXPECT_EQ(g_link->settings.peek().spl_limit, d) << c.what;
            continue;
        }
        // An assertion, not an expectation, because the next line reads got[0].
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0], *c.sent) << c.what;
        EXPECT_EQ(g_link->settings.peek().spl_limit, *c.sent) << c.what << ": shown at once";
    }
}

TEST_F(SplLogCard, TheCardShowsTheLimitAndExportsOnlyWhileConnected) {
    on_ui([&] {
        g_link->settings.field(&settings::EngineSettings::spl_limit)
            .set(SplLimit{98.0f, 25, LimitWeighting::C});
    });
    std::string html = app->html();
    EXPECT_NE(html.find(">SPL log<"), std::string::npos);
    // The label is matched with its closing tag, so "Limit" cannot be satisfied by "Limit window",
    // nor "Export" by "Export lines".
    for (const char* row : {"Limit", "Limit window", "Limit weighting", "Export lines", "Export"})
        EXPECT_NE(html.find(std::string("<div class=\"label\">") + row + "</div>"),
                  std::string::npos)
            << row;
    EXPECT_NE(html.find("25 min"), std::string::npos) << "a window no option holds still shows";
    EXPECT_NE(html.find("C (LCeq)"), std::string::npos);
    EXPECT_NE(html.find("A line a minute"), std::string::npos);

    // Looked up again at each use, so the check after the status change reads the button as it is
    // then.
    const auto button = [&] { return app->element("button", "Export SPL log\u2026"); };
    EXPECT_FALSE(app->page.attribute(button(), "disabled"));
    app->click(button());
    EXPECT_EQ(g_exports, 1);
    // Only the status signal changes here; link_connected stays true. The button therefore follows
    // the signal.
    on_ui([&] { g_link->status.set(link::status::Connecting{}); });
    EXPECT_TRUE(app->page.attribute(button(), "disabled")) << "no engine to ask";
}

}  // namespace
}  // namespace kv::ui::panels
