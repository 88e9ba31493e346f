// The plot handles on the framework's test page: markup, the drag mapping, presses and the
// wheel, and the task that turns the page-wide listeners' messages into drags.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "dravik/dravik.hpp"
#include "dravik/testing/fake_mounted_element.hpp"
#include "dravik/testing/test_app.hpp"
#include "shared-ui/window_listeners.hpp"
#include "ui/plot/detail/handles.hpp"
#include "ui/plot/handles.hpp"

namespace kv::ui::plot {
namespace {

using dravik::Json;
using dravik::Node;
using dravik::test::TestApp;

std::vector<PlotHandle> handles_shown;
std::vector<std::tuple<std::size_t, float, float>> drags;
std::vector<std::pair<std::size_t, float>> wheels;

Node handles_root() {
    return dravik::el("div").child(dravik::component(
        plot_handles,
        PlotHandlesProps{
            .handles = handles_shown,
            .on_drag = [](std::size_t i, float f, float l) { drags.emplace_back(i, f, l); },
            .on_wheel = [](std::size_t i, float a) { wheels.emplace_back(i, a); }},
        "plot_handles"));
}

const std::vector<PlotHandle> kThree = {
    {.label = "1",
     .title = "Band 1",
     .kind = HandleKind::Dot,
     .freq_hz = 1000.0f,
     .level_db = 6.0f},
    {.title = "Gain 1",
     .class_ = "shaping",
     .kind = HandleKind::LineH,
     .span_lo_hz = 20.0f,
     .span_hi_hz = 200.0f,
     .freq_hz = 63.2f,
     .level_db = -3.0f},
    {.title = "Knee 1", .class_ = "xover off", .kind = HandleKind::LineV, .freq_hz = 200.0f},
};

TEST(PlotHandlesMarkupTest, ClassesAndPlacesOfEachKind) {
    handles_shown = {
        kThree[0],
        kThree[1],
        kThree[2],
        {.label = "2", .class_ = "off", .freq_hz = 20.0f, .level_db = 25.0f},
        {.label = "3", .freq_hz = 40000.0f, .level_db = -25.0f},
    };
    TestApp app(handles_root);
    EXPECT_EQ(
        app.html(),
        R"(<div><div class="tf-handles">)"
        R"(<div class="tf-handle  touch-drag no-hold-menu" style="left: 56.632336%; top: 35.000004%" )"
        R"(title="Band 1">1</div>)"
        R"(<div class="tf-handle line h shaping touch-drag no-hold-menu" )"
        R"(style="left: 0%; width: 33.333336%; top: 57.5%" title="Gain 1"></div>)"
        R"(<div class="tf-handle line v xover off touch-drag no-hold-menu" )"
        R"(style="left: 33.333336%; top: 0; height: 100%" title="Knee 1"></div>)"
        R"(<div class="tf-handle off touch-drag no-hold-menu" style="left: 0%; top: 0%" )"
        R"(title="">2</div>)"
        R"(<div class="tf-handle  touch-drag no-hold-menu" style="left: 110.03434%; )"
        R"(top: 100%" title="">3</div></div></div>)");
}

TEST(PlotHandlesMarkupTest, TheDragMapsThePointerOntoTheBoxAndClampsAtItsEdges) {
    const HandleDrag d{.index = 4, .origin_x = 10, .origin_y = 20, .width = 1000, .height = 400};
    struct Case {
        double x, y;
        float freq, level;
    };
    const Case cases[] = {
        {10, 20, 20.0f, 20.0f},         // top left corner
        {1010, 420, 20000.0f, -20.0f},  // bottom right corner
        {510, 220, 632.4555f, 0.0f},    // the middle
        {-500, 220, 20.0f, 0.0f},       // left of the box
        {3000, 220, 20000.0f, 0.0f},    // right of it
        {510, -80, 632.4555f, 20.0f},   // above
        {510, 900, 632.4555f, -20.0f},  // below
    };
    for (const auto& c : cases) {
        const auto p = drag_point(d, c.x, c.y);
        ASSERT_TRUE(p);
        EXPECT_NEAR(p->first, c.freq, c.freq * 1e-5) << c.x << ", " << c.y;
        EXPECT_NEAR(p->second, c.level, 1e-4) << c.x << ", " << c.y;
    }
    EXPECT_FALSE(drag_point(HandleDrag{.index = 4}, 10, 20)) << "not measured yet";
    EXPECT_FALSE(drag_point(HandleDrag{.index = 4, .width = 100}, 10, 20));
}

constexpr std::string_view kBlur = "if (document.activeElement) document.activeElement.blur();";

class HandlesTest : public ::testing::Test {
  protected:
    HandlesTest() : app((handles_shown = kThree, handles_root)) {
        drags.clear();
        wheels.clear();
    }
    dravik::ElementId handle(std::size_t i) const {
        return app.page.children(*app.page.find("div", "class", "tf-handles")).at(i);
    }
    std::size_t blurs() const {
        const auto s = app.document->scripts();
        return static_cast<std::size_t>(std::count(s.begin(), s.end(), std::string(kBlur)));
    }
    TestApp app;
};

TEST_F(HandlesTest, APrimaryPressOrAFingerTakesTheEventAndFocus) {
    struct Case {
        const char* event;
        dravik::EventPayload data;
        bool takes;
    };
    const auto mouse = [](std::int64_t button) {
        dravik::MouseData m;
        m.button = button;
        return m;
    };
    const auto pointer = [](const char* type, bool primary) {
        dravik::PointerData p;
        p.pointer_type = type;
        p.is_primary = primary;
        return p;
    };
    const Case cases[] = {
        {"mousedown", mouse(0), true},
        // Other buttons go on to the parents as the page sent them.
        {"mousedown", mouse(1), false},
        {"mousedown", mouse(2), false},
        // A finger's mousedown comes only with a tap, after it lifts: its pointerdown starts the
        // drag. Mouse and pen press through mousedown.
        {"pointerdown", pointer("touch", true), true},
        {"pointerdown", pointer("touch", false), false},
        {"pointerdown", pointer("mouse", true), false},
        {"pointerdown", pointer("pen", true), false},
    };
    std::size_t expected_blurs = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(app.dispatch(c.event, handle(0), c.data), c.takes) << c.event;
        if (c.takes) ++expected_blurs;
        EXPECT_EQ(blurs(), expected_blurs) << c.event;
    }
}

TEST_F(HandlesTest, TheWheelOverADotReportsPixelsAndOverALineOnlyStopsTheScroll) {
    struct Case {
        std::size_t handle;
        double delta;
        std::int64_t mode;
        std::optional<float> reported;
    };
    const Case cases[] = {
        {0, -7.5, 0, -7.5f},     {0, 3, 1, 60.0f},        {0, -1, 2, -100.0f},
        {1, 3, 1, std::nullopt}, {2, 3, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        wheels.clear();
        dravik::WheelData w;
        w.delta_y = c.delta;
        w.delta_mode = c.mode;
        EXPECT_TRUE(app.dispatch("wheel", handle(c.handle), w)) << "the page never scrolls";
        if (c.reported) {
            ASSERT_EQ(wheels.size(), 1u);
            EXPECT_EQ(wheels[0], std::make_pair(c.handle, *c.reported));
        } else {
            EXPECT_TRUE(wheels.empty());
        }
    }
}

// The listener task on one installation's channel, with the drag signal in the test's hands.
std::optional<detail::DragSignal> drag_signal;
Node listener_root() {
    auto drag = dravik::use_signal([] { return std::optional<HandleDrag>(); });
    drag_signal = drag;
    dravik::use_task([drag] {
        return detail::plot_pointer_listener(
            dravik::eval("listeners"), drag,
            OnDrag([](std::size_t i, float f, float l) { drags.emplace_back(i, f, l); }));
    });
    return dravik::el("div");
}

class PointerListenerTest : public ::testing::Test {
  protected:
    PointerListenerTest() : app(listener_root) {
        drags.clear();
        app.update();
    }
    ~PointerListenerTest() override { drag_signal.reset(); }
    void message(Json m) {
        app.document->evaluations().at(0)->send(std::move(m));
        app.update();
    }
    void move(Json x, Json y) { message({{"type", "mousemove"}, {"pageX", x}, {"pageY", y}}); }
    // The box at (10, 120) in the page, 1000 × 400 px.
    static constexpr HandleDrag kMeasured{
        .index = 2, .origin_x = 10, .origin_y = 120, .width = 1000, .height = 400};
    TestApp app;
};

TEST_F(PointerListenerTest, MovesOfAMeasuredDragAreReportedUntilARelease) {
    move(510, 320);
    EXPECT_TRUE(drags.empty()) << "no drag";
    drag_signal->set(HandleDrag{.index = 2});
    move(510, 320);
    EXPECT_TRUE(drags.empty()) << "pressed, not measured yet";
    drag_signal->set(kMeasured);
    move(510, 320);
    move(1010.0, 120);
    ASSERT_EQ(drags.size(), 2u);
    EXPECT_EQ(std::get<0>(drags[0]), 2u);
    EXPECT_NEAR(std::get<1>(drags[0]), 632.4555f, 0.01f);
    EXPECT_NEAR(std::get<2>(drags[0]), 0.0f, 1e-4f);
    EXPECT_EQ(drags[1], std::make_tuple(std::size_t{2}, 20000.0f, 20.0f));
    // Dropped: moves without numbers, other types, no type; a cancel does not end the drag.
    move("510", 320);
    message({{"type", "mousemove"}, {"pageX", 510}});
    message({{"type", "pointercancel"}, {"pointerId", 3}});
    message({{"type", "keydown"}, {"code", "Space"}});
    message({{"type", 7}});
    message(Json::array({"mousemove", 1, 2}));
    EXPECT_EQ(drags.size(), 2u);
    move(510, 320);
    EXPECT_EQ(drags.size(), 3u);
    message({{"type", "mouseup"}, {"button", 0}});
    EXPECT_FALSE(drag_signal->peek());
    move(510, 320);
    EXPECT_EQ(drags.size(), 3u);
    message({{"type", "mouseup"}, {"button", 2}});
    EXPECT_FALSE(drag_signal->peek()) << "a release with no drag leaves none";
}

TEST_F(PointerListenerTest, EndsWithTheInstallationsChannel) {
    drag_signal->set(kMeasured);
    app.document->evaluations().at(0)->drop();
    app.update();
    message({{"type", "mouseup"}, {"button", 0}});
    EXPECT_TRUE(drag_signal->peek()) << "nothing reads the channel any more";
}

// The whole component: a press, the box measured through its mounted element and the page's
// scroll, and moves and releases through its page-wide listeners, under a host whose page
// generation the test moves.
struct Host {
    std::uint32_t generation = 0;
    std::optional<dravik::Signal<std::uint32_t>> render;
    std::optional<dravik::Signal<bool>> shown;
};
Host* host = nullptr;

std::uint32_t host_generation() {
    return host->generation;
}

Node hosted_root() {
    auto render = dravik::use_signal([] { return std::uint32_t{0}; });
    auto shown = dravik::use_signal([] { return true; });
    host->render = render;
    host->shown = shown;
    (void)render.read();
    if (!shown.read()) return dravik::el("div");
    return handles_root();
}

constexpr std::string_view kScroll = "dravik.send([window.scrollX, window.scrollY]);";
constexpr std::string_view kInstall = "const K = ";

class HandlesDragTest : public ::testing::Test {
  protected:
    HandlesDragTest() : app((host = &h, handles_shown = kThree, hosted_root)) {
        app.dom.provide_root_context(dravik::PageGeneration{&host_generation});
        drags.clear();
        box_element = std::make_shared<dravik::test::FakeMountedElement>();
        app.dispatch("mounted", app.page.find("div", "class", "tf-handles").value(),
                     dravik::MountedData{box_element});
    }
    ~HandlesDragTest() override { host = nullptr; }

    using Evaluation = dravik::test::FakeDocument::Evaluation;
    // The evaluations whose script starts with `head`, oldest first.
    std::vector<Evaluation*> evaluations(std::string_view head) const {
        std::vector<Evaluation*> out;
        for (const auto& e : app.document->evaluations())
            if (e->script().starts_with(head)) out.push_back(e.get());
        return out;
    }
    Evaluation& listeners() const {
        const auto all = evaluations(kInstall);
        return *all.at(all.size() - 1);  // throws, and fails the test, when none
    }
    void press(std::size_t i) {
        dravik::MouseData m;
        m.button = 0;
        const auto id = app.page.children(*app.page.find("div", "class", "tf-handles")).at(i);
        ASSERT_TRUE(app.dispatch("mousedown", id, m));
    }
    void scroll_reply(Json reply) {
        const auto all = evaluations(kScroll);
        all.at(all.size() - 1)->send(std::move(reply));
        app.update();
    }
    void page_message(Json m) {
        listeners().send(std::move(m));
        app.update();
    }
    void move(double x, double y) {
        page_message({{"type", "mousemove"}, {"pageX", x}, {"pageY", y}});
    }
    void release() { page_message({{"type", "mouseup"}, {"button", 0}}); }

    Host h;
    TestApp app;
    std::shared_ptr<dravik::test::FakeMountedElement> box_element;
};

using Drag = std::tuple<std::size_t, float, float>;

// The drags heard, each within float rounding of one expected.
void expect_drags(const std::vector<Drag>& expected, const std::string& what = {}) {
    ASSERT_EQ(drags.size(), expected.size()) << what;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto [index, freq, level] = expected[i];
        EXPECT_EQ(std::get<0>(drags[i]), index) << what;
        EXPECT_NEAR(std::get<1>(drags[i]), freq, freq * 1e-5f) << what;
        EXPECT_NEAR(std::get<2>(drags[i]), level, 1e-4f) << what;
    }
}

TEST_F(HandlesDragTest, APressedHandleFollowsThePointerAcrossThePageUntilTheRelease) {
    press(0);
    move(510, 350);
    EXPECT_TRUE(drags.empty()) << "moves before the measurement are ignored";
    ASSERT_EQ(box_element->requests(), 1u);
    box_element->answer(0, dravik::test::FakeMountedElement::rect(10, 120, 1000, 400));
    app.update();
    move(510, 350);
    EXPECT_TRUE(drags.empty()) << "the page's scroll is not known yet";
    scroll_reply(Json::array({0, 30}));
    // The box starts at (10, 150) in the page.
    move(510, 350);   // its middle
    move(-90, 50);    // left of it and above
    move(2000, 900);  // right of it and below
    expect_drags({{0, 632.4555f, 0.0f}, {0, 20.0f, 20.0f}, {0, 20000.0f, -20.0f}});
    release();
    move(510, 350);
    EXPECT_EQ(drags.size(), 3u);
}

TEST_F(HandlesDragTest, APressEndedOrReplacedBeforeItsMeasurementLeavesNoDrag) {
    press(0);
    release();
    box_element->answer(0, dravik::test::FakeMountedElement::rect(10, 120, 1000, 400));
    app.update();
    scroll_reply(Json::array({0, 0}));
    move(510, 320);
    EXPECT_TRUE(drags.empty()) << "released before the box was measured";

    press(0);
    press(2);  // before the first press was measured
    box_element->answer(1, dravik::test::FakeMountedElement::rect(0, 0, 100, 100));
    app.update();
    scroll_reply(Json::array({0, 0}));
    move(50, 50);
    EXPECT_TRUE(drags.empty()) << "the first press's answer measures nothing";
    box_element->answer(2, dravik::test::FakeMountedElement::rect(10, 120, 1000, 400));
    app.update();
    scroll_reply(Json::array({0, 0}));
    move(510, 320);
    expect_drags({{2, 632.4555f, 0.0f}});
}

TEST_F(HandlesDragTest, AScrollReplyOfAnotherShapeOrTooLateCountsAsAnUnscrolledPage) {
    struct Case {
        const char* what;
        std::optional<Json> reply;  // none: no answer within 200 ms
    };
    const Case cases[] = {
        {"three numbers", Json::array({5, 30, 1})},
        {"strings", Json::array({"5", "30"})},
        {"an object", Json{{"x", 5}, {"y", 30}}},
        {"no answer", std::nullopt},
    };
    box_element->answer_at_once(dravik::test::FakeMountedElement::rect(10, 120, 1000, 400));
    for (const auto& c : cases) {
        drags.clear();
        press(1);
        if (c.reply) {
            scroll_reply(*c.reply);
        } else {
            app.advance(std::chrono::milliseconds(199));
            move(510, 320);
            EXPECT_TRUE(drags.empty()) << "still waiting at 199 ms";
            app.advance(std::chrono::milliseconds(1));
        }
        move(510, 320);
        expect_drags({{1, 632.4555f, 0.0f}}, c.what);
        release();
    }
}

TEST_F(HandlesDragTest, ANewPageGenerationReinstallsTheListenersUnderTheSameKey) {
    ASSERT_EQ(evaluations(kInstall).size(), 1u);
    const std::string script = listeners().script();
    Evaluation& old = listeners();
    h.generation = 1;
    h.render->set(1);
    app.update();
    ASSERT_EQ(evaluations(kInstall).size(), 2u);
    EXPECT_EQ(listeners().script(), script);

    box_element->answer_at_once(dravik::test::FakeMountedElement::rect(10, 120, 1000, 400));
    press(0);
    scroll_reply(Json::array({0, 0}));
    old.send(Json{{"type", "mousemove"}, {"pageX", 10}, {"pageY", 120}});
    app.update();
    EXPECT_TRUE(drags.empty()) << "the old page's channel is no longer read";
    move(510, 320);
    expect_drags({{0, 632.4555f, 0.0f}});
}

TEST_F(HandlesDragTest, LeavingTheTreeTakesTheListenersDown) {
    const std::string install = listeners().script();
    const std::string key = install.substr(install.find('"') + 1, 36);
    EXPECT_EQ(install, shared_ui::window_listeners_script(key));
    h.shown->set(false);
    app.update();
    ASSERT_FALSE(app.document->evaluations().empty());
    EXPECT_EQ(app.document->evaluations().back()->script(),
              shared_ui::remove_window_listeners_script(key));
}

}  // namespace
}  // namespace kv::ui::plot
