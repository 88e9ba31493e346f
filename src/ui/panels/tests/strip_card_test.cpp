// The strip card and its filter rows on the test page: what each control sends, whole, and what
// the rows offer.
#include "ui/panels/strip_card.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/panels/tests/fixtures.hpp"

namespace kv::ui::panels {
namespace {

using project::FilterKind;
using project::Source;

// Both sides share twelve options, four LR and eight BW. The high-pass adds "2nd" and "ell" to
// make 14, the low-pass adds "lp" to make 13.
TEST(FilterRows, TheOptionsOfEachSide) {
    const auto hp = filter_type_labels(false);
    const auto lp = filter_type_labels(true);
    ASSERT_EQ(hp.size(), 14u);
    ASSERT_EQ(lp.size(), 13u);
    std::vector<std::string> values;
    for (const auto& o : hp)
        values.push_back(o.value);
    // A value is the short name of the kind, a space and the slope, the form filter_choice_edit
    // reads back.
    EXPECT_EQ(values, (std::vector<std::string>{"LR 12", "LR 24", "LR 36", "LR 48", "BW 6", "BW 12",
                                                "BW 18", "BW 24", "BW 30", "BW 36", "BW 42",
                                                "BW 48", "2nd 12", "ell 24"}));
    // The LR and BW labels add 90 degrees for each 6 dB of slope: 24 dB gives 360 and 18 dB gives
    // 270. The last two Galileo labels, 120 and 150 degrees at 24 dB, do not follow that rule.
    EXPECT_EQ(hp[1].label, "LR 24  360°");
    EXPECT_EQ(hp[3].label, "LR 48  720°");
    EXPECT_EQ(hp[4].label, "BW 6  90°");
    EXPECT_EQ(hp[6].label, "BW 18  270°");
    EXPECT_EQ(hp[12].label, "Galileo 2nd  180°");
    EXPECT_EQ(hp[13].label, "Galileo ell  120°");
    EXPECT_EQ(lp.back().value, "lp 24");
    EXPECT_EQ(lp.back().label, "Galileo lp  150°");
    // Without the Galileo entries at the end, the two lists are equal in values, labels and order.
    EXPECT_EQ(std::vector(lp.begin(), lp.end() - 1), std::vector(hp.begin(), hp.end() - 2));
}

// The value identifies an option in the list, while the trigger is the text on the closed
// dropdown. LR and BW show their slope there; the Galileo kinds show the short name alone.
TEST(FilterRows, TriggerAndValueTexts) {
    struct Case {
        FilterKind kind;
        std::uint8_t slope;
        std::string value, trigger;
    };
    const Case cases[] = {
        {FilterKind::LinkwitzRiley, 24, "LR 24", "LR 24"},
        {FilterKind::Butterworth, 6, "BW 6", "BW 6"},
        // A slope the kind does not offer: its value matches no option.
        {FilterKind::GalileoHp, 24, "2nd 24", "2nd"},
        {FilterKind::GalileoLp, 24, "lp 24", "lp"},
        {FilterKind::GalileoElliptic, 24, "ell 24", "ell"},
    };
    for (const Case& c : cases) {
        project::Filter f;
        f.kind = c.kind;
        f.slope_db = c.slope;
        EXPECT_EQ(filter_choice_value(f), c.value);
        EXPECT_EQ(filter_trigger_text(f), c.trigger);
    }
}

// The text is split at its first space, kind before and slope after. In "BW 1 2" the slope part is
// "1 2", which is no number, so the slope becomes 24. "BW 256" does not fit the 8-bit slope and
// gives 24 too, as does a negative or empty one, while "+36" is accepted. With no space, as in
// "BW" or empty text, the filter stays as it was.
TEST(FilterRows, ReadingAChosenValueBack) {
    struct Case {
        std::string value;
        FilterKind kind;
        std::uint8_t slope;
    };
    // From LR 48 each time; on and the corner never change.
    const Case cases[] = {
        {"BW 18", FilterKind::Butterworth, 18},   {"2nd 12", FilterKind::GalileoHp, 12},
        {"lp 24", FilterKind::GalileoLp, 24},     {"ell +36", FilterKind::GalileoElliptic, 36},
        {"XX 12", FilterKind::LinkwitzRiley, 12}, {"BW 256", FilterKind::Butterworth, 24},
        {"BW ", FilterKind::Butterworth, 24},     {"BW -6", FilterKind::Butterworth, 24},
        {"BW 1 2", FilterKind::Butterworth, 24},  {"BW", FilterKind::LinkwitzRiley, 48},
        {"", FilterKind::LinkwitzRiley, 48},      {" 6", FilterKind::LinkwitzRiley, 6},
    };
    for (const Case& c : cases) {
        // Starting from 48 keeps the two outcomes apart: 24 means the slope fell back, 48 means
        // the filter was not touched.
        project::Filter f{true, FilterKind::LinkwitzRiley, 48, 350.0f};
        filter_choice_edit(f, c.value);
        EXPECT_EQ(f, (project::Filter{true, c.kind, c.slope, 350.0f})) << '"' << c.value << '"';
    }
}

// What the card's surroundings share with a test: the flag that lets Align be pressed, and the
// names the align callback was called with.
struct CardScene {
    bool align_enabled = true;
    std::vector<std::string> aligned;
};
// card_child is a plain function and reaches the fixture's scene through this pointer, which is
// valid only between SetUp and TearDown.
CardScene* g_scene = nullptr;

// The card of Main, its changes sent as the Align tab sends them.
dravik::Node card_child() {
    // The strip, the design and align_enabled are read anew whenever this renders, so a changed
    // flag reaches the card only with the next render.
    const auto& s = *dravik::use_context<state::WindowState>();
    return dravik::component(
        strip_card,
        StripCardProps{"Main",
                       {strip_by_name(s.link.design, "Main")},
                       s.link.design,
                       [link = s.link](Source strip) { link::send_design(link, std::move(strip)); },
                       [](std::string name) { g_scene->aligned.push_back(name); },
                       g_scene->align_enabled},
        "strip_card");
}

class StripCard : public test::LinkedPanels {
  protected:
    void SetUp() override {
        // Must be set before start(), because card_child dereferences it when it renders.
        g_scene = &scene;
        // Gain, delay, polarity and both filters are set away from what Reset restores, so a
        // control that misses its field shows up. The bands, shaping and zone are there to show
        // that they survive.
        Source main = Source::named("Main");
        main.gain_db = 3.0f;
        main.delay_ms = 2.5f;
        main.invert = true;
        main.hp = project::Filter{true, FilterKind::Butterworth, 12, 80.0f};
        main.lp = project::Filter{false, FilterKind::GalileoLp, 24, 900.0f};
        main.bands[0] = project::Band{70.0f, -3.0f, 4.0f, true, project::BandKind::Peak};
        main.shaping.on = true;
        project::Zone z;
        z.position = "FOH";
        main.zones = {z};
        // The state and the child are put into the world before start(), so the card's first
        // render already shows this strip.
        world.state.project.design.sources[0] = main;
        world.child = card_child;
        start();
    }
    void TearDown() override { g_scene = nullptr; }
    Source main() const { return world.state.project.design.sources[0]; }

    // gain, delay, HP corner, LP corner
    dravik::ElementId input(std::size_t k) { return all("input").at(k); }
    // HP, LP
    dravik::ElementId dropdown(std::size_t k) {
        return all("div", "dropdown-container dropdown no-min-width fill").at(k);
    }
    dravik::ElementId button(const std::string& label) { return app->element("button", label); }

    CardScene scene;
};

// Every case acts on the same starting strip and expects one message: that strip, whole, with only
// the named fields changed.
TEST_F(StripCard, EachControlSendsTheWholeStrip) {
    struct Case {
        std::string what;
        std::function<void()> act;
        std::function<void(Source&)> expect;
    };
    const std::vector<Case> cases = {
        {"Gain 80 is held at 60", [&] { type(input(0), "80"); },
         [](Source& s) { s.gain_db = 60.0f; }},
        {"Gain -2.5", [&] { type(input(0), "-2.5"); }, [](Source& s) { s.gain_db = -2.5f; }},
        {"Gain's plus steps half a dB", [&] { app->click(all("button").at(3)); },
         [](Source& s) { s.gain_db = 3.5f; }},
        {"Delay -5 is 0", [&] { type(input(1), "-5"); }, [](Source& s) { s.delay_ms = 0.0f; }},
        {"Delay 2000 is held at 1000", [&] { type(input(1), "2000"); },
         [](Source& s) { s.delay_ms = 1000.0f; }},
        {"Delay 12.34", [&] { type(input(1), "12.34"); }, [](Source& s) { s.delay_ms = 12.34f; }},
        {"Polarity", [&] { app->click(button("Inverted")); }, [](Source& s) { s.invert = false; }},
        {"Reset: gain, delay, polarity and both filters; bands, shaping, zones stay",
         [&] { app->click(button("Reset")); },
         [](Source& s) {
             s.gain_db = 0.0f;
             s.delay_ms = 0.0f;
             s.invert = false;
             // Reset restores the kind, slope and corner as well as switching off: the high-pass
             // goes from BW 12 at 80 Hz to LR 24 at 100 Hz.
             s.hp = project::Filter{false, FilterKind::LinkwitzRiley, 24, 100.0f};
             s.lp = project::Filter{false, FilterKind::LinkwitzRiley, 24, 100.0f};
         }},
        {"HP off", [&] { app->click(button("HP")); }, [](Source& s) { s.hp.on = false; }},
        {"LP on", [&] { app->click(button("LP")); }, [](Source& s) { s.lp.on = true; }},
        {"HP corner 5 is 10", [&] { type(input(2), "5"); }, [](Source& s) { s.hp.hz = 10.0f; }},
        {"HP corner 30000 is held at 24000", [&] { type(input(2), "30000"); },
         [](Source& s) { s.hp.hz = 24000.0f; }},
        {"HP type LR 48", [&] { choose(dropdown(0), "LR 48  720°"); },
         [](Source& s) {
             // One choice sets kind and slope together; the filter stays on and its corner stays
             // at 80 Hz.
             s.hp.kind = FilterKind::LinkwitzRiley;
             s.hp.slope_db = 48;
         }},
        {"LP type BW 18 leaves it off", [&] { choose(dropdown(1), "BW 18  270°"); },
         [](Source& s) {
             // Choosing a type does not switch the filter on, and its 900 Hz corner is kept.
             s.lp.kind = FilterKind::Butterworth;
             s.lp.slope_db = 18;
         }},
    };
    const Source before = main();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.act();
        Source expected = before;
        c.expect(expected);
        // Comparing whole lists also catches a control that sends twice or not at all.
        EXPECT_EQ(sent(), std::vector<Source>{expected});
        // Puts the starting strip back into the window's design, so that cases do not build on
        // each other. The sent() that follows drops anything this queued.
        on_ui([&] { update_design(ctx().design, lnk(), [&](auto& d) { d[0] = before; }); });
        sent();
    }
}

TEST_F(StripCard, ShowsTheStripAndItsFilters) {
    // Numbers are shown without needless decimals, 3.0 as "3" and 2.5 as it is.
    EXPECT_EQ(app->page.attribute(input(0), "value"), "3");
    EXPECT_EQ(app->page.attribute(input(1), "value"), "2.5");
    EXPECT_EQ(app->page.attribute(input(2), "value"), "80");
    // The low-pass is off: its corner is empty and disabled.
    EXPECT_EQ(app->page.attribute(input(3), "value").value_or(""), "");
    EXPECT_TRUE(app->page.attribute(input(3), "disabled"));
    EXPECT_EQ(app->page.text_content(dropdown(0)), "BW 12");
    // The low-pass is off but its type still shows, as the short name without the slope.
    EXPECT_EQ(app->page.text_content(dropdown(1)), "lp");
    EXPECT_NE(cls(button("Inverted")).find("toggled"), std::string::npos);
    EXPECT_NE(cls(button("HP")).find("toggled"), std::string::npos);
    EXPECT_EQ(cls(button("LP")).find("toggled"), std::string::npos);
    EXPECT_EQ(app->page.attribute(button("HP"), "title"), "Highpass on or off");
    EXPECT_EQ(app->page.attribute(button("LP"), "title"), "Lowpass on or off");
    // The card's title.
    EXPECT_EQ(app->page.text_content(all("span", "name").at(0)), "Main");
}

// The second click comes before the card has rendered the first one's result. Polarity starts
// inverted, so the messages must say false, then true; a handler that used the strip from the last
// render would send false twice.
TEST_F(StripCard, TwoClicksBeforeARenderFlipTwice) {
    const auto polarity = button("Inverted");
    for (int i = 0; i < 2; ++i) {
        dravik::Event click(dravik::MouseData{}, true);
        // Dispatched straight to the page's event handling, with update() held back until both
        // clicks are in.
        app->dom.handle_event("click", polarity, click);
    }
    app->update();
    const auto out = sent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FALSE(out[0].invert);
    EXPECT_TRUE(out[1].invert);
}

TEST_F(StripCard, AlignAsksForTheSourceWhenItMay) {
    app->click(button("Align"));
    EXPECT_EQ(scene.aligned, std::vector<std::string>{"Main"});
    EXPECT_EQ(app->page.attribute(button("Align"), "title"),
              "Level and delay this source against another; try the candidates, then keep or "
              "cancel");
    // A plain flag, not a signal, so changing it does not by itself make the card render.
    scene.align_enabled = false;
    // The card renders again with its parent, which a change of the design brings.
    on_ui([&] {
        // Gain goes from 3 to 1 dB, so the design really differs and the parent has a reason to
        // render.
        link::send_design(lnk(), [&] {
            Source s = main();
            s.gain_db = 1.0f;
            return s;
        }());
    });
    // This command is only a side effect of forcing the render, so it is dropped unchecked.
    sent();
    EXPECT_TRUE(app->page.attribute(button("Align"), "disabled"));
}

// Two cards hold the same rows: each control's name says its source, short, and the toggles say
// whether they are on (Main's polarity is inverted, its highpass on, its lowpass off).
TEST_F(StripCard, EachControlIsNamedByItsSourceAndTogglesSayTheirState) {
    struct Case {
        std::string shown;  // the button's text
        std::string name;
        // None for a button that is no toggle: it must not have the attribute at all, which is
        // different from "false".
        std::optional<std::string> pressed;
    };
    const Case buttons[] = {
        {"Align", "Align Main", std::nullopt},
        {"Reset", "Reset Main", std::nullopt},
        {"Inverted", "Main polarity Inverted", "true"},
        {"HP", "Main HP", "true"},
        {"LP", "Main LP", "false"},
    };
    for (const Case& c : buttons) {
        const auto b = button(c.shown);
        EXPECT_EQ(app->page.attribute(b, "aria-label"), c.name) << c.shown;
        // Both sides are optional, so the empty cases check that aria-pressed is absent on Align
        // and Reset, while LP must carry it with the value "false".
        EXPECT_EQ(app->page.attribute(b, "aria-pressed"), c.pressed) << c.shown;
    }
    EXPECT_EQ(app->page.attribute(button("HP"), "aria-description"), "Highpass on or off");
    const std::vector<std::string> fields = {"Main gain dB", "Main delay ms", "Main HP Hz",
                                             "Main LP Hz"};
    // The names are in the order input(k) counts the fields: gain, delay, HP corner, LP corner.
    for (std::size_t k = 0; k < fields.size(); ++k)
        EXPECT_EQ(app->page.attribute(input(k), "aria-label"), fields[k]);
}

// The typed -9 is not queued, the strip keeps its values, and the field goes back to 3, so the
// card does not show a gain that was never sent.
TEST_F(StripCard, WhileTheLinkIsDownNothingChanges) {
    // Lowers only the process-wide flag. The status signal is left alone, so the refusal comes
    // from the sending side.
    link::link_connected.store(false);
    type(input(0), "-9");
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(strip("Main"), main());
    EXPECT_EQ(app->page.attribute(input(0), "value"), "3");
}

}  // namespace
}  // namespace kv::ui::panels
