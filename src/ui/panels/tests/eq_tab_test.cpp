// The EQ tab's Fit, EQ, Shaping and Zones cards on the framework's test page: what each shows of
// the selected strip (or its chosen zone) and what its controls send.
#include "ui/panels/eq_tab.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ui/panels/exports.hpp"
#include "ui/panels/strip_edits.hpp"
#include "ui/panels/tests/eq_fixtures.hpp"
#include "ui/panels/tests/fixtures.hpp"

namespace kv::ui::panels {
namespace {

using dravik::ElementId;
using project::Band;
using project::BandKind;
using project::QConv;
using project::ShapingModel;
using project::Source;

test::ManualPool* g_pool = nullptr;

// The tab as the layout puts it in the right pane, with the root's pool and a console that
// answers nothing (these cards never reach it).
dravik::Node tab_child() {
    bool& provided = dravik::use_hook<bool>([] { return false; });
    if (!provided) {
        dravik::provide_context(g_pool->pool());
        dravik::provide_context(
            ConsoleAccess{g_pool->pool(), [](std::string_view, std::string_view) {
                              return Result<std::string>(Err("no console here"));
                          }});
        provided = true;
    }
    return dravik::el("div")
        .attr("class", "kv-list")
        .child(dravik::component(eq_tab_pane, EqTabProps{}, "eq_tab"));
}

// The tab while `g_tab_shown` holds, as the right pane shows it only on its tab.
std::optional<dravik::Signal<bool>> g_tab_shown;
dravik::Node tab_while_shown() {
    auto shown = dravik::use_signal_value(true);
    g_tab_shown = shown;
    if (!shown.read()) return dravik::placeholder();
    return dravik::component(tab_child, "tab");
}

class EqTab : public test::LinkedPanels {
  protected:
    void SetUp() override {
        g_pool = &pool;
        world.child = tab_child;
    }
    void TearDown() override {
        g_pool = nullptr;
        g_tab_shown.reset();
    }
    Source& main() { return world.state.project.design.sources[0]; }

    // The elements under `root` with this tag (and class word, when given), in document order.
    std::vector<ElementId> under(ElementId root, std::string_view tag,
                                 std::string_view word = {}) const {
        std::vector<ElementId> out;
        std::function<void(ElementId)> walk = [&](ElementId id) {
            for (ElementId c : app->page.children(id)) {
                const std::string cls = fmt::format(" {} ", this->cls(c));
                if (app->page.html(c).rfind(fmt::format("<{}", tag), 0) == 0 &&
                    (word.empty() || cls.find(fmt::format(" {} ", word)) != std::string::npos))
                    out.push_back(c);
                walk(c);
            }
        };
        walk(root);
        return out;
    }
    // Fit, EQ, Shaping, Zones, Export.
    ElementId card(std::size_t k) const { return all("div", "kv-card").at(k); }
    ElementId button(ElementId in, std::string_view label) const {
        for (ElementId b : under(in, "button"))
            if (app->page.text_content(b) == label) return b;
        ADD_FAILURE() << "no button " << label;
        return 0;
    }
    std::vector<ElementId> fields(ElementId in) const { return under(in, "input", "stepper"); }
    std::vector<ElementId> dropdowns(ElementId in) const { return under(in, "div", "dropdown"); }
    std::string value(ElementId input) const {
        return app->page.attribute(input, "value").value_or("");
    }
    bool disabled(ElementId id) const { return app->page.attribute(id, "disabled").has_value(); }
    // Reads as disabled and takes no click, but keeps the keyboard focus (it is not disabled).
    bool busy(ElementId id) const {
        return !disabled(id) && app->page.attribute(id, "aria-disabled") == "true";
    }
    std::vector<std::string> texts(ElementId in, std::string_view tag,
                                   std::string_view word) const {
        std::vector<std::string> out;
        for (ElementId id : under(in, tag, word))
            out.push_back(app->page.text_content(id));
        return out;
    }

    test::ManualPool pool;
};

TEST_F(EqTab, BandRowsShowTheStripsConventionAndTakeTypedValuesBack) {
    main().bands = {Band{1000.0f, -3.0f, 1.4142135f, true, BandKind::Peak},
                    Band{4000.0f, 2.0f, 2.0f, false, BandKind::HighShelf}};
    start();
    struct Case {
        QConv conv;
        const char* unit;
        const char* first_q;  // the stepper's one decimal
        const char* typed;
        float stored;
    };
    const Case cases[] = {
        {QConv::Rbj, "Q", "1.4", "3", 3.0f},
        {QConv::Wing, "Q", "1.8", "2.5", 2.0f},
        {QConv::AllenHeath, "Width", "0.3", "0", 20.0f},
        // Typing 0 as a bandwidth stores the narrowest band.
        {QConv::Galileo, "B/W", "0.7", "0", 20.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(q_unit(c.conv));
        on_ui([&] { update_design(ctx().design, lnk(), [&](auto& d) { d[0].q_as = c.conv; }); });
        sent();
        const ElementId eq = card(1);
        const ElementId head = under(eq, "div", "head").at(0);
        EXPECT_EQ(texts(head, "span", "unit"),
                  (std::vector<std::string>{"Type", "Hz", "dB", c.unit}));
        const auto rows = under(eq, "div", "band");
        ASSERT_EQ(rows.size(), 3u);  // the head row and two bands
        EXPECT_EQ(cls(rows[1]), "band");
        EXPECT_EQ(cls(rows[2]), "band off");
        EXPECT_EQ(app->page.attribute(rows[1], "title"), "1.00 oct");
        // Fields: Bands, then Hz, dB and Q of each band.
        const auto f = fields(eq);
        ASSERT_EQ(f.size(), 7u);
        EXPECT_EQ(value(f[0]), "2");
        EXPECT_EQ(value(f[1]), "1000");
        EXPECT_EQ(value(f[3]), c.first_q);
        type(f[3], c.typed);
        const auto out = sent();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_NEAR(out[0].bands[0].q, c.stored, 1e-5f);
        on_ui([&] {
            update_design(ctx().design, lnk(), [&](auto& d) { d[0].bands[0].q = 1.4142135f; });
        });
        sent();
    }
    // PEQ off: every band row is drawn off.
    app->click(button(card(1), "On"));
    EXPECT_FALSE(sent().at(0).peq);
    EXPECT_EQ(cls(under(card(1), "div", "band").at(1)), "band off");
    // The count: typed 8 keeps both bands and adds the spread's last six.
    type(fields(card(1))[0], "8");
    const auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].bands.size(), 8u);
    EXPECT_EQ(out[0].bands[0].hz, 1000.0f);
    EXPECT_EQ(out[0].bands[7], default_band(7, 8));
}

TEST_F(EqTab, AChosenZoneIsWhatTheEqCardShowsAndEdits) {
    project::Zone foh;
    foh.position = "FOH";
    foh.bands = {Band{250.0f, 2.0f, 1.0f, true, BandKind::Peak}};
    foh.peq = true;
    main().zones = {foh};
    start();
    // Main has six bands; FOH one.
    EXPECT_EQ(value(fields(card(1))[0]), "6");
    const ElementId zone = dropdowns(card(0)).at(0);
    EXPECT_EQ(app->page.text_content(zone), "Shared by all");
    choose(zone, "FOH");
    EXPECT_EQ(st().eq_mark.peek(), std::optional<std::size_t>(0));
    EXPECT_EQ(value(fields(card(1))[0]), "1");
    EXPECT_EQ(value(fields(card(1))[1]), "250");
    app->click(button(card(1), "On"));
    const auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].zones[0].peq);
    EXPECT_TRUE(out[0].peq) << "the strip's own PEQ stays";
    choose(dropdowns(card(0)).at(0), "Shared by all");
    EXPECT_EQ(st().eq_mark.peek(), std::nullopt);
    EXPECT_EQ(value(fields(card(1))[0]), "6");
}

TEST_F(EqTab, FitCardEnablesFitByTheRuleAndHoldsTheBoost) {
    start();
    // No zones: no Zone row.
    EXPECT_TRUE(dropdowns(card(0)).empty());
    on_ui([&] { st().fit_moves.set(strip::FitMoves{true, true, false}); });
    // Shaping off, PEQ may not move: nothing to fit.
    EXPECT_TRUE(disabled(button(card(0), "Fit")));
    app->click(button(card(0), "PEQ"));
    EXPECT_EQ(st().fit_moves.peek(), (strip::FitMoves{true, true, true}));
    EXPECT_FALSE(disabled(button(card(0), "Fit")));
    app->click(button(card(0), "Gains"));
    EXPECT_EQ(st().fit_moves.peek(), (strip::FitMoves{false, true, true}));

    const ElementId boost = fields(card(0)).at(0);
    EXPECT_EQ(value(boost), "6");
    for (const auto& [typed, stored] :
         std::vector<std::pair<const char*, float>>{{"20", 12.0f}, {"-1", 0.0f}, {"4.5", 4.5f}}) {
        type(boost, typed);
        EXPECT_EQ(st().fit_boost_db.peek(), stored) << typed;
    }
}

TEST_F(EqTab, FitIsBusyWhileItRunsOnThePool) {
    for (std::uint32_t i = 0; i < 2; ++i)
        world.state.project.traces.push_back(test::trace_with(
            i + 1, "Main", "P" + std::to_string(i), 0.0f, {Band{2000, 5, 2, true}}));
    world.state.project.position = "P0";
    start();
    app->click(button(card(0), "Fit"));
    ASSERT_EQ(pool.jobs.size(), 1u);
    EXPECT_TRUE(busy(button(card(0), "Fit")));
    EXPECT_TRUE(cls(button(card(0), "Fit")).ends_with("busy"));
    app->click(button(card(0), "Fit"));
    EXPECT_EQ(pool.jobs.size(), 1u) << "one fit at a time";
    pool.run_all();
    app->update();
    EXPECT_FALSE(disabled(button(card(0), "Fit")));
    EXPECT_FALSE(busy(button(card(0), "Fit")));
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_TRUE(st().status_message.peek().starts_with("EQ fit for Main"))
        << st().status_message.peek();
}

TEST_F(EqTab, AFitOutlivesItsTabAndIsDroppedWhenAnotherProjectLoadsMeanwhile) {
    for (std::uint32_t i = 0; i < 2; ++i)
        world.state.project.traces.push_back(test::trace_with(
            i + 1, "Main", "P" + std::to_string(i), 0.0f, {Band{2000, 5, 2, true}}));
    world.state.project.position = "P0";
    world.child = tab_while_shown;
    start();
    auto fit_then = [&](const std::function<void()>& meanwhile) {
        app->click(button(card(0), "Fit"));
        EXPECT_EQ(pool.jobs.size(), 1u);
        meanwhile();
        pool.run_all();
        app->update();
    };

    // Another tab taken while the fit runs, and the EQ tab again: the fit is still under way
    // there, a second press starts nothing, and the first fit's result lands.
    fit_then([&] {
        g_tab_shown->set(false);
        app->update();
        g_tab_shown->set(true);
        app->update();
        EXPECT_TRUE(busy(button(card(0), "Fit"))) << "the tab mounted again";
        EXPECT_TRUE(cls(button(card(0), "Fit")).ends_with("busy"));
        app->click(button(card(0), "Fit"));
        EXPECT_EQ(pool.jobs.size(), 1u) << "one fit at a time";
        g_tab_shown->set(false);
        app->update();
    });
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_TRUE(st().status_message.peek().starts_with("EQ fit for Main"))
        << st().status_message.peek();
    EXPECT_EQ(st().fit_result.peek().source, "Main");
    g_tab_shown->set(true);
    app->update();

    // A project loaded meanwhile (it has a Main too): nothing of the fit lands in it.
    app->dom.in_scope(app->dom.root_scope(), [&] {
        st().status_message.set("loaded");
        st().fit_result.set(state::FitResult{});
    });
    fit_then([&] { lnk().trace_generation.set(lnk().trace_generation.peek() + 1); });
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(st().status_message.peek(), "loaded");
    EXPECT_EQ(st().fit_result.peek(), state::FitResult{});
    EXPECT_FALSE(disabled(button(card(0), "Fit"))) << "the dropped fit is over";
}

TEST_F(EqTab, ShapingCardRowsFollowTheModelAndKneesStayAThirdOfAnOctaveApart) {
    start();
    const ElementId shaping = card(2);
    EXPECT_EQ(texts(shaping, "span", "name"),
              (std::vector<std::string>{"Shaping", "Low", "Lo-mid", "Hi-mid", "High"}));
    EXPECT_EQ(cls(under(shaping, "div", "head").at(0)), "band shaping head");
    EXPECT_EQ(cls(under(shaping, "div", "band").at(1)), "band shaping off");
    // Four gains and three knees, in row order: gain 0, knee 0, gain 1, knee 1, …
    auto f = fields(shaping);
    ASSERT_EQ(f.size(), 7u);
    EXPECT_EQ(value(f[1]), "125");
    type(f[3], "130");
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0].shaping.hz[1], 157.49f, 0.01f);
    on_ui([&] {
        update_design(ctx().design, lnk(), [&](auto& d) { d[0] = Source::named("Main"); });
    });
    sent();
    type(fields(card(2))[1], "25000");
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0].shaping.hz[0], 12599.2f, 0.1f);
    EXPECT_NEAR(out[0].shaping.hz[1], 15874.0f, 1.0f);
    EXPECT_NEAR(out[0].shaping.hz[2], 20000.0f, 0.1f);

    // Callisto: five rows, a slope per knee, and the class that says so.
    on_ui([&] {
        update_design(ctx().design, lnk(), [&](auto& d) {
            d[0].shaping = nominal_shaping(ShapingModel::Callisto, true);
        });
    });
    sent();
    EXPECT_EQ(cls(under(card(2), "div", "head").at(0)), "band shaping callisto head");
    EXPECT_EQ(cls(under(card(2), "div", "band").at(1)), "band shaping callisto");
    EXPECT_EQ(fields(card(2)).size(), 9u);
    EXPECT_EQ(dropdowns(card(2)).size(), 5u) << "the model and four slopes";

    // The open card's header is the selected one; a click in a card opens it.
    auto header = [&](std::size_t k) { return cls(under(card(k), "div", "folder").at(0)); };
    EXPECT_EQ(header(1), "folder static selected");
    EXPECT_EQ(header(2), "folder static");
    app->click(under(card(2), "span", "num").at(0));
    EXPECT_TRUE(st().shaping_open.peek());
    EXPECT_EQ(header(1), "folder static");
    EXPECT_EQ(header(2), "folder static selected");
}

TEST_F(EqTab, ZonesCardShowsTheThrowAndTheAirBand) {
    project::Trace t = test::trace_with(1, "Main", "Balcony", 0.0f);
    t.delay_samples = 4800;
    world.state.project.traces = {t};
    world.state.settings.temperature_c = 20.0f;
    world.state.settings.latency_ms = 20.0f;
    start();
    EXPECT_TRUE(fields(card(3)).empty()) << "no zones: the header alone";
    app->click(button(card(3), "From positions"));
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].zones.size(), 1u);
    EXPECT_EQ(out[0].zones[0].position, "Balcony");
    // Split, °C, %RH, then the zone's strength and throw.
    auto f = fields(card(3));
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(value(f[1]), "20");
    EXPECT_EQ(value(f[4]), "") << "air off: the throw is disabled";
    EXPECT_TRUE(disabled(f[4]));
    EXPECT_TRUE(texts(card(3), "span", "count").empty());

    app->click(button(card(3), "Air"));
    sent();
    f = fields(card(3));
    EXPECT_EQ(value(f[4]), "27.5") << "(100 − 20) ms at 343.42 m/s";
    EXPECT_EQ(texts(card(3), "span", "count"), std::vector<std::string>{"under 1 dB, no band"});

    // The weather is the engine's: typed values are held to their ranges.
    type(f[1], "-40");
    type(f[2], "120");
    std::vector<settings::EngineSettings> settings_sent;
    for (const proto::Command& c : commands())
        settings_sent.push_back(std::get<proto::cmd::SetSettings>(c).settings);
    ASSERT_EQ(settings_sent.size(), 2u);
    EXPECT_EQ(settings_sent[0].temperature_c, -30.0f);
    EXPECT_EQ(settings_sent[1].humidity_pct, 100.0f);
}

TEST(AirBandText, KindFrequencyGainAndTheWidthOfAPeak) {
    const Band peak{8000.0f, 3.54f, 1.4142135f, true, BandKind::Peak};
    const Band shelf{10000.0f, 2.0f, 0.70710677f, true, BandKind::HighShelf};
    struct Case {
        Band band;
        QConv conv;
        std::string text;
    };
    const Case cases[] = {
        {peak, QConv::Rbj, "PK 8000 Hz +3.5 dB Q 1.41"},
        {peak, QConv::Wing, "PK 8000 Hz +3.5 dB Q 1.77"},
        {peak, QConv::AllenHeath, "PK 8000 Hz +3.5 dB Width 0.33"},
        {peak, QConv::Galileo, "PK 8000 Hz +3.5 dB B/W 0.71"},
        {shelf, QConv::Wing, "HS 10000 Hz +2.0 dB"},
        {Band{8000.0f, 0.0f, 0.7f, false, BandKind::Peak}, QConv::Rbj, "under 1 dB, no band"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(air_band_text(c.band, c.conv), c.text);
    EXPECT_EQ(band_width_title(1.4142135f), "1.00 oct");
    EXPECT_EQ(band_width_title(0.70710677f), "1.90 oct");
}

}  // namespace
}  // namespace kv::ui::panels
