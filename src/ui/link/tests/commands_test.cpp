// The command queue and the senders on top of it: the settings writers' value rules, the strip
// edit, the delay, and what happens while the link is down or gone.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "dravik/testing/test_app.hpp"
#include "ui/link/commands.hpp"
#include "ui/link/tests/fixtures.hpp"

namespace kv::ui::link {
namespace {

using settings::EngineSettings;

std::optional<EngineLink> g_link;
std::optional<FramesReceiver> g_frames;
proto::State g_state;

dravik::Node link_root() {
    g_link = init_link_state(&g_state, status::Connected{1, false, false}, *g_frames);
    return dravik::placeholder();
}

class Senders : public ::testing::Test {
  protected:
    Senders() {
        detail::reset_process_link_for_tests();
        auto [in, out] = dravik::watch<proto::Frames>(proto::Frames{});
        frames = std::make_unique<FramesOut>(std::move(in));
        g_frames = std::move(out);
        g_state = test::engine_state();
        app = std::make_unique<dravik::test::TestApp>(link_root);
        auto [sender, receiver] = dravik::mpsc<LinkMessage>();
        EXPECT_TRUE(install_command_queue(std::move(sender)));
        queue.emplace(std::move(receiver));
        link_connected.store(true);
    }
    ~Senders() override {
        app.reset();
        g_link.reset();
        g_frames.reset();
        detail::reset_process_link_for_tests();
    }

    // Runs `f` on the interface thread as a handler would.
    void on_ui(const std::function<void()>& f) {
        app->dom.in_scope(app->dom.root_scope(), f);
        app->update();
    }

    std::vector<LinkMessage> queued() {
        std::vector<LinkMessage> out;
        while (auto m = queue->try_recv())
            out.push_back(std::move(*m));
        return out;
    }

    const SettingsStore& store() { return g_link->settings; }

    std::unique_ptr<FramesOut> frames;
    std::unique_ptr<dravik::test::TestApp> app;
    std::optional<CommandReceiver> queue;
};

TEST_F(Senders, SettingsWritersMapAndClampTheirInput) {
    const float nan = std::numeric_limits<double>::quiet_NaN();
    using Write = std::function<void(const SettingsStore&)>;
    using Edit = std::function<void(EngineSettings&)>;
    struct Case {
        std::string what;
        Edit before;  // the store's value before the write (from the defaults)
        Write write;
        Edit expected;  // the value after, from `before`; nothing sent when it equals `before`
    };
    const auto cycles = [](float c) { return [c](EngineSettings& s) { s.cycles = c; }; };
    const auto cycles_text = [](std::string t) {
        return [t](const SettingsStore& s) { set_cycles_text(s, t); };
    };
    const auto from8 = cycles(8.0f);
    const auto none = [](EngineSettings&) {};
    const std::vector<Case> cases = {
        {"view", none, [](auto& s) { write_store_field(s, settings::View::Spl); },
         [](EngineSettings& s) { s.view = settings::View::Spl; }},
        {"view unchanged", none, [](auto& s) { write_store_field(s, settings::View::Transfer); },
         none},
        {"accumulate switch", none, [](auto& s) { set_accumulate(s, false); },
         [](EngineSettings& s) { s.accumulate = false; }},
        {"accumulate toggle negates what was shown", none,
         [](auto& s) { toggle_accumulate(s, true); },
         [](EngineSettings& s) { s.accumulate = false; }},
        {"find on start", none, [](auto& s) { toggle_find_on_start(s); },
         [](EngineSettings& s) { s.find_on_start = true; }},
        {"stop on capture", [](EngineSettings& s) { s.stop_on_capture = true; },
         [](auto& s) { toggle_stop_on_capture(s); },
         [](EngineSettings& s) { s.stop_on_capture = false; }},
        {"response Medium", none, [](auto& s) { set_response_label(s, "Medium (~500 ms)"); },
         [](EngineSettings& s) { s.spl_response = settings::Response::Medium; }},
        {"response Slow", none, [](auto& s) { set_response_label(s, "Slow (~1 s)"); },
         [](EngineSettings& s) { s.spl_response = settings::Response::Slow; }},
        {"response already Fast", none, [](auto& s) { set_response_label(s, "Fast (~125 ms)"); },
         none},
        {"an unknown response label",
         [](EngineSettings& s) { s.spl_response = settings::Response::Slow; },
         [](auto& s) { set_response_label(s, "fast"); }, none},
        {"cycles 5 ties to 4", from8, cycles_text("5"), cycles(4.0f)},
        {"cycles 7", from8, cycles_text("7"), cycles(6.0f)},
        {"cycles 13", from8, cycles_text("13"), cycles(10.0f)},
        {"cycles 20", from8, cycles_text("20"), cycles(16.0f)},
        {"cycles 100", from8, cycles_text("100"), cycles(24.0f)},
        {"cycles 0", from8, cycles_text("0"), cycles(0.0f)},
        {"cycles -3", from8, cycles_text("-3"), cycles(0.0f)},
        {"cycles word", from8, cycles_text("four"), cycles(0.0f)},
        {"cycles empty", from8, cycles_text(""), cycles(0.0f)},
        {"cycles NaN", from8, cycles_text("NaN"), cycles(0.0f)},
        {"peak decay", none, [](auto& s) { set_peak_decay_text(s, "+2.5"); },
         [](EngineSettings& s) { s.spl_peak_decay = 2.5f; }},
        {"peak decay word", [](EngineSettings& s) { s.spl_peak_decay = 3.0f; },
         [](auto& s) { set_peak_decay_text(s, "slow"); },
         [](EngineSettings& s) { s.spl_peak_decay = 6.0f; }},
        {"peak decay NaN is unreadable", [](EngineSettings& s) { s.spl_peak_decay = 3.0f; },
         [](auto& s) { set_peak_decay_text(s, "nan"); },
         [](EngineSettings& s) { s.spl_peak_decay = 6.0f; }},
        {"peak decay with a space", [](EngineSettings& s) { s.spl_peak_decay = 3.0f; },
         [](auto& s) { set_peak_decay_text(s, " 2"); },
         [](EngineSettings& s) { s.spl_peak_decay = 6.0f; }},
        {"short Leq +30", none, [](auto& s) { set_leq_short_text(s, "+30"); },
         [](EngineSettings& s) { s.spl_leq_short_secs = 30; }},
        {"short Leq 30a", [](EngineSettings& s) { s.spl_leq_short_secs = 10; },
         [](auto& s) { set_leq_short_text(s, "30a"); },
         [](EngineSettings& s) { s.spl_leq_short_secs = 60; }},
        {"short Leq past 32 bits", [](EngineSettings& s) { s.spl_leq_short_secs = 10; },
         [](auto& s) { set_leq_short_text(s, "4294967296"); },
         [](EngineSettings& s) { s.spl_leq_short_secs = 60; }},
        {"short Leq at 32 bits", none, [](auto& s) { set_leq_short_text(s, "4294967295"); },
         [](EngineSettings& s) { s.spl_leq_short_secs = 4294967295u; }},
        {"long Leq empty", [](EngineSettings& s) { s.spl_leq_long_secs = 10; },
         [](auto& s) { set_leq_long_text(s, ""); },
         [](EngineSettings& s) { s.spl_leq_long_secs = 900; }},
        {"long Leq -5", [](EngineSettings& s) { s.spl_leq_long_secs = 10; },
         [](auto& s) { set_leq_long_text(s, "-5"); },
         [](EngineSettings& s) { s.spl_leq_long_secs = 900; }},
        {"target Flat", none, [](auto& s) { set_target_label(s, "Flat"); },
         [](EngineSettings& s) { s.target = project::Curve::Flat; }},
        {"target Live PA", [](EngineSettings& s) { s.target.reset(); },
         [](auto& s) { set_target_label(s, "Live PA"); },
         [](EngineSettings& s) { s.target = project::Curve::LivePa; }},
        {"a label of no curve selects none",
         [](EngineSettings& s) { s.target = project::Curve::Flat; },
         [](auto& s) { set_target_label(s, "live pa"); },
         [](EngineSettings& s) { s.target.reset(); }},
        {"target Off", none, [](auto& s) { set_target_label(s, "Off"); },
         [](EngineSettings& s) { s.target.reset(); }},
        {"temperature", none, [](auto& s) { set_temperature(s, 80.0); },
         [](EngineSettings& s) { s.temperature_c = 50.0f; }},
        {"temperature low", none, [](auto& s) { set_temperature(s, -40.0); },
         [](EngineSettings& s) { s.temperature_c = -30.0f; }},
        {"temperature NaN", none, [&](auto& s) { set_temperature(s, nan); }, none},
        {"humidity", none, [](auto& s) { set_humidity(s, 150.0); },
         [](EngineSettings& s) { s.humidity_pct = 100.0f; }},
        {"humidity NaN", none, [&](auto& s) { set_humidity(s, nan); }, none},
        {"offset", none, [](auto& s) { set_spl_offset(s, -300.0); },
         [](EngineSettings& s) { s.spl_offset_db = -200.0f; }},
        {"offset NaN", [](EngineSettings& s) { s.spl_offset_db = 3.0f; },
         [&](auto& s) { set_spl_offset(s, nan); },
         [](EngineSettings& s) { s.spl_offset_db = 0.0f; }},
        {"bass", none, [](auto& s) { set_bass(s, 25.0); },
         [](EngineSettings& s) { s.bass_db = 20.0f; }},
        {"bass NaN", none, [&](auto& s) { set_bass(s, nan); }, none},
        {"latency", none, [](auto& s) { set_latency(s, 12.5); },
         [](EngineSettings& s) { s.latency_ms = 12.5f; }},
        {"latency negative", [](EngineSettings& s) { s.latency_ms = 4.0f; },
         [](auto& s) { set_latency(s, -5.0); }, [](EngineSettings& s) { s.latency_ms = 0.0f; }},
        {"latency NaN", [](EngineSettings& s) { s.latency_ms = 4.0f; },
         [&](auto& s) { set_latency(s, nan); }, [](EngineSettings& s) { s.latency_ms = 0.0f; }},
        {"any other setting", none,
         [](auto& s) { update_engine_settings(s, [](EngineSettings& e) { e.gen_db = -12.0f; }); },
         [](EngineSettings& s) { s.gen_db = -12.0f; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineSettings before;
        c.before(before);
        EngineSettings expected = before;
        c.expected(expected);
        on_ui([&] { store().set(before); });
        on_ui([&] { c.write(store()); });
        EXPECT_EQ(store().peek(), expected);
        auto sent = queued();
        if (expected == before) {
            EXPECT_TRUE(sent.empty()) << "an unchanged value is neither written nor sent";
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(std::get<proto::Command>(sent[0]),
                  proto::Command(proto::cmd::SetSettings{expected}));
    }
}

TEST_F(Senders, WhileTheLinkIsDownNothingIsWrittenOrSent) {
    link_connected.store(false);
    const EngineSettings before = store().peek();
    on_ui([&] {
        toggle_find_on_start(store());
        set_temperature(store(), 30.0);
        set_delay_value(10.0);
        send_design(*g_link, project::Source::named("Main"));
    });
    EXPECT_EQ(store().peek(), before);
    EXPECT_FALSE(g_link->file.peek().dirty);
    EXPECT_TRUE(queued().empty());
}

TEST_F(Senders, CalibrationSetsTheOffsetFromTheNewestMeterFrame) {
    struct Case {
        std::optional<float> mic_db;
        float offset;
    };
    const Case cases[] = {{80.5f, 13.5f}, {-150.0f, 200.0f}, {std::nullopt, 7.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mic_db.value_or(0.0f));
        on_ui([&] {
            EngineSettings s = store().peek();
            s.spl_offset_db = 7.0f;
            store().set(s);
        });
        proto::Frames newest;
        if (c.mic_db) {
            newest.meter = proto::MeterSnapshot{};
            newest.meter->mic_db = *c.mic_db;
        }
        frames->publish(frames->open(), newest);
        on_ui([&] { calibrate_spl_offset(*g_link); });
        EXPECT_EQ(store().peek().spl_offset_db, c.offset);
        EXPECT_EQ(queued().size(), c.mic_db ? 1u : 0u);
    }
}

TEST_F(Senders, TheDelayIsClampedAndSent) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (auto [ms, sent] : {std::pair{750.0, 500.0f}, {-2.0, 0.0f}, {nan, 0.0f}, {12.5, 12.5f}}) {
        SCOPED_TRACE(ms);
        set_delay_value(ms);
        auto q = queued();
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(std::get<proto::Command>(q[0]), proto::Command(proto::cmd::SetDelay{sent}));
    }
}

TEST_F(Senders, AStripEditAppliesAtOnceAndIsSentEvenWhenEqual) {
    project::Source strip = g_link->design.peek()[0];
    ASSERT_EQ(strip.name, "Main");
    on_ui([&] { send_design(*g_link, strip); });
    EXPECT_TRUE(g_link->file.peek().dirty) << "the project shows unsaved changes";
    auto q = queued();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(std::get<proto::Command>(q[0]),
              proto::Command(proto::cmd::Edit{proto::edit::Source{strip}}));

    strip.gain_db = 500.0f;  // beyond the strip's limits
    on_ui([&] { send_design(*g_link, strip); });
    EXPECT_EQ(g_link->design.peek()[0].gain_db, 60.0f) << "applied as the engine will apply it";
    q = queued();
    ASSERT_EQ(q.size(), 1u);
    const auto& sent = std::get<proto::cmd::Edit>(std::get<proto::Command>(q[0]));
    EXPECT_EQ(std::get<proto::edit::Source>(sent.edit).strip.gain_db, 60.0f);
}

TEST_F(Senders, AStripOfAnUnknownSourceChangesNothing) {
    const auto design = g_link->design.peek();
    on_ui([&] { send_design(*g_link, project::Source::named("Nobody")); });
    EXPECT_EQ(g_link->design.peek(), design);
    EXPECT_FALSE(g_link->file.peek().dirty);
    EXPECT_TRUE(queued().empty());
}

TEST(Queue, WithoutALinkOrAfterItsTaskEndedMessagesAreDropped) {
    detail::reset_process_link_for_tests();
    // No link was ever made.
    auto [reply, answered] = dravik::oneshot<bool>();
    queue_command(request::StopEngine{std::move(reply)});
    auto early = answered.try_recv();
    ASSERT_TRUE(early.has_value()) << "the dropped request's reply is let go at once";
    EXPECT_FALSE(early->has_value());

    auto [sender, receiver] = dravik::mpsc<LinkMessage>();
    ASSERT_TRUE(install_command_queue(std::move(sender)));
    auto [other, unused] = dravik::mpsc<LinkMessage>();
    EXPECT_FALSE(install_command_queue(std::move(other))) << "the first queue stays";
    queue_command(proto::Command(proto::cmd::Start{}));
    auto got = receiver.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::get<proto::Command>(*got), proto::Command(proto::cmd::Start{}));

    {
        auto gone = std::move(receiver);  // the link task ended
    }
    auto [late_reply, late_answer] = dravik::oneshot<bool>();
    queue_command(request::StopEngine{std::move(late_reply)});
    auto late = late_answer.try_recv();
    ASSERT_TRUE(late.has_value());
    EXPECT_FALSE(late->has_value());
    detail::reset_process_link_for_tests();
}

}  // namespace
}  // namespace kv::ui::link
