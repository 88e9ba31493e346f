// The Align tab's panels on the test page: the alignment card above the aligned source's strip
// card, its markup in each state, and what its controls do to the session and the strips.
#include "ui/panels/align_panel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <string>
#include <vector>

#include "ui/panels/align_search.hpp"
#include "ui/panels/alignment_session.hpp"
#include "ui/panels/strip_card.hpp"
#include "ui/panels/tests/align_fixtures.hpp"
#include "ui/panels/tests/fixtures.hpp"

namespace kv::ui::panels {
namespace {

using dravik::ElementId;
using project::Source;
using state::AlignCandidate;
using state::AlignMode;

// Drives the Align tab by clicks on a simulated page and checks that three things agree: the
// markup, the alignment session and the strips of the design. A search test fills the world with
// traces and strip settings, may hang a hand-run pool on g_pool, and then calls start(), opens the
// card with a strip's Align button and goes on through a mode, a candidate and Accept or Cancel.
// That order matters, because align_tab looks at g_pool just once, at its first render. Tests of
// plain rendering write the session state directly and run no search.
test::FakePool* g_pool = nullptr;

// The Align tab as the window lays it out, with the pool for blocking work when the test has one.
dravik::Node align_tab() {
    // The flag outlives a render, so the context is provided at most once per mounted tab. It is
    // set even when there is no pool, so a g_pool assigned after the first render has no effect.
    bool& provided = dravik::use_hook<bool>([] { return false; });
    if (!provided && g_pool) dravik::provide_context(g_pool->pool());
    provided = true;
    return dravik::el("div").attr("class", "kv-list").child(strip_cards(open_alignment));
}

// Type and slope are the same for all callers; a test varies just the switch and the corner, which
// are what the crossover search reads its set-up from.
project::Filter filter(bool on, float hz) {
    return project::Filter{on, project::FilterKind::LinkwitzRiley, 24, hz};
}

// The source names stand in two places, the project's list and the design's strips, and both must
// hold the same names in the same order. Tests rely on that order: strip 0 is Main, 1 is Sub, 2 is
// Fill, and the Align buttons are indexed the same way while the list shows all three.
class AlignPanel : public test::LinkedPanels {
  protected:
    AlignPanel() {
        world.state.project.sources = {"Main", "Sub", "Fill"};
        world.state.project.design.sources = {Source::named("Main"), Source::named("Sub"),
                                              Source::named("Fill")};
        world.child = align_tab;
    }
    // The pool a test points to is a local of its body and is gone by the time the fixture is
    // destroyed. Without this reset the next test's first render would call through a dangling
    // pointer.
    ~AlignPanel() override { g_pool = nullptr; }

    ElementId button(const std::string& label) { return app->element("button", label); }
    // A missing title reads as an empty string, so a comparison with a real hint fails instead of
    // throwing.
    std::string title(ElementId id) { return app->page.attribute(id, "title").value_or(""); }
    // A substring match, because the class attribute also carries the button's other classes.
    bool toggled(ElementId id) { return cls(id).find("toggled") != std::string::npos; }
    // The presence of the attribute counts, not its value. A button that is busy through
    // aria-disabled alone is therefore not disabled here.
    bool disabled(ElementId id) { return app->page.attribute(id, "disabled").has_value(); }
    // The Align buttons of the strip cards, in list order.
    std::vector<ElementId> align_buttons() {
        // The text must be exactly "Align", which keeps the buttons inside the alignment card out
        // of the list.
        std::vector<ElementId> out;
        for (ElementId b : all("button"))
            if (app->page.text_content(b) == "Align") out.push_back(b);
        return out;
    }
    // The classes of the list's cards in order: "kv-card" for a strip card, "kv-align".
    std::vector<std::string> cards() {
        // Only the direct children of the first list are read, so elements nested within a card do
        // not count. A child without a class is skipped.
        std::vector<std::string> out;
        for (ElementId c : app->page.children(all("div", "kv-list").at(0)))
            if (auto k = app->page.attribute(c, "class")) out.push_back(*k);
        return out;
    }
    // Gives the whole markup of each line, wrapper included, so the tests also pin which parts are
    // bold.
    std::vector<std::string> results() {
        std::vector<std::string> out;
        for (ElementId r : all("div", "result"))
            out.push_back(app->page.html(r));
        return out;
    }
    // Candidates are told from the other buttons by their tooltip, since their text changes with
    // the result. The labels come in page order, which the tests take as the order of the
    // session's candidates.
    std::vector<std::string> candidate_labels() {
        std::vector<std::string> out;
        for (ElementId b : all("button"))
            if (title(b) == "Apply this one") out.push_back(app->page.text_content(b));
        return out;
    }
    // Dereferences without a check, so an alignment must be open; tests that have just clicked
    // assert that first or depend on the click having worked. Call it again after a click instead
    // of keeping the reference.
    const state::AlignSession& session() const { return *st().alignment.peek(); }
    // The first element below `root` whose class is `cls`.
    ElementId inside(ElementId root, const std::string& cls) {
        // Depth first and in page order: a child is tested before its own descendants. The class
        // must match as a whole string, trailing space included, and a default ElementId means
        // that nothing matched.
        for (ElementId c : app->page.children(root)) {
            if (app->page.attribute(c, "class") == cls) return c;
            if (ElementId found = inside(c, cls); found != ElementId{}) return found;
        }
        return ElementId{};
    }
};

TEST_F(AlignPanel, TheCardStandsAboveTheAlignedSourceWithTheModesAndNothingApplied) {
    start();
    // An assertion, not an expectation, because the clicks below index into this list.
    ASSERT_EQ(align_buttons().size(), 3u);
    for (ElementId b : align_buttons())
        EXPECT_FALSE(disabled(b));
    EXPECT_EQ(cards(), (std::vector<std::string>{"kv-card", "kv-card", "kv-card"}));

    // Button 1 belongs to Sub, which makes Sub the aligned source; the session picks Main as the
    // reference without being told.
    app->click(align_buttons().at(1));
    ASSERT_TRUE(st().alignment.peek());
    EXPECT_EQ(session().source, "Sub");
    EXPECT_EQ(session().reference, "Main");
    // The snapshot is taken when the card opens, before anything is applied. It is what Cancel has
    // to go back to.
    EXPECT_EQ(session().saved, world.state.project.design.sources);
    EXPECT_EQ(cards(), (std::vector<std::string>{"kv-card", "kv-align", "kv-card", "kv-card"}));
    // The second name on the page is still Sub's, so together with the order of the cards this
    // places the alignment card directly above Sub's strip and not merely somewhere in the list.
    EXPECT_EQ(app->page.text_content(all("span", "name").at(1)), "Sub") << "the card above Sub's";
    EXPECT_EQ(app->page.text_content(all("div", "alert-title").at(0)), "Align Sub");
    // One alignment at a time: the others' Align are off; Sub's reads as busy and takes no
    // click, but keeps the keyboard focus, which comes back to it when the card closes.
    const auto aligns = align_buttons();
    // For i = 1 the button has no disabled attribute but aria-disabled is "true"; for 0 and 2 it
    // is the other way round. Using disabled for the open one as well would cost it the keyboard
    // focus.
    for (std::size_t i = 0; i < aligns.size(); ++i) {
        const bool open = i == 1;
        EXPECT_EQ(disabled(aligns[i]), !open) << i;
        EXPECT_EQ(app->page.attribute(aligns[i], "aria-disabled"),
                  open ? std::optional<std::string>("true") : std::nullopt)
            << i;
    }
    app->click(aligns[1]);
    EXPECT_EQ(session().source, "Sub") << "a click on the busy Align started nothing new";

    // The "to" picker shows the reference and offers every other source.
    const ElementId to =
        inside(all("div", "kv-align").at(0), "dropdown-container dropdown no-min-width ");
    EXPECT_EQ(app->page.text_content(to), "Main");
    // The picker needs its place on the page before it can open, so the test hands it a mounted
    // element that answers with a fixed rectangle at once. This has to come before the click.
    auto el = std::make_shared<dravik::test::FakeMountedElement>(to);
    el->answer_at_once(dravik::test::FakeMountedElement::rect(10, 100, 120, 30));
    app->dispatch("mounted", to, dravik::MountedData{el});
    app->click(app->page.children(to).at(0));
    // The click leaves an evaluation waiting for an answer from the page. The test sends one by
    // hand and then updates; the open dropdown can be read only after both.
    app->document->evaluations().back()->send(dravik::Json::array({1280, 800}));
    app->update();
    ASSERT_TRUE(st().open_dropdown.peek());
    // Sub is left out, since a source cannot be its own reference. Main stays in although it is
    // the current choice.
    EXPECT_EQ(st().open_dropdown.peek()->options,
              (std::vector<shared_ui::DropdownOption>{{"Main", "Main"}, {"Fill", "Fill"}}));

    // The labels serve as keys for finding the buttons and the hints are compared word for word,
    // so a change of wording in the card has to be made here too.
    const std::pair<const char*, const char*> modes[] = {
        {"Level",
         "Add to this source's gain so it matches the reference over the band where both play "
         "within 10 dB, as they come out of their strips"},
        {"Delay",
         "Delay and polarity that best sum this source with the reference here; delays that sum "
         "the same are offered below"},
        {"Delay, all positions",
         "One delay and polarity across every position that has both; reports what each seat "
         "gives up"},
        {"Crossover",
         "Corners for the HP and LP switched on in the two strips, with the filter types set "
         "there: every pair an octave either side of the current ones, each aligned across all "
         "positions, flattest sum first"},
    };
    for (const auto& [label, hint] : modes) {
        SCOPED_TRACE(label);
        EXPECT_EQ(title(button(label)), hint);
        EXPECT_FALSE(toggled(button(label)));
        EXPECT_FALSE(disabled(button(label)));
    }
    // Comparing the whole list also shows that there is no report line and no note until a mode
    // has run.
    EXPECT_EQ(results(), std::vector<std::string>{"<div class=\"result\">Nothing applied yet; "
                                                  "Predicted shows the strips as they are</div>"});
    EXPECT_TRUE(candidate_labels().empty());
    EXPECT_EQ(title(button("Cancel")),
              "Put every strip back to how it was when this alignment started (Escape)");
    // The two closing buttons differ in weight: Cancel is flat and Accept is not.
    EXPECT_NE(cls(button("Cancel")).find("flat"), std::string::npos);
    EXPECT_EQ(title(button("Accept")), "Keep the strips as they are now");
    EXPECT_EQ(cls(button("Accept")).find("flat"), std::string::npos);
}

TEST_F(AlignPanel, ADelaySearchShowsItsResultReportNoteAndCandidates) {
    // Only 800 Hz … 1.25 kHz is confident: delays a period of 1 kHz apart sum alike.
    const test::Confidence band = [](double f) { return f > 800.0 && f < 1250.0 ? 1.0f : 0.0f; };
    // Sub arrives 2.5 ms after Main, so Main is the one that has to wait, and the delay is shown
    // against Main although Sub is being aligned.
    world.state.project.traces = {test::trace("Main", "FOH", test::speaker, band),
                                  test::trace("Sub", "FOH", test::speaker_of(1.0, 2.5), band)};
    start();
    app->click(align_buttons().at(1));
    app->click(button("Delay"));
    EXPECT_TRUE(toggled(button("Delay")));
    EXPECT_FALSE(toggled(button("Level")));
    const std::vector<std::string> lines = results();
    // The three lines are the chosen result, the report of the search and the note, in that order.
    // The note is there because more than one candidate came back.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "<div class=\"result\">Delay of Main: <b>+2.50 ms</b></div>");
    // The card repeats the status message, so the two places cannot tell different stories about
    // the same search.
    EXPECT_EQ(lines[1], "<div class=\"result\">" + st().status_message.peek() + "</div>");
    EXPECT_EQ(lines[2],
              "<div class=\"result\">These delays sum within 0.5 dB of each other; pick by "
              "geometry, Predicted shows the chosen one</div>");
    // Half a period of 1 kHz away, about 0.5 ms, the sum is nearly the same once Sub is inverted.
    // So the neighbours of 2.50 ms are 2.98 and 2.02 ms, both marked inv, and the best one leads.
    EXPECT_EQ(candidate_labels(),
              (std::vector<std::string>{"Main 2.50 ms", "Main 2.98 ms inv", "Main 2.02 ms inv"}));
    EXPECT_TRUE(toggled(button("Main 2.50 ms")));

    // Choosing a candidate moves the mark, rewrites the result line and changes the strips in one
    // go; the checks that follow cover all three.
    app->click(button("Main 2.98 ms inv"));
    EXPECT_EQ(session().chosen, 1u);
    EXPECT_TRUE(toggled(button("Main 2.98 ms inv")));
    EXPECT_FALSE(toggled(button("Main 2.50 ms")));
    EXPECT_EQ(results().at(0),
              "<div class=\"result\">Delay of Main: <b>+2.98 ms</b>, polarity of Sub "
              "<b>flipped</b></div>");
    // Delays are whole samples: 143 samples at 48 kHz are 2.979 ms, which the label rounds to
    // 2.98. The delay lands on Main's strip and the inversion on Sub's.
    EXPECT_NEAR(strip("Main").delay_ms, 2.979f, 1e-3);
    EXPECT_TRUE(strip("Sub").invert);

    // Accept keeps the strips as they are and sends nothing itself.
    commands();
    app->click(button("Accept"));
    EXPECT_FALSE(st().alignment.peek());
    EXPECT_FALSE(st().alignment_preview.peek());
    EXPECT_EQ(cards(), (std::vector<std::string>{"kv-card", "kv-card", "kv-card"}));
    // The commands() call before the click took away what choosing the candidate had sent, so
    // anything found here would come from Accept itself.
    EXPECT_TRUE(commands().empty());
    EXPECT_NEAR(strip("Main").delay_ms, 2.979f, 1e-3);
    for (ElementId b : align_buttons())
        EXPECT_FALSE(disabled(b));
}

// Puts finished sessions straight into the state and checks how they are written out. No search
// runs, so the numbers can be picked to show rounding and signs.
TEST_F(AlignPanel, ResultLinesAndCandidateLabels) {
    struct Case {
        const char* what;
        AlignMode mode;
        std::vector<AlignCandidate> candidates;
        // An index into candidates. It may lie past the end, which the card must read as nothing
        // applied.
        std::uint32_t chosen;
        std::string line;
        std::vector<std::string> labels;
        // Empty when no note is expected, as with a single candidate, where there is nothing to
        // pick between.
        std::string note;
    };
    const std::string delay_note =
        "These delays sum within 0.5 dB of each other; pick by geometry, Predicted shows the "
        "chosen one";
    const std::string crossover_note =
        "Flattest first; pick by what the boxes can take, Predicted shows the chosen one";
    // A delay's sign says who waits: -1.234 gives Main +1.23 ms, while 0.5 gives Sub +0.50 ms. An
    // inversion is written against Sub in both directions. In a crossover the flag for the upper
    // source decides who gets the HP: with it set, 250 and 180 become HP of Sub and LP of Main;
    // without it, the names swap.
    const Case cases[] = {
        {"Level",
         AlignMode::Level,
         {level_candidate(1.26f, 63.4f, 812.7f)},
         0,
         "Gain of Sub: <b>+1.3 dB</b> to match Main over 63..813 Hz",
         {"Sub +1.3 dB"},
         ""},
        {"Delay of the reference, flipped",
         AlignMode::Delay,
         {delay_candidate(-1.234f, true)},
         0,
         "Delay of Main: <b>+1.23 ms</b>, polarity of Sub <b>flipped</b>",
         {"Main 1.23 ms inv"},
         ""},
        {"Delay of the aligned source, of two",
         AlignMode::Delay,
         {delay_candidate(0.5f, false), delay_candidate(-0.25f, false)},
         0,
         "Delay of Sub: <b>+0.50 ms</b>",
         {"Sub 0.50 ms", "Main 0.25 ms"},
         delay_note},
        {"Crossover, the aligned source upper",
         AlignMode::Crossover,
         {crossover_candidate(250.0f, 180.0f, -0.4f, 1.23f, true, true),
          crossover_candidate(400.0f, 200.0f, 0.1f, 1.5f, false, true)},
         0,
         "HP of Sub: <b>250 Hz</b>, LP of Main: <b>180 Hz</b>, delay of Main: <b>+0.40 ms</b>, "
         "polarity of Sub <b>flipped</b>, ripple 1.2 dB",
         {"HP 250 / LP 180, 1.2 dB", "HP 400 / LP 200, 1.5 dB"},
         crossover_note},
        {"Crossover, the reference upper, second chosen",
         AlignMode::Crossover,
         {crossover_candidate(250.0f, 180.0f, -0.4f, 1.23f, true, false),
          crossover_candidate(400.0f, 200.0f, 0.1f, 1.5f, false, false)},
         1,
         "HP of Main: <b>400 Hz</b>, LP of Sub: <b>200 Hz</b>, delay of Sub: <b>+0.10 ms</b>, "
         "ripple 1.5 dB",
         {"HP 250 / LP 180, 1.2 dB", "HP 400 / LP 200, 1.5 dB"},
         crossover_note},
        {"chosen past the candidates",
         AlignMode::Delay,
         {delay_candidate(0.5f, false)},
         3,
         "Nothing applied yet; Predicted shows the strips as they are",
         {"Sub 0.50 ms"},
         ""},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The session is replaced as a whole for each case, so nothing of the case before can show
        // through.
        on_ui([&] {
            state::AlignSession session;
            session.source = "Sub";
            session.reference = "Main";
            session.mode = c.mode;
            session.candidates = c.candidates;
            session.chosen = c.chosen;
            session.text = "Report.";
            st().alignment.set(session);
        });
        std::vector<std::string> want{"<div class=\"result\">" + c.line + "</div>",
                                      "<div class=\"result\">Report.</div>"};
        if (!c.note.empty()) want.push_back("<div class=\"result\">" + c.note + "</div>");
        EXPECT_EQ(results(), want);
        EXPECT_EQ(candidate_labels(), c.labels);
        // With chosen = 3 and one candidate no index matches, so that case expects the button to
        // be there but not toggled.
        for (std::uint32_t i = 0; i < c.labels.size(); ++i)
            EXPECT_EQ(toggled(button(c.labels[i])), i == c.chosen) << i;
        EXPECT_TRUE(toggled(button(c.mode == AlignMode::Crossover ? "Crossover"
                                   : c.mode == AlignMode::Level   ? "Level"
                                                                  : "Delay")));
    }
}

TEST_F(AlignPanel, CancelAfterACrossoverCandidatePutsBothStripsBack) {
    Source& main = world.state.project.design.sources[0];
    // The strips start with a gain and a delay that are not zero. A Cancel that merely reset them
    // to defaults would then fail the comparison.
    main.hp = filter(true, 800.0f);
    main.gain_db = 1.5f;
    Source& sub = world.state.project.design.sources[1];
    sub.lp = filter(true, 200.0f);
    sub.delay_ms = 0.7f;
    for (const char* p : {"FOH", "Row 5"}) {
        world.state.project.traces.push_back(test::trace("Main", p, test::speaker));
        world.state.project.traces.push_back(test::trace("Sub", p, test::speaker_of(0.8, 0.4)));
    }
    // A copy taken before start(), so it is independent of the session's own snapshot.
    const std::vector<Source> before = world.state.project.design.sources;
    start();
    app->click(align_buttons().at(1));
    app->click(button("Crossover"));
    // The test has provided no pool, and the result is there as soon as the click returns. If the
    // search refuses, the status message gives the reason in the failure output.
    ASSERT_GE(session().candidates.size(), 2u) << st().status_message.peek();
    app->click(button(candidate_labels().at(1)));
    // Makes sure the candidate did change something; otherwise the check after Cancel would pass
    // without proving anything.
    EXPECT_NE(ctx().design.peek(), before);
    // The result is dropped on purpose: what choosing the candidate sent must not count among the
    // messages expected from Cancel.
    commands();
    app->click(button("Cancel"));
    EXPECT_FALSE(st().alignment.peek());
    EXPECT_EQ(ctx().design.peek(), before);
    // Main and Sub are sent; Fill was not part of the alignment and stays out.
    EXPECT_EQ(sent().size(), 2u) << "both strips, whole";
    EXPECT_EQ(cards(), (std::vector<std::string>{"kv-card", "kv-card", "kv-card"}));
}

TEST_F(AlignPanel, TheCrossoverButtonIsBusyWhileItsSearchRunsOnThePool) {
    world.state.project.design.sources[0].hp = filter(true, 800.0f);
    world.state.project.design.sources[1].lp = filter(true, 200.0f);
    world.state.project.traces = {test::trace("Main", "FOH", test::speaker),
                                  test::trace("Sub", "FOH", test::speaker_of(0.8, 0.4))};
    test::FakePool pool;
    // Must come before start(), since the tab looks for the pool at its first render.
    g_pool = &pool;
    start();
    app->click(align_buttons().at(1));
    app->click(button("Crossover"));
    // The job is queued but has not run, so what follows sees the card in the middle of a search.
    ASSERT_EQ(pool.jobs.size(), 1u);
    for (const char* mode : {"Level", "Delay", "Delay, all positions", "Crossover"})
        EXPECT_TRUE(disabled(button(mode))) << mode;
    // All four modes are disabled meanwhile, but only the one that is searching is marked busy.
    EXPECT_NE(cls(button("Crossover")).find("busy"), std::string::npos);
    EXPECT_EQ(cls(button("Level")).find("busy"), std::string::npos);
    // Runs the search on the test's own thread. The update after it lets the card take up the
    // result.
    pool.run_all();
    app->update();
    for (const char* mode : {"Level", "Delay", "Delay, all positions", "Crossover"})
        EXPECT_FALSE(disabled(button(mode))) << mode;
    EXPECT_EQ(cls(button("Crossover")).find("busy"), std::string::npos);
    EXPECT_TRUE(toggled(button("Crossover")));
    EXPECT_FALSE(candidate_labels().empty());
}

TEST_F(AlignPanel, ASearchOnThePoolOffersNothingOfTheLastResultUntilItsOwnComes) {
    world.state.project.design.sources[0].hp = filter(true, 800.0f);
    world.state.project.design.sources[1].lp = filter(true, 200.0f);
    for (const char* p : {"FOH", "Row 5"}) {
        world.state.project.traces.push_back(test::trace("Main", p, test::speaker));
        world.state.project.traces.push_back(test::trace("Sub", p, test::speaker_of(0.8, 0.4)));
    }
    const std::vector<Source> before = world.state.project.design.sources;
    test::FakePool pool;
    g_pool = &pool;
    start();
    app->click(align_buttons().at(1));
    // A level result standing, its candidate applied.
    on_ui([&] {
        // Starts from a copy of the open session, so source, reference and the saved strips stay
        // valid and just the result is replaced.
        state::AlignSession last = *st().alignment.peek();
        last.mode = AlignMode::Level;
        // A gain of 3 dB over 100..1000 Hz, large enough for the design to differ clearly once it
        // is applied.
        last.candidates = {
            AlignCandidate{AlignCandidate::Kind::Level, false, false, 3.0f, 100.0f, 1000.0f, 0.0f}};
        last.text = "the level result";
        st().alignment.set(std::move(last));
    });
    app->click(button(candidate_labels().at(0)));
    // Without a real change here, finding the strips back at their start further down would say
    // nothing.
    ASSERT_NE(ctx().design.peek(), before) << "the level candidate is applied";

    app->click(button("Crossover"));
    ASSERT_EQ(pool.jobs.size(), 1u);
    EXPECT_TRUE(candidate_labels().empty()) << "no stale candidate to apply";
    EXPECT_FALSE(toggled(button("Level")));
    // Starting a search takes back the applied candidate at once, before the job has run.
    EXPECT_EQ(ctx().design.peek(), before) << "the strips as they were";
    EXPECT_EQ(results(), std::vector<std::string>{"<div class=\"result\">Searching…</div>"});

    pool.run_all();
    app->update();
    EXPECT_TRUE(toggled(button("Crossover")));
    EXPECT_FALSE(candidate_labels().empty());
}

// The card asks the page to take the focus in as it opens and to give it back to its source's
// Align as it closes, once each; the page moves it only when that Align held it (a click leaves
// none there).
TEST_F(AlignPanel, TheCardTakesTheFocusInAsItOpensAndGivesItBackAsItCloses) {
    start();
    // Counts exact matches in the log of all scripts so far. The log keeps growing, so the tests
    // compare with a count taken earlier and not with a fixed number.
    const auto count = [&](std::string_view script) {
        const auto& all = app->document->scripts();
        return std::count(all.begin(), all.end(), std::string(script));
    };
    // Both ways of closing must give the focus back. The second round also shows that the card
    // asks again when it is opened anew.
    for (const char* close : {"Accept", "Cancel"}) {
        SCOPED_TRACE(close);
        // Fresh baselines for this round, taken before the card opens.
        const auto in = count(kAlignFocusInScript), back = count(kAlignFocusBackScript);
        app->click(align_buttons().at(1));
        ASSERT_TRUE(st().alignment.peek());
        EXPECT_EQ(count(kAlignFocusInScript), in + 1);
        EXPECT_EQ(count(kAlignFocusBackScript), back);
        app->click(button(close));
        ASSERT_FALSE(st().alignment.peek());
        EXPECT_EQ(count(kAlignFocusInScript), in + 1);
        EXPECT_EQ(count(kAlignFocusBackScript), back + 1);
    }
}

TEST_F(AlignPanel, TheAlignButtonsWaitForASecondSourceAndAStoppedMeasurement) {
    struct Case {
        const char* what;
        std::vector<std::string> sources;
        bool running;
        bool enabled;
    };
    const Case cases[] = {
        {"two sources", {"Main", "Sub"}, false, true},
        {"a single source", {"Main"}, false, false},
        {"a measurement runs", {"Main", "Sub"}, true, false},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        on_ui([&] {
            // The buttons follow the sources and the run state of the link, so the cases change
            // those and leave the project alone.
            lnk().sources.set(c.sources);
            lnk().run.set(proto::Run{.running = c.running});
        });
        ASSERT_EQ(align_buttons().size(), c.sources.size());
        for (ElementId b : align_buttons())
            EXPECT_EQ(disabled(b), !c.enabled);
    }

    // A session whose source left the list shows no card and keeps the buttons off.
    on_ui([&] {
        // Two sources and no run would enable the buttons, as the first case shows. What keeps
        // them off here is the leftover session alone.
        lnk().sources.set({"Main", "Sub"});
        lnk().run.set(proto::Run{});
        state::AlignSession gone;
        gone.source = "Old";
        gone.reference = "Main";
        st().alignment.set(gone);
    });
    EXPECT_EQ(cards(), (std::vector<std::string>{"kv-card", "kv-card"}));
    for (ElementId b : align_buttons())
        EXPECT_TRUE(disabled(b));
}

}  // namespace
}  // namespace kv::ui::panels
