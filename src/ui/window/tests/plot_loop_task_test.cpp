// The plot update loop as the root runs it: on the virtual clock, over the link's frames channel,
// sending to the plot page script of the test document.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "dravik/dravik.hpp"
#include "dravik/testing/test_app.hpp"
#include "ui/link/engine_link.hpp"
#include "ui/plot/page.hpp"
#include "ui/window/plot_loop.hpp"

namespace kv::ui::window {
namespace {

using namespace std::chrono_literals;

// Mounts use_plot_loop in a small root component and counts the batches that reach the plot page's
// script. Frames go in through the fixture's sender, and the root takes the matching receiver from
// g_frames; app->update() lets the loop react to them, while advance(33ms) gives it a tick. The
// root hands its signals back through g_state and g_rerender, so tests can look at them and change
// them. These are globals because the root is passed as a plain function, and g_frames must be
// filled before the app is built.
std::optional<link::FramesReceiver> g_frames;
std::optional<LoopHandles> g_state;
std::optional<dravik::Signal<int>> g_rerender;
std::uint32_t g_generation = 0;

std::uint32_t read_generation() {
    return g_generation;
}

dravik::Node loop_root() {
    // Read while rendering, so that new_page() can make the root render again by setting it.
    auto rerender = dravik::use_signal([] { return 0; });
    (void)rerender.read();
    g_rerender = rerender;
    auto link = link::init_link_state(nullptr, link::status::Connected{}, *g_frames);
    LoopHandles st{
        .link = link,
        .settings = dravik::use_store([] { return settings::Settings{}; }),
        .snapshot = dravik::use_signal([] { return project::Snapshot{}; }),
        .predicted_shown = dravik::use_signal([] { return false; }),
        .alignment_preview = dravik::use_signal([] { return std::optional<state::DelayReport>(); }),
        .fit_result = dravik::use_signal([] { return state::FitResult{}; }),
        .meter = dravik::use_signal([] { return proto::MeterSnapshot{}; }),
        .right_tab = dravik::use_signal([] { return RightTab::Config; }),
        .selected_source = dravik::use_signal([] { return std::string(); }),
        .eq_mark = dravik::use_signal([] { return std::optional<std::size_t>(); }),
        .trace_mark = dravik::use_signal([] { return std::optional<std::size_t>(); }),
        .plot_mark = dravik::use_signal([] { return std::optional<std::size_t>(); }),
        .trace_list_pick = dravik::use_signal([] { return std::optional<std::string>(); }),
        .locked_level = dravik::use_signal([] { return std::optional<state::LockedLevel>(); }),
        .level_now = dravik::use_signal([] { return 0.0f; }),
        .seat_average = dravik::use_memo([] { return std::optional<SeatAverage>(); }),
        .shown_snapshot = dravik::use_memo([] { return std::optional<project::Snapshot>(); }),
        .hovered_arrival = dravik::use_signal([] { return std::optional<std::size_t>(); }),
        .plot_overlays = dravik::use_memo([] { return PlotOverlays{}; }),
    };
    g_state = st;
    use_plot_loop(st, plot::use_plot_page());
    return dravik::el("div");
}

// A straight line on a log frequency axis, with tilt in dB per octave around 1 kHz: a tilt of 3
// gives 0 dB at 1 kHz and 6 dB at 4 kHz. Different tilts therefore give different curves.
// Coherence is 1, above the gate of 0.5.
project::Snapshot frame(float tilt) {
    project::Snapshot s;
    for (float f : tf::log_grid())
        s.points.push_back({f, tilt * std::log2(f / 1000.0f), 0.0f, 1.0f});
    s.running = true;
    s.gate = 0.5f;
    return s;
}

// Frames that carry a curve and no meter.
proto::Frames curve_frames(project::Snapshot s) {
    proto::Frames f;
    f.transfer = std::move(s);
    return f;
}

class PlotLoopTask : public ::testing::Test {
  protected:
    PlotLoopTask() {
        auto [tx, rx] = dravik::watch<proto::Frames>(proto::Frames{});
        // The sender is held in an optional so that a test can drop it and close the channel while
        // the app lives on.
        frames.emplace(std::move(tx));
        g_frames = std::move(rx);
        g_generation = 0;
        app = std::make_unique<dravik::test::TestApp>(loop_root);
        app->dom.provide_root_context(dravik::PageGeneration{&read_generation});
    }
    // The app goes first, while the handles its loop works with still exist. Clearing the globals
    // afterwards keeps one test's signals from reaching the next.
    ~PlotLoopTask() override {
        app.reset();
        g_state.reset();
        g_rerender.reset();
        g_frames.reset();
    }

    // The current page's plot script: the newest evaluation.
    dravik::test::FakeDocument::Evaluation& script() {
        return *app->document->evaluations().back();
    }
    // Batches the script got so far; each is acknowledged, as the page script does.
    std::size_t batches() {
        auto& s = script();
        const std::size_t n = s.received().size();
        while (acked_ < n) {
            ++acked_;
            s.send(dravik::Json(acked_));
        }
        app->update();
        return n;
    }
    // The generation is raised before the root renders again, so the render finds the new value.
    // The count of acknowledgements restarts because script() then returns the new page's
    // evaluation, whose received list starts empty.
    void new_page() {
        ++g_generation;
        acked_ = 0;
        app->dom.in_scope(app->dom.root_scope(), [] { g_rerender->set(g_generation); });
        app->update();
    }

    std::optional<dravik::WatchSender<proto::Frames>> frames;
    std::unique_ptr<dravik::test::TestApp> app;
    std::size_t acked_ = 0;
};

TEST_F(PlotLoopTask, WithoutFramesItPassesEveryTickAndResendsEveryTenthPass) {
    std::vector<int> sent_at;
    std::size_t seen = batches();
    ASSERT_EQ(seen, 0u) << "no pass before the first tick";
    for (int tick = 1; tick <= 25; ++tick) {
        app->advance(33ms);
        const std::size_t now = batches();
        EXPECT_LE(now - seen, 1u) << "one send per pass at most";
        if (now > seen) sent_at.push_back(tick);
        seen = now;
    }
    // With no frames each tick is one pass: the first draws the plot, and after that only passes
    // whose number is a multiple of ten send again.
    EXPECT_EQ(sent_at, (std::vector<int>{1, 10, 20}));
}

TEST_F(PlotLoopTask, AFrameIsDrawnAtOnceAndFramesBetweenPassesAreDrawnOnce) {
    app->advance(33ms);
    const std::size_t before = batches();
    // A watch channel keeps just its latest value, so the three sends before the update leave one
    // frame to draw.
    frames->send(curve_frames(frame(1.0f)));
    frames->send(curve_frames(frame(2.0f)));
    frames->send(curve_frames(frame(3.0f)));
    app->update();
    EXPECT_EQ(batches(), before + 1) << "the newest frame only, without waiting for the tick";
    EXPECT_TRUE(g_state->snapshot.peek().running);
    // The run's fill strip, rendered empty from the loop's own write, gets the next batch whole;
    // after it an unchanged plot sends nothing.
    app->advance(33ms);
    EXPECT_EQ(batches(), before + 2);
    app->advance(33ms);
    EXPECT_EQ(batches(), before + 2);
}

// The engine repeats its curve between hops with only its readouts moving: that draws nothing,
// while each drawn field changed on its own still reaches the page at once. One fixture per case,
// so no tenth-pass refresh falls among the passes counted.
struct CurveChange {
    // Also the suffix of the test's name, so it has to be unique and made of letters, digits or
    // underscores.
    const char* what;
    void (*change)(project::Snapshot&);
};

class PlotLoopRepeat : public PlotLoopTask, public ::testing::WithParamInterface<CurveChange> {};

TEST_P(PlotLoopRepeat, ARepeatedCurveDrawsNothingAndAChangedOneDrawsAtOnce) {
    // Values are picked so that each case shows in the drawing. Raising the gate to 0.8 puts every
    // point's 0.6 below it, the flat -40 dB impulse makes one changed column stand out, and 60 ms
    // is already over the 40 ms the window is at least given, so 120 ms differs.
    project::Snapshot base = frame(1.0f);
    for (tf::Point& p : base.points)
        p.coherence = 0.6f;  // above the gate of 0.5, below 0.8
    base.ir.assign(tf::kIrColumns, -40.0f);
    base.ir_ms = 60.0f;
    frames->send(curve_frames(base));
    app->update();
    ASSERT_EQ(batches(), 1u);
    app->advance(33ms);  // the run's fill strip is rendered and filled
    const std::size_t drawn = batches();
    ASSERT_EQ(drawn, 2u);

    project::Snapshot repeat = base;
    repeat.frames += 7;
    repeat.mic_db = -12.0f;
    frames->send(curve_frames(repeat));
    app->update();
    EXPECT_EQ(batches(), drawn) << "a repeated curve sends nothing";
    EXPECT_EQ(g_state->snapshot.peek().frames, repeat.frames) << "its readouts still go";

    // Starts from the repeat, not the base, so the case's own change is the only difference from
    // the frame sent last.
    project::Snapshot changed = repeat;
    GetParam().change(changed);
    frames->send(curve_frames(changed));
    app->update();
    EXPECT_EQ(batches(), drawn + 1);
}

INSTANTIATE_TEST_SUITE_P(
    DrawnFields, PlotLoopRepeat,
    ::testing::Values(CurveChange{"points",
                                  [](project::Snapshot& s) { s.points[100].mag_db += 3.0f; }},
                      CurveChange{"accumulated",
                                  [](project::Snapshot& s) {
                                      s.accumulating = true;
                                      s.accumulated = s.points;
                                      // Lowered by 2 dB so that the accumulated curve does not
                                      // coincide with the live one.
                                      for (tf::Point& p : s.accumulated)
                                          p.mag_db -= 2.0f;
                                  }},
                      CurveChange{"fill", [](project::Snapshot& s) { s.fill[4] = 0.9f; }},
                      CurveChange{"impulse", [](project::Snapshot& s) { s.ir[10] = -3.0f; }},
                      CurveChange{"window", [](project::Snapshot& s) { s.ir_ms = 120.0f; }},
                      CurveChange{"gate", [](project::Snapshot& s) { s.gate = 0.8f; }}),
    [](const ::testing::TestParamInfo<CurveChange>& info) { return info.param.what; });

TEST_F(PlotLoopTask, ANewPageGetsTheWholePlotAgain) {
    app->advance(33ms);
    ASSERT_EQ(batches(), 1u);
    app->advance(33ms);
    ASSERT_EQ(batches(), 1u);
    new_page();
    ASSERT_EQ(app->document->evaluations().size(), 2u) << "the script started in the new page";
    // The plot itself has not changed, and the old page got nothing on its second pass. A batch
    // here means the loop dropped what it remembered of the old page.
    app->advance(33ms);
    EXPECT_EQ(batches(), 1u);
}

TEST_F(PlotLoopTask, AGoneFramesChannelOnlyPacesTheLoop) {
    app->advance(33ms);
    frames.reset();
    app->update();
    std::size_t seen = batches();
    int sends = 0;
    for (int tick = 0; tick < 20; ++tick) {
        app->advance(33ms);
        const std::size_t now = batches();
        sends += static_cast<int>(now - seen);
        seen = now;
    }
    // Any twenty passes in a row hold exactly two multiples of ten, so the count does not depend
    // on where the loop stood when the channel closed.
    EXPECT_EQ(sends, 2) << "still drawing the window state, refreshed every tenth pass";
    // Window state still reaches the page: a changed setting draws at the next tick.
    app->dom.in_scope(app->dom.root_scope(), [] {
        // The last refresh was at pass 20 and the next is due at pass 30, so the one extra batch
        // after this tick comes from the setting.
        g_state->link.settings.update([](auto& e) { e.target = project::Curve::Flat; });
    });
    app->advance(33ms);
    EXPECT_EQ(batches(), seen + 1);
}

}  // namespace
}  // namespace kv::ui::window
