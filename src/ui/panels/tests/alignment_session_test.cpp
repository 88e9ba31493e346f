// The alignment session against a connected link: candidates applied from the saved strips, the
// search's outcome in the session and the window, cancelling and keeping, the reference choice,
// the Predicted switch, and the crossover search on the pool.
#include "ui/panels/alignment_session.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ui/panels/align_search.hpp"
#include "ui/panels/predicted.hpp"
#include "ui/panels/tests/align_fixtures.hpp"
#include "ui/panels/tests/fixtures.hpp"

namespace kv::ui::panels {
namespace {

using project::Source;
using state::AlignCandidate;
using state::AlignMode;

// A corner can be set while the filter itself is off. The fixture's filters start that way, so
// candidates can move their corners, but a crossover search is refused until a test switches them
// on.
project::Filter filter(bool on, float hz) {
    return project::Filter{on, project::FilterKind::LinkwitzRiley, 24, hz};
}

// Each test fills world first, then calls start(), opens a session on Sub and drives it through
// on_ui(). The results are read back from the session, from the strips and from the commands sent.
// Sub is the source being aligned and Main the reference the session picks by itself. Fill belongs
// to neither side, so any change to it shows an edit that went too far.
class AlignSession : public test::LinkedPanels {
  protected:
    // Gains and delays differ from strip to strip, so a strip put back from the wrong source, or
    // back to defaults, fails the comparison.
    AlignSession() {
        Source main = Source::named("Main");
        main.gain_db = 1.0f;
        main.delay_ms = 2.0f;
        main.hp = filter(false, 800.0f);
        Source sub = Source::named("Sub");
        sub.gain_db = -1.0f;
        sub.delay_ms = 0.5f;
        sub.lp = filter(false, 200.0f);
        Source fill = Source::named("Fill");
        fill.gain_db = -6.0f;
        // Both lists keep the same order, because saved() finds a strip by its index: 0 is Main, 1
        // Sub, 2 Fill.
        world.state.project.sources = {"Main", "Sub", "Fill"};
        world.state.project.design.sources = {main, sub, fill};
    }
    // Sub 2.5 ms after Main at the current position.
    void measured_here() {
        world.state.project.traces = {test::trace("Main", "FOH", test::speaker),
                                      test::trace("Sub", "FOH", test::speaker_of(0.7, 2.5))};
    }
    // The baseline the strips are compared with. No test here writes world.state after start(), so
    // it keeps the values from before the session.
    const Source& saved(std::size_t i) const { return world.state.project.design.sources[i]; }
    // Commands sent while opening are drained here, so a later commands() or sent() holds just
    // what the test itself caused.
    void open_on_sub() {
        on_ui([&] { open_alignment(st(), "Sub"); });
        commands();
    }
    // Needs an open session. After a cancel or an accept the pointer is empty, so those checks
    // peek at st().alignment directly.
    const state::AlignSession& session() const { return *st().alignment.peek(); }
};

TEST_F(AlignSession, CandidatesStartFromTheSavedStripsEveryTime) {
    start();
    open_on_sub();
    ASSERT_EQ(session().reference, "Main");
    struct Case {
        const char* what;
        AlignCandidate candidate;
        std::function<void(Source& main, Source& sub)> expect;
    };
    // The candidates are applied one after another with no reset between them, while each
    // expectation starts from the saved strips. A value left over from the case before therefore
    // fails the next one. The sign of a delay says who waits: -1.5 delays Main, 2.0 + 1.5 = 3.5
    // ms, and +1.5 delays Sub.
    const Case cases[] = {
        {"Level +3 dB on Sub", level_candidate(3.0f, 50.0f, 500.0f),
         [](Source&, Source& sub) { sub.gain_db = 2.0f; }},
        {"Delay -1.5 ms: Main waits, Sub's level is back", delay_candidate(-1.5f, false),
         [](Source& main, Source&) { main.delay_ms = 3.5f; }},
        {"Delay +1.5 ms flipped: Sub waits and turns", delay_candidate(1.5f, true),
         [](Source&, Source& sub) {
             // 0.5 ms saved plus 1.5 ms; Main must be back at 2.0 ms after the case before.
             sub.delay_ms = 2.0f;
             sub.invert = true;
         }},
        {"Crossover with Sub upper", crossover_candidate(250.0f, 180.0f, -0.5f, 1.0f, false, true),
         [](Source& main, Source& sub) {
             // The upper source takes the first corner as its high pass and the lower one the
             // second as its low pass. The delay of -0.5 ms goes to Main, 2.0 + 0.5. Only hz
             // changes, so the filters stay off.
             sub.hp.hz = 250.0f;
             main.lp.hz = 180.0f;
             main.delay_ms = 2.5f;
         }},
        {"Crossover with Main upper: the last corners are back",
         crossover_candidate(900.0f, 150.0f, 0.3f, 1.0f, true, false),
         [](Source& main, Source& sub) {
             // The roles are swapped, so the high pass of Sub and the low pass of Main, moved by
             // the case before, must return to their saved corners.
             main.hp.hz = 900.0f;
             sub.lp.hz = 150.0f;
             sub.delay_ms = 0.8f;
             sub.invert = true;
         }},
        {"Delay after a crossover: every corner as saved", delay_candidate(1.0f, false),
         [](Source&, Source& sub) { sub.delay_ms = 1.5f; }},
        {"none: all as saved", AlignCandidate{}, [](Source&, Source&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Predicted is switched off first, so finding it on below proves that this very apply
        // turned it on, also for the empty candidate.
        on_ui([&] {
            st().predicted_shown.set(false);
            apply_alignment_candidate(st(), c.candidate);
        });
        // Whole strips are compared: the case changes copies of the saved ones, and each field it
        // leaves alone must match as well.
        Source main = saved(0);
        Source sub = saved(1);
        c.expect(main, sub);
        EXPECT_EQ(strip("Main"), main);
        EXPECT_EQ(strip("Sub"), sub);
        EXPECT_EQ(strip("Fill"), saved(2));
        EXPECT_TRUE(st().predicted_shown.peek());
    }
    // Drops the edits of the loop. The last case has already put the strips back, so the cancel
    // that follows has nothing to send.
    commands();
    on_ui([&] { cancel_alignment(st()); });
    EXPECT_TRUE(commands().empty()) << "the strips were as saved already";
}

TEST_F(AlignSession, CancelPutsBothStripsBackWholeAndAcceptKeepsThem) {
    start();
    // Both rounds run in the same window, so the first must leave the strips as saved for the
    // second.
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "Accept" : "Cancel");
        open_on_sub();
        on_ui([&] {
            // This candidate touches both strips, the low pass of Main and the high pass, delay
            // and polarity of Sub, so a cancel has two strips to put back.
            apply_alignment_candidate(st(), crossover_candidate(250, 180, 1.0f, 1.0f, true, true));
            // A band edited by hand during the session is no part of any candidate, yet Cancel
            // must undo it too, because the strip goes back whole.
            edit_strip_by_name(ctx(), "Sub", [](Source& s) { s.bands[0].gain_db = -4.0f; });
            edit_strip_by_name(ctx(), "Fill", [](Source& s) { s.delay_ms = 3.0f; });
            // The report and the status are planted by hand, so that clearing them can be seen.
            // The report goes in both rounds, the status only on Cancel.
            st().alignment_preview.set(state::DelayReport{});
            st().status_message.set("Aligned");
        });
        const Source main = strip("Main");
        const Source sub = strip("Sub");
        const Source fill = strip("Fill");
        // Without this drain the edits above would be counted with what ending the session sends.
        commands();
        on_ui([&] { keep ? accept_alignment(st()) : cancel_alignment(st()); });
        EXPECT_FALSE(st().alignment.peek());
        EXPECT_FALSE(st().alignment_preview.peek());
        EXPECT_EQ(strip("Main"), keep ? main : saved(0));
        EXPECT_EQ(strip("Sub"), keep ? sub : saved(1)) << "bands and corners too";
        EXPECT_EQ(strip("Fill"), fill) << "other strips are not the session's";
        EXPECT_EQ(st().status_message.peek(), keep ? "Aligned" : "");
        const auto sent_now = sent();
        // Cancel sends one for Main and one for Sub. Accept leaves the strips as they stand and
        // sends nothing.
        EXPECT_EQ(sent_now.size(), keep ? 0u : 2u);
        // Fill's edit stays: every strip back for the next round.
        on_ui([&] {
            update_design(ctx().design, lnk(), [&](std::vector<Source>& d) {
                d = {saved(0), saved(1), saved(2)};
            });
        });
        commands();
    }
}

TEST_F(AlignSession, AStartRunsTheSearchAndAppliesItsFirstCandidate) {
    measured_here();
    start();
    open_on_sub();
    // The strips' delays count: Sub plays 2.5 + 0.5 - 2 = 1 ms after Main.
    on_ui([&] { start_alignment(st(), std::nullopt, AlignMode::Delay); });
    ASSERT_EQ(session().mode, AlignMode::Delay);
    ASSERT_FALSE(session().candidates.empty());
    // Negative because the reference has to wait: Main goes from 2 ms to 3 ms and Sub stays as
    // saved. Without a pool the search has finished by the time on_ui() returns.
    EXPECT_NEAR(session().candidates[0].value1, -1.0f, 1e-4);
    EXPECT_EQ(session().chosen, 0u);
    // rfind with position 0 tests for a prefix, so the rest of the text is left open.
    EXPECT_EQ(session().text.rfind("Main delayed 1.00 ms more.", 0), 0u);
    EXPECT_EQ(st().status_message.peek(), session().text);
    ASSERT_TRUE(st().alignment_preview.peek());
    EXPECT_NEAR(st().alignment_preview.peek()->ms, -1.0f, 1e-4);
    EXPECT_NEAR(strip("Main").delay_ms, 3.0f, 1e-4);
    EXPECT_EQ(strip("Sub"), saved(1));
    EXPECT_TRUE(st().predicted_shown.peek());

    // Level after Delay: Main's delay back, Sub's gain moved by what the strips' traces show.
    on_ui([&] { start_alignment(st(), std::nullopt, AlignMode::Level); });
    EXPECT_EQ(session().mode, AlignMode::Level);
    EXPECT_FALSE(st().alignment_preview.peek()) << "only a delay search reports";
    EXPECT_EQ(strip("Main"), saved(0));
    // The size of the step is not pinned here, only that it is added to the saved gain of -1 dB.
    EXPECT_NEAR(strip("Sub").gain_db, saved(1).gain_db + session().candidates[0].value1, 1e-5);

    // A refusal: no candidates, the strips back at their saved gain, delay and polarity.
    on_ui([&] { start_alignment(st(), std::nullopt, AlignMode::Crossover); });
    // The fixture's filters are off, which is what makes this search refuse.
    EXPECT_EQ(st().status_message.peek(), kSwitchFiltersText);
    EXPECT_EQ(session().mode, AlignMode::None);
    EXPECT_TRUE(session().candidates.empty());
    EXPECT_TRUE(session().text.empty());
    EXPECT_EQ(strip("Sub"), saved(1));
    // A refusal clears the result but not the session: the same pair is still open for another
    // try.
    EXPECT_EQ(session().source, "Sub");
    EXPECT_EQ(session().reference, "Main");
}

TEST_F(AlignSession, ChangingTheReferenceRunsTheSameModeAgainstIt) {
    measured_here();
    // Must come after measured_here(), which replaces the whole list of traces.
    world.state.project.traces.push_back(test::trace("Fill", "FOH", test::speaker_of(1.0, -1.0)));
    start();
    open_on_sub();
    // Before any run only the reference changes.
    on_ui([&] { choose_alignment_reference(st(), std::nullopt, "Fill"); });
    EXPECT_EQ(session().reference, "Fill");
    EXPECT_EQ(session().mode, AlignMode::None);
    EXPECT_TRUE(commands().empty());

    on_ui([&] { start_alignment(st(), std::nullopt, AlignMode::Delay); });
    // Sub plays 2.5 + 0.5 ms late, Fill 1 ms early.
    EXPECT_NEAR(session().candidates[0].value1, -4.0f, 1e-4);
    // Sub arrives at 3 ms and Fill at -1 ms, so Fill waits the 4 ms between them. Against Main,
    // which arrives at 0 + 2 ms, the same Sub is only 1 ms late.
    EXPECT_NEAR(strip("Fill").delay_ms, 4.0f, 1e-4);
    on_ui([&] { choose_alignment_reference(st(), std::nullopt, "Main"); });
    EXPECT_EQ(session().reference, "Main");
    EXPECT_EQ(session().mode, AlignMode::Delay);
    EXPECT_NEAR(session().candidates[0].value1, -1.0f, 1e-4);
    EXPECT_EQ(strip("Fill"), saved(2)) << "the last reference is back as saved";
    EXPECT_NEAR(strip("Main").delay_ms, 3.0f, 1e-4);
}

TEST_F(AlignSession, PredictedWarnsWhenItHasNothingToShow) {
    // The first three members set the scene, shown and status are what must come of it.
    struct Case {
        const char* what;
        std::vector<project::Trace> traces;
        state::RightTab tab;
        bool running;
        bool shown;
        std::string status;
    };
    const std::string empty(kPredictedEmpty);
    auto unticked = test::trace("Main", "FOH", test::speaker);
    unticked.used = false;
    // On the Align tab any ticked trace at the current position is enough; on the EQ tab it must
    // be the selected source's. With nothing to show, Predicted still goes on and only warns. A
    // running measurement keeps it off, without a warning.
    const Case cases[] = {
        {"nothing measured", {}, state::RightTab::Align, false, true, empty},
        {"a ticked trace here",
         {test::trace("Sub", "FOH", test::speaker)},
         state::RightTab::Align,
         false,
         true,
         ""},
        {"ticked elsewhere only",
         {test::trace("Sub", "Row 5", test::speaker)},
         state::RightTab::Align,
         false,
         true,
         empty},
        {"here but not ticked", {unticked}, state::RightTab::Align, false, true, empty},
        {"EQ tab: only another source here",
         {test::trace("Sub", "FOH", test::speaker)},
         state::RightTab::EQ,
         false,
         true,
         empty},
        {"EQ tab: the selected source here",
         {test::trace("Main", "FOH", test::speaker)},
         state::RightTab::EQ,
         false,
         true,
         ""},
        {"a measurement runs", {}, state::RightTab::Align, true, false, ""},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        on_ui([&] {
            lnk().traces.set(c.traces);
            project::Snapshot shown;
            shown.running = c.running;
            st().snapshot.set(shown);
            st().right_tab.set(c.tab);
            // A mark and an empty status are set afresh for each case, so neither can carry over
            // from the one before.
            st().trace_mark.set(0u);
            st().status_message.set("");
        });
        on_ui([&] { set_predicted_shown(st(), true); });
        EXPECT_EQ(st().predicted_shown.peek(), c.shown);
        EXPECT_EQ(st().trace_mark.peek().has_value(), !c.shown) << "the marked trace gives way";
        EXPECT_EQ(st().status_message.peek(), c.status);
        on_ui([&] { set_predicted_shown(st(), false); });
        EXPECT_FALSE(st().predicted_shown.peek());
    }
}

TEST_F(AlignSession, TheCrossoverSearchRunsOnThePoolAndLandsOnlyWhereItStarted) {
    world.state.project.traces.clear();
    for (const char* p : {"FOH", "Row 5"}) {
        world.state.project.traces.push_back(test::trace("Main", p, test::speaker));
        world.state.project.traces.push_back(test::trace("Sub", p, test::speaker_of(0.8, 0.4)));
    }
    // With either filter off the search might be refused before it reached the pool, so both are
    // switched on before start().
    world.state.project.design.sources[0].hp.on = true;
    world.state.project.design.sources[1].lp.on = true;
    test::FakePool pool;
    start();
    open_on_sub();
    on_ui([&] { start_alignment(st(), pool.pool(), AlignMode::Crossover); });
    // The fake pool holds the job until run_all(), which lets the test look at the session while
    // the search is pending.
    ASSERT_EQ(pool.jobs.size(), 1u);
    // A pending search shows in search and search_mode; mode and the strips do not change until
    // the result lands.
    EXPECT_NE(session().search, 0u);
    EXPECT_EQ(session().search_mode, AlignMode::Crossover);
    EXPECT_EQ(session().mode, AlignMode::None);
    EXPECT_EQ(strip("Main"), saved(0));
    EXPECT_EQ(strip("Sub"), saved(1));
    pool.run_all();
    // The finished job reaches the session only through this update.
    app->update();
    EXPECT_EQ(session().search, 0u);
    ASSERT_EQ(session().mode, AlignMode::Crossover);
    ASSERT_FALSE(session().candidates.empty());
    const AlignCandidate& first = session().candidates[0];
    // Main has the high pass and Sub the low pass, so the aligned source is the lower one.
    EXPECT_FALSE(first.aligned_is_upper);
    EXPECT_EQ(strip("Main").hp.hz, first.value1);
    EXPECT_EQ(strip("Sub").lp.hz, first.value2);
    EXPECT_EQ(st().status_message.peek().rfind("Flattest of 169 corner pairs 200..800 Hz", 0), 0u);

    // Again: it starts from the saved corners, not from the applied ones, so nothing drifts.
    const std::vector<AlignCandidate> found = session().candidates;
    on_ui([&] { start_alignment(st(), pool.pool(), AlignMode::Crossover); });
    pool.run_all();
    app->update();
    EXPECT_EQ(session().candidates, found);
    EXPECT_NE(st().status_message.peek().find(" HP 800 / LP 200 as they were: "), std::string::npos)
        << st().status_message.peek();

    // Cancelled while it runs: its result finds no session and changes nothing.
    on_ui([&] { start_alignment(st(), pool.pool(), AlignMode::Crossover); });
    // One job again, since run_all() emptied the queue.
    ASSERT_EQ(pool.jobs.size(), 1u);
    on_ui([&] { cancel_alignment(st()); });
    // Drops what the cancel sent, so the empty check at the end speaks for the late result alone.
    commands();
    pool.run_all();
    app->update();
    EXPECT_FALSE(st().alignment.peek());
    EXPECT_EQ(strip("Main"), saved(0));
    EXPECT_EQ(strip("Sub"), saved(1));
    EXPECT_EQ(st().status_message.peek(), "");
    EXPECT_TRUE(commands().empty());

    // A new session opened meanwhile is not the one the search started in.
    open_on_sub();
    on_ui([&] { start_alignment(st(), pool.pool(), AlignMode::Crossover); });
    on_ui([&] { cancel_alignment(st()); });
    // The new session has the same source and reference as the old one, so matching names would
    // not be enough to turn the late result away.
    open_on_sub();
    pool.run_all();
    app->update();
    EXPECT_EQ(session().mode, AlignMode::None);
    EXPECT_TRUE(session().candidates.empty());
    EXPECT_EQ(strip("Sub"), saved(1));
}

}  // namespace
}  // namespace kv::ui::panels
