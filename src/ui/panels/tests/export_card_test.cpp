// The Export card on the framework's test page with a stand-in save dialog and console: its
// buttons and toggles, the route rows, Send all, and the confirmed console prompt's steps.
#include "ui/panels/export_card.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ui/panels/eq_tab.hpp"
#include "ui/panels/sidebar.hpp"
#include "ui/panels/tests/eq_fixtures.hpp"
#include "ui/panels/tests/fixtures.hpp"
#include "util/testing/scratch.hpp"

namespace kv::ui::panels {
namespace {

using namespace std::chrono_literals;
using dravik::ElementId;
using project::Parts;
using project::Route;
using project::Source;
using project::WingDest;

TEST(RouteText, TargetZoneAndThePartsThatAreOn) {
    // The seven flags stand in the order of the text built from all: EQ, Zone EQ, Air, HP, LP,
    // Delay, Pol. The second flag is on here, but the first case names no zone, so its text must
    // come out as EQ HP Delay, without Zone EQ.
    const Parts no_zone_parts{true, true, false, true, false, true, false};
    const Parts balcony_parts{true, true, true, false, false, false, true};
    const Parts all{true, true, true, true, true, true, true};
    const Parts none{false, false, false, false, false, false, false};
    struct Case {
        Route route;
        std::string text;
    };
    const Case cases[] = {
        {{"", no_zone_parts, WingDest{"bus 1"}}, "bus 1 \u2190: EQ HP Delay"},
        {{"Balcony", balcony_parts, WingDest{"bus 1"}}, "bus 1 \u2190 Balcony: EQ Zone EQ Air Pol"},
        {{"", none, WingDest{"bus 1"}}, "bus 1 \u2190: "},
        {{"Row 12", all, WingDest{"mtx 8"}}, "mtx 8 \u2190 Row 12: EQ Zone EQ Air HP LP Delay Pol"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(route_text(c.route), c.text);
}

TEST(RememberRoute, OneRoutePerTargetAndTheNewOneLast) {
    Source s = Source::named("Main");
    const Parts p;
    // Targets are compared with their case: Bus 1 is another target than bus 1. The new route
    // replaces the old bus 1 route although their zones differ, and it goes to the end instead of
    // taking the old place.
    s.routes = {{"", p, WingDest{"bus 1"}}, {"", p, WingDest{"ch 3"}}, {"", p, WingDest{"Bus 1"}}};
    remember_route(s, {"Balcony", p, WingDest{"bus 1"}});
    EXPECT_EQ(s.routes, (std::vector<Route>{{"", p, WingDest{"ch 3"}},
                                            {"", p, WingDest{"Bus 1"}},
                                            {"Balcony", p, WingDest{"bus 1"}}}));
    remember_route(s, {"", p, WingDest{"mtx 1"}});
    EXPECT_EQ(s.routes.size(), 4u);
    EXPECT_EQ(std::get<WingDest>(s.routes.back().dest).target, "mtx 1");
}

// The save dialog: remembers each request; never answers.
struct RecordingChooser : SaveFileChooser {
    void choose(const SaveRequest& request,
                std::function<void(std::optional<std::filesystem::path>)>) override {
        requests.push_back(request);
    }
    std::vector<SaveRequest> requests;
};

// What the card reaches outside the page, shared by the rendered component and the test body. The
// function made by console() keeps a pointer to this object, so a Scene must stay where it is
// while the page can still send.
struct Scene {
    test::ManualPool pool;
    std::shared_ptr<RecordingChooser> chooser = std::make_shared<RecordingChooser>();
    std::map<std::string, std::string> replies;             // plan text → reply
    std::vector<std::pair<std::string, std::string>> sent;  // (address, text)
    ConsoleAccess console() {
        return ConsoleAccess{
            pool.pool(), [this](std::string_view address, std::string_view text) {
                // Recorded before the lookup, so sent counts the exchanges that fail too. A text
                // without an entry in replies gives an error that holds the address, which the
                // checks of the status line rely on.
                sent.emplace_back(address, text);
                const auto it = replies.find(std::string(text));
                if (it == replies.end())
                    return Result<std::string>(Err("no reply from " + std::string(address)));
                return Result<std::string>(it->second);
            }};
    }
};
Scene* g_scene = nullptr;

dravik::Node card_child() {
    // The hook's value lasts across renders, so the pool and the console are provided in the first
    // render and not again. The tab gets the chooser as a prop and the other two by context.
    bool& provided = dravik::use_hook<bool>([] { return false; });
    if (!provided) {
        dravik::provide_context(g_scene->pool.pool());
        dravik::provide_context(g_scene->console());
        provided = true;
    }
    return dravik::el("div")
        .attr("class", "kv-list")
        .child(dravik::component(eq_tab_pane, EqTabProps{g_scene->chooser}, "eq_tab"));
}

// The page is not started in SetUp: a test first changes world.state and then calls start(). Two
// records are easy to mix up: sent() gives the strips passed on by the page, scene.sent the texts
// handed to the console.
class ExportCard : public test::LinkedPanels {
  protected:
    void SetUp() override {
        g_scene = &scene;
        world.child = card_child;
        // The literal is split because a hex escape takes in every hex digit after it: written in
        // one piece, \x07C would be the single character 0x7C, a vertical bar, instead of the
        // control character and a C.
        world.state.project.sources = {"Main", "Sub",
                                       "A/B\x07"
                                       "C"};
        world.state.project.design.sources.push_back(
            Source::named("A/B\x07"
                          "C"));
    }
    void TearDown() override { g_scene = nullptr; }

    // The card is found by its place, as the fifth kv-card div, so a card added or removed before
    // it shifts the index.
    ElementId card() const { return all("div", "kv-card").at(4); }
    std::vector<std::string> button_texts() const {
        std::vector<std::string> out;
        for (ElementId b : all("button"))
            out.push_back(app->page.text_content(b));
        return out;
    }
    // The card's buttons by their text, and the forget buttons (no text) in order.
    ElementId press_target(const std::string& label) const {
        std::function<std::optional<ElementId>(ElementId)> find =
            [&](ElementId id) -> std::optional<ElementId> {
            for (ElementId c : app->page.children(id)) {
                // The tag is read from the start of the element's HTML. The text must match in
                // full: Wing does not find a longer label that starts with it.
                if (app->page.html(c).rfind("<button", 0) == 0 &&
                    app->page.text_content(c) == label)
                    return c;
                if (auto f = find(c)) return f;
            }
            return std::nullopt;
        };
        const auto found = find(card());
        // ASSERT_TRUE needs a function that returns void, so a missing button is recorded here and
        // the caller goes on with element 0.
        EXPECT_TRUE(found) << label;
        return found.value_or(0);
    }
    void press(const std::string& label) { app->click(press_target(label)); }
    bool disabled(const std::string& label) const {
        return app->page.attribute(press_target(label), "disabled").has_value();
    }
    bool toggled(const std::string& label) const {
        return cls(press_target(label)).find("toggled") != std::string::npos;
    }
    std::vector<std::string> route_rows() const {
        std::vector<std::string> out;
        std::function<void(ElementId)> walk = [&](ElementId id) {
            for (ElementId c : app->page.children(id)) {
                if (cls(c) == "count") out.push_back(app->page.text_content(c));
                walk(c);
            }
        };
        walk(card());
        return out;
    }
    void select(const std::string& name) {
        on_ui([&] { st().selected_source.set(name); });
    }
    void set_parts(Parts p) {
        on_ui([&] { st().settings.update([&](settings::Settings& s) { s.wing_parts = p; }); });
    }
    void run_pool() {
        // A finished job can wake a task that queues the next exchange, and update() lets it do
        // so. The loop ends with the first pass that finds no job to run; without the updates a
        // Send all would stop after its first exchange.
        while (scene.pool.run_all() > 0)
            app->update();
    }

    // These two keep their order: xdg reads home's path when it is built. With XDG_CONFIG_HOME
    // pointing there, Settings::load() reads what the page saved in this test and not the settings
    // of whoever runs it.
    kv::test::ScratchDir home;
    kv::test::ScopedEnv xdg{"XDG_CONFIG_HOME", home.path().string()};
    Scene scene;
};

TEST_F(ExportCard, PartTogglesFollowTheStripsZonesAndSaveTheSelection) {
    project::Zone z;
    z.position = "Balcony";
    // Sub gets the zone and Main stays without one, so changing the selection shows or hides the
    // two zone toggles.
    world.state.project.design.sources[1].zones = {z};
    start();
    const std::vector<std::string> five = {"EQ", "HP", "LP", "Delay", "Polarity"};
    // The toggles' texts, row by row.
    auto shown = [&] {
        std::vector<std::string> out;
        for (ElementId box : app->page.children(card()))
            if (cls(box) == "horizontal space-between")
                for (ElementId b : app->page.children(box))
                    out.push_back(app->page.text_content(b));
        return out;
    };
    EXPECT_EQ(shown(), five);
    // Every part is on at first.
    EXPECT_TRUE(toggled("HP"));
    press("HP");
    EXPECT_FALSE(st().settings.peek().wing_parts.hp);
    EXPECT_FALSE(settings::Settings::load().wing_parts.hp) << "saved";
    EXPECT_FALSE(toggled("HP"));

    select("Sub");
    EXPECT_EQ(shown(),
              (std::vector<std::string>{"EQ", "HP", "LP", "Delay", "Polarity", "Zone EQ", "Air"}));
    EXPECT_TRUE(toggled("Air"));
    press("Air");
    EXPECT_FALSE(st().settings.peek().wing_parts.air);
    press("Air");
    select("Main");
    // The hidden flag keeps its value; the others as they were.
    const Parts now = st().settings.peek().wing_parts;
    EXPECT_EQ(now, (Parts{true, true, true, false, true, true, true}));
}

TEST_F(ExportCard, RoutesOfTheSelectedStripAndSendAllForAnyStripsRoutes) {
    const Parts eq{true, false, false, false, false, false, false};
    world.state.project.design.sources[1].routes = {
        {"", eq, WingDest{"ch 1"}}, {"", eq, WingDest{"ch 99"}}, {"", eq, WingDest{"bus 2"}}};
    start();
    on_ui([&] { st().settings.update([](auto& s) { s.wing_ip = "10.0.0.7"; }); });
    EXPECT_TRUE(route_rows().empty()) << "Main has no routes";
    const auto texts = button_texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Send all"), texts.end())
        << "another strip has";

    select("Sub");
    EXPECT_EQ(route_rows(), (std::vector<std::string>{"ch 1 \u2190: EQ", "ch 99 \u2190: EQ",
                                                      "bus 2 \u2190: EQ"}));
    // Send all: every route in order; the one whose plan is an error is not sent.
    scene.replies = {};
    press("Send all");
    run_pool();
    // ch 99 fails while its plan is made, so three routes give two exchanges, and a failed route
    // does not stop the ones after it. Its error still takes its place in the summary below.
    ASSERT_EQ(scene.sent.size(), 2u);
    EXPECT_EQ(scene.sent[0].first, "10.0.0.7");
    EXPECT_EQ(st().status_message.peek(),
              "Wing ch 1: no reply from 10.0.0.7, ch 99: no such Wing target: ch 99, bus 2: no "
              "reply from 10.0.0.7");

    // Forgetting the second route changes the strip only.
    std::vector<ElementId> forget;
    std::function<void(ElementId)> walk = [&](ElementId id) {
        for (ElementId c : app->page.children(id)) {
            // A route row has two children, the count text and then its forget button, which has
            // no text for press_target to find it by.
            if (cls(c) == "row" && app->page.children(c).size() == 2 &&
                cls(app->page.children(c)[0]) == "count")
                forget.push_back(app->page.children(c)[1]);
            walk(c);
        }
    };
    walk(card());
    ASSERT_EQ(forget.size(), 3u);
    scene.sent.clear();
    // Index 1 is the ch 99 route; of ch 1, ch 99 and bus 2 the first and last stay, so bus 2 moves
    // up to index 1.
    app->click(forget[1]);
    const auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].routes.size(), 2u);
    EXPECT_EQ(std::get<WingDest>(out[0].routes[1].dest).target, "bus 2");
    EXPECT_TRUE(scene.sent.empty());
}

TEST_F(ExportCard, ButtonsNeedASourceAndStartTheirExports) {
    world.state.project.sources.clear();
    world.state.project.design.sources.clear();
    start();
    for (const char* b : {"Text", "Galileo file", "Wing"})
        EXPECT_TRUE(disabled(b)) << b;

    on_ui([&] {
        lnk().sources.set({"Main",
                           "A/B\x07"
                           "C"});
        lnk().design.set({Source::named("Main"), Source::named("A/B\x07"
                                                               "C")});
    });
    EXPECT_FALSE(disabled("Wing"));
    press("Wing");
    EXPECT_EQ(st().prompt.peek(), state::PromptKind(state::prompt::WingSend{"bus 1"}));
    on_ui([&] {
        // The open prompt is closed before the target changes. The next press must take the target
        // from the settings at that moment, mtx 3 instead of bus 1.
        st().prompt.set(std::nullopt);
        st().settings.update([](auto& s) { s.wing_target = "mtx 3"; });
    });
    press("Wing");
    EXPECT_EQ(st().prompt.peek(), state::PromptKind(state::prompt::WingSend{"mtx 3"}));

    // A name with a slash and a control character is one plain file name in the dialog.
    set_parts(Parts{true, false, false, false, false, false, false});
    select(
        "A/B\x07"
        "C");
    press("Galileo file");
    press("Text");
    // Both presses wait for the same pause, so one step of the clock opens both dialogs, in the
    // order of the presses: request 0 is the Galileo file, request 1 the text.
    app->advance(kSaveDialogPause);
    ASSERT_EQ(scene.chooser->requests.size(), 2u) << st().status_message.peek();
    const std::string proposed = scene.chooser->requests[0].default_name;
    EXPECT_TRUE(proposed.ends_with(".galileoOutputEqualization")) << proposed;
    EXPECT_EQ(proposed.find('/'), std::string::npos) << proposed;
    EXPECT_TRUE(std::none_of(proposed.begin(), proposed.end(), [](char c) {
        // Where char is signed, a byte of a UTF-8 name such as 0xC3 is negative and would count as
        // below 0x20 without the cast.
        return static_cast<unsigned char>(c) < 0x20;
    })) << proposed;
    EXPECT_EQ(scene.chooser->requests[1].filter.extensions, std::vector<std::string>{"txt"});
}

class WingPrompt : public ExportCard {
  protected:
    void SetUp() override {
        ExportCard::SetUp();
        project::Zone z;
        z.position = "Balcony";
        world.state.project.design.sources[0].zones = {z};
        start();
        set_parts(Parts{true, false, false, false, false, false, false});
    }
    ExportContext context() { return export_context(st(), scene.chooser, scene.console()); }
    void confirm(const std::string& target, const std::string& address) {
        on_ui([&] { send_strip_to_wing(context(), target, address); });
        run_pool();
    }
};

TEST_F(WingPrompt, StoresTheAddressRemembersTheRouteThenSends) {
    confirm("bus 1", "10.0.0.9");
    EXPECT_EQ(st().settings.peek().wing_ip, "10.0.0.9");
    EXPECT_EQ(st().settings.peek().wing_target, "bus 1");
    const settings::Settings saved = settings::Settings::load();
    EXPECT_EQ(saved.wing_ip, "10.0.0.9");
    EXPECT_EQ(saved.wing_target, "bus 1");
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    // The route is remembered although the console did not answer, so a failed send does not take
    // it back. Its zone is empty because no zone is marked yet.
    EXPECT_EQ(out[0].routes,
              (std::vector<Route>{
                  {"", Parts{true, false, false, false, false, false, false}, WingDest{"bus 1"}}}));
    ASSERT_EQ(scene.sent.size(), 1u);
    EXPECT_EQ(scene.sent[0].first, "10.0.0.9");
    EXPECT_EQ(st().status_message.peek(), "Wing send failed: no reply from 10.0.0.9");

    // Again to bus 1 from the zone: one route to bus 1, the new one, with its zone; a reply.
    scene.replies[scene.sent[0].second] = "OK";
    // The mark picks Balcony, yet the plan's text stays the same as in the first send, because the
    // zone EQ part is off. The reply above is stored under that text; another text would get none
    // and fail the last check.
    on_ui([&] { st().eq_mark.set(0); });
    confirm("bus 1", "10.0.0.9");
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].routes.size(), 1u);
    EXPECT_EQ(out[0].routes[0].zone, "Balcony");
    EXPECT_TRUE(st().status_message.peek().starts_with("Wing bus 1: "))
        << st().status_message.peek();
}

TEST_F(WingPrompt, APlanErrorOrALinkDownSendsAndRemembersNothing) {
    // The target is stored even though its plan fails, while no strip and no console text goes
    // out.
    confirm("ch 99", "10.0.0.9");
    EXPECT_EQ(st().status_message.peek(), "no such Wing target: ch 99");
    EXPECT_EQ(st().settings.peek().wing_target, "ch 99") << "what was typed is kept";
    set_parts(Parts{false, false, false, false, false, false, false});
    confirm("bus 1", "10.0.0.9");
    EXPECT_EQ(st().status_message.peek(), "nothing selected to send");
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(scene.sent.empty());

    // The engine would drop the route: the send is refused as well.
    set_parts(Parts{true, false, false, false, false, false, false});
    // This flag is shared by the whole test program, so it has to be set back at the end. The
    // checks in between are EXPECTs, which do not leave the test early.
    link::link_connected.store(false);
    confirm("bus 1", "10.0.0.9");
    EXPECT_EQ(st().status_message.peek(), kNotConnected);
    EXPECT_TRUE(strip("Main").routes.empty());
    EXPECT_TRUE(scene.sent.empty());
    link::link_connected.store(true);
}

}  // namespace
}  // namespace kv::ui::panels
