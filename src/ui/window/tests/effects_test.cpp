// The root's effects against a scripted engine: what wakes each one, what it writes, and what it
// leaves alone.
#include "ui/window/effects.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "settings/window.hpp"
#include "ui/panels/strip_access.hpp"
#include "ui/window/derived.hpp"
#include "ui/window/tests/fixtures.hpp"
#include "ui/window/tests/root_harness.hpp"

namespace kv::ui::window::test {
namespace {

namespace fs = std::filesystem;

using proto::delta::Traces;

// The fixture adds two kinds of helper to the root harness. The first reads what effects leave
// outside the state: scripts run on the document and the settings file on disk. The second pushes
// a delta along with a condition that tells when the state holds it. The tests read state with
// peek, change it inside on_ui, and call app->update() after a push before checking what an effect
// wrote.
class Effects : public RootHarness {
  protected:
    // Tests take this file's existence as the sign that a save happened, so they remove it when
    // they need to see whether another save follows.
    fs::path settings_file() const {
        return home.path() / "velmora" / "karvelt" / "config" / "settings.ron";
    }
    // Counts over all scripts recorded so far, so a rerun that sets the same class again still
    // raises the number. Comparing the last text alone would miss it.
    std::size_t body_class_runs() const {
        std::size_t n = 0;
        for (const auto& script : app->document->scripts())
            n += script.starts_with("document.body.className") ? 1 : 0;
        return n;
    }
    // Later matches overwrite earlier ones, so the newest script wins; the result is empty when
    // none has set the class.
    std::string last_body_class() const {
        std::string last;
        for (const auto& script : app->document->scripts())
            if (script.starts_with("document.body.className")) last = script;
        return last;
    }
    // The status text follows `running` alone, so a pending capture still carries "Stopped". The
    // condition looks at the two flags and not at the text.
    bool run_is(bool running, bool pending = false) {
        proto::Run run;
        run.running = running;
        run.pending = pending;
        run.status = running ? "Measuring" : "Stopped";
        return push(proto::delta::Run{run}, [&] {
            return s().link.run.peek().running == running && s().link.run.peek().pending == pending;
        });
    }
    // The list is copied before it is moved into the delta, because the condition still needs
    // something to compare with afterwards. Length, ids and visibility decide whether it matches;
    // other fields, such as `used` or the points, are not compared.
    bool traces_are(std::vector<project::Trace> traces) {
        const auto wanted = traces;
        return push(Traces{std::move(traces)}, [&] {
            const auto& held = s().link.traces.peek();
            // The lengths must agree before the loop, which uses the held list's indices on the
            // wanted one.
            if (held.size() != wanted.size()) return false;
            for (std::size_t i = 0; i < held.size(); ++i)
                if (held[i].id != wanted[i].id || held[i].visible != wanted[i].visible)
                    return false;
            return true;
        });
    }
};

TEST_F(Effects, BodyClassTexts) {
    using settings::UiSize;
    // Normal has no class of its own, so the text ends in the space that follows the theme.
    EXPECT_EQ(body_class_script(true, UiSize::Normal), "document.body.className = \"dark \";");
    EXPECT_EQ(body_class_script(false, UiSize::Small),
              "document.body.className = \"light ui-small\";");
    EXPECT_EQ(body_class_script(true, UiSize::Tiny), "document.body.className = \"dark ui-tiny\";");
}

TEST_F(Effects, TheBodyClassFollowsThemeAndSizeAndNothingElse) {
    start_offline();
    // The start itself accounts for one run. That is the baseline the later counts are measured
    // against.
    EXPECT_EQ(body_class_runs(), 1u);
    EXPECT_EQ(last_body_class(), body_class_script(true, settings::UiSize::Tiny));
    // Each field is set in its own on_ui call, so an effect that read either of them would have
    // had its own chance to run and raise the count.
    on_ui([&] { s().settings.field(&settings::Settings::show_ir).set(false); });
    on_ui([&] { s().settings.field(&settings::Settings::left_width).set(300.0f); });
    EXPECT_EQ(body_class_runs(), 1u) << "other fields of the settings wake nothing";
    // Both fields change within one on_ui call, so the effect sees them together: the count goes
    // from 1 to 2, not to 3, and the one script holds both new values.
    on_ui([&] {
        s().settings.field(&settings::Settings::dark_mode).set(false);
        s().settings.field(&settings::Settings::ui_size).set(settings::UiSize::Small);
    });
    EXPECT_EQ(body_class_runs(), 2u) << "two changes before the run: one run";
    EXPECT_EQ(last_body_class(), "document.body.className = \"light ui-small\";");
}

// The title is the application name, a dash and the project's name. An empty name reads
// "Untitled", and a dirty file adds a star.
TEST_F(Effects, TheWindowTitleNamesTheProjectAndMarksUnsavedChanges) {
    start_connected(engine_state(""));
    ASSERT_FALSE(app->document->titles().empty());
    EXPECT_EQ(app->document->titles().back(), "Karvelt - Untitled");
    ASSERT_TRUE(
        push(proto::delta::File{{"Show", true}}, [&] { return s().link.file.peek().dirty; }));
    EXPECT_EQ(app->document->titles().back(), "Karvelt - Show*");
    // The number of titles is compared, not the last text, since setting the same title again
    // would leave the text equal.
    const std::size_t titles = app->document->titles().size();
    ASSERT_TRUE(run_is(true));
    EXPECT_EQ(app->document->titles().size(), titles) << "a run state change sets no title";
}

TEST_F(Effects, FoldedPositionsAreSavedOnceTheyReallyChanged) {
    start_offline();
    // The effect runs after the whole block and finds the empty list it started with. It has to
    // compare values: a mere write to `folded` is no reason to save.
    on_ui([&] {
        s().folded.set({"FOH"});
        s().folded.set({});  // folded and unfolded before the effect ran
    });
    EXPECT_FALSE(fs::exists(settings_file()));

    on_ui([&] { s().folded.set({"FOH", "Balcony"}); });
    ASSERT_TRUE(fs::exists(settings_file()));
    EXPECT_EQ(settings::Settings::read(settings_file()).folded,
              (std::vector<std::string>{"FOH", "Balcony"}));
    // With the file gone, a save of the same list would create it again and be noticed.
    fs::remove(settings_file());
    on_ui([&] { s().folded.set({"FOH", "Balcony"}); });  // the same list again
    EXPECT_FALSE(fs::exists(settings_file()));
    on_ui([&] { s().folded.set({"Balcony", "FOH"}); });
    EXPECT_EQ(settings::Settings::read(settings_file()).folded,
              (std::vector<std::string>{"Balcony", "FOH"}))
        << "another order is a change";
}

// Traces from here differ in id, name and visibility and are otherwise alike, so what happens to a
// mark can come only from which traces are listed and whether they are shown.
project::Trace trace(std::uint32_t id, bool visible = true) {
    project::Trace t = flat_trace(id, "T" + std::to_string(id), "Main", "FOH", 0.0f);
    t.visible = visible;
    return t;
}

// Both marks: the sidebar's and the plot's.
TEST_F(Effects, TheMarkFollowsTheSameTraceThroughDeletesAndDropsWhenItIsHidden) {
    struct Case {
        const char* what;
        std::size_t mark;  // in the list A, B, C (ids 1, 2, 3)
        std::vector<project::Trace> after;
        std::optional<std::size_t> expected;
    };
    // `expected` is the index of the same id in the new list. With C marked (index 2, id 3) and A
    // deleted, the list is ids 2 and 3, so the mark moves to index 1. Where the id is missing or
    // hidden, the mark is dropped and not passed on to a neighbour.
    const std::vector<Case> cases = {
        {"B marked, A deleted", 1, {trace(2), trace(3)}, 0},
        {"C marked, A deleted", 2, {trace(2), trace(3)}, 1},
        {"B marked, C deleted", 1, {trace(1), trace(2)}, 1},
        {"B marked, B deleted", 1, {trace(1), trace(3)}, std::nullopt},
        {"B marked, B hidden", 1, {trace(1), trace(2, false), trace(3)}, std::nullopt},
        {"A marked, D added", 0, {trace(1), trace(2), trace(3), trace(4)}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start_connected(engine_state("Venue", {trace(1), trace(2), trace(3)}));
        on_ui([&] {
            s().trace_mark.set(c.mark);
            s().plot_mark.set(c.mark);
        });
        // Ids start at 1 and indices at 0, so the trace at index `mark` has id `mark + 1`. The id
        // is kept beside the index because the index alone can't tell which trace was meant once
        // the list has shifted.
        EXPECT_EQ(s().marked_trace_id.peek(), c.mark + 1);
        ASSERT_TRUE(traces_are(c.after));
        app->update();
        EXPECT_EQ(s().trace_mark.peek(), c.expected);
        EXPECT_EQ(s().plot_mark.peek(), c.expected) << "the mark on the plot";
        // A mark dropped with its trace stays dropped when the trace is shown again.
        ASSERT_TRUE(traces_are({trace(1), trace(2), trace(3)}));
        // The full list is back, so a dropped id is present and visible again. Only whether there
        // is a mark is compared, since a kept one may have moved to another index.
        app->update();
        EXPECT_EQ(s().plot_mark.peek().has_value(), c.expected.has_value());
        // Every case connects afresh within this one test, so the app is torn down first and then
        // the link and the opened files are reset before the next start_connected.
        app.reset();
        link::detail::reset_process_link_for_tests();
        supervisor::detail::reset_opened_files_for_tests();
    }
}

TEST_F(Effects, ACaptureMarksTheNewestTraceOnceItsTraceHasCome) {
    start_connected(engine_state("Venue", {trace(1), trace(2), trace(3)}));
    on_ui([&] { s().trace_mark.set(0); });
    // Beginning the wait leaves the old mark in place. It is the list growing that ends the wait,
    // which is why the push of three traces below, equal in length, keeps it open.
    on_ui([&] { begin_trace_wait(s()); });
    EXPECT_EQ(s().trace_mark.peek(), 0u) << "waiting marks nothing yet";
    EXPECT_TRUE(s().trace_wait.peek());

    ASSERT_TRUE(traces_are({trace(1, false), trace(2), trace(3)}));  // the list did not grow
    app->update();
    EXPECT_TRUE(s().trace_wait.peek());
    EXPECT_EQ(s().trace_mark.peek(), std::nullopt) << "the marked trace was hidden";

    // Two traces at once: the last of them.
    ASSERT_TRUE(traces_are({trace(1), trace(2), trace(3), trace(4), trace(5)}));
    app->update();
    EXPECT_FALSE(s().trace_wait.peek());
    // The list grew from three to five, so the newest trace is at index 4 and has id 5.
    EXPECT_EQ(s().trace_mark.peek(), 4u);
    EXPECT_EQ(s().marked_trace_id.peek(), 5u);
}

TEST_F(Effects, AMeasurementThatStartsClearsTheViewAndClosesTheAlignment) {
    start_connected();
    project::Source main = project::Source::named("Main");
    on_ui([&] {
        state::AlignSession session;
        session.source = "Sub";
        session.reference = "Main";
        // The design is saved before the candidate is sent. Taken afterwards, the copy would hold
        // the −4.5 dB and there would be nothing to go back to.
        session.saved = s().link.design.peek();
        s().alignment.set(session);
        main.gain_db = -4.5f;
        link::send_design(s().link, main);  // a candidate tried
        s().alignment_preview.set(state::DelayReport{});
        s().predicted_shown.set(true);
        s().status_message.set("Aligned");
    });
    // Makes sure the candidate has reached the design; otherwise the 0 dB checked after the start
    // would prove nothing. It sits on Main, the reference, so the check also shows that putting
    // back is not limited to the session's source, Sub.
    ASSERT_EQ(s().link.design.peek()[0].gain_db, -4.5f);
    ASSERT_TRUE(run_is(true));
    app->update();
    EXPECT_EQ(s().status_message.peek(), "");
    EXPECT_FALSE(s().predicted_shown.peek());
    EXPECT_FALSE(s().alignment_preview.peek());
    EXPECT_FALSE(s().alignment.peek());
    EXPECT_EQ(s().link.design.peek()[0].gain_db, 0.0f) << "the strips put back as saved";

    // The start has cleared both values, so they are set again to tell apart what a stop clears
    // and what it keeps.
    on_ui([&] {
        s().predicted_shown.set(true);
        s().status_message.set("Captured");
    });
    ASSERT_TRUE(run_is(false));
    app->update();
    EXPECT_EQ(s().status_message.peek(), "") << "a stop empties the status line";
    EXPECT_TRUE(s().predicted_shown.peek()) << "and leaves Predicted as it is";
}

TEST_F(Effects, LeavingTheAlignTabCancelsAnOpenAlignment) {
    start_connected();
    // The tab is set in a call of its own before the alignment is opened, so that the later change
    // to EQ is a real departure from Align.
    on_ui([&] { s().right_tab.set(state::RightTab::Align); });
    on_ui([&] {
        state::AlignSession session;
        session.source = "Sub";
        session.reference = "Main";
        session.saved = s().link.design.peek();
        s().alignment.set(session);
        project::Source sub = project::Source::named("Sub");
        sub.delay_ms = 2.5f;
        link::send_design(s().link, sub);
    });
    on_ui([&] { s().right_tab.set(state::RightTab::EQ); });
    EXPECT_FALSE(s().alignment.peek());
    EXPECT_EQ(s().link.design.peek()[1].delay_ms, 0.0f);
    // The edits are read in the order they were sent: first the strip with the 2.5 ms candidate,
    // then the one that undoes it. The second must equal a plain named Sub, which is how the strip
    // was saved.
    auto edit = command_of<proto::cmd::Edit>();
    ASSERT_TRUE(edit) << "the candidate";
    edit = command_of<proto::cmd::Edit>();
    ASSERT_TRUE(edit) << "the restored strip";
    EXPECT_EQ(edit, proto::cmd::Edit{proto::edit::Source{project::Source::named("Sub")}});

    on_ui([&] { s().right_tab.set(state::RightTab::Config); });  // no alignment: nothing
    // The tab changes again with no alignment open, and no further edit may come within the 200 ms
    // waited.
    EXPECT_FALSE(command_of<proto::cmd::Edit>(200ms));
}

TEST_F(Effects, AnEndedCaptureClosesOnlyACapturePrompt) {
    start_connected();
    on_ui([&] { s().prompt.set(state::prompt::Capture{"Main", "FOH", false, false}); });
    // A capture shows as `pending` without `running`. Its end is the step from pending back to not
    // pending, so the test walks through both states and checks the prompt after each.
    ASSERT_TRUE(run_is(false, true));
    app->update();
    EXPECT_TRUE(s().prompt.peek()) << "a capture that begins opens and closes nothing";
    ASSERT_TRUE(run_is(false, false));
    app->update();
    EXPECT_FALSE(s().prompt.peek());

    ASSERT_TRUE(run_is(false, true));
    // The rename prompt opens while the capture is still pending, so the same ending now meets a
    // prompt of another kind and has to leave it as it was.
    on_ui([&] { s().prompt.set(state::prompt::RenameTrace{3}); });
    ASSERT_TRUE(run_is(false, false));
    app->update();
    EXPECT_EQ(s().prompt.peek(), state::PromptKind(state::prompt::RenameTrace{3}));
}

// Nothing leaves the element a tooltip points at when something opens over it, so the opening
// closes it; a closing does not.
TEST_F(Effects, TheTooltipClosesWhenADialogPromptMenuOrListOpens) {
    start_offline();
    struct Case {
        const char* what;
        std::function<void(bool)> open;  // true opens, false closes
    };
    // Each of these lives in a state value of its own, and the effect has to watch all five. The
    // table drives them one at a time, so one that is not watched is named in the failure.
    const Case cases[] = {
        {"message dialog",
         [&](bool on) {
             s().dialog.dialog.set(
                 on ? std::optional<state::DialogKind>(state::dialog::StartMeasurement{})
                    : std::nullopt);
         }},
        {"name prompt",
         [&](bool on) {
             s().prompt.set(on ? std::optional<state::PromptKind>(state::prompt::NewPosition{})
                               : std::nullopt);
         }},
        {"sidebar menu",
         [&](bool on) {
             s().sidebar_menu_at.set(on ? std::optional(shared_ui::MenuPoint{20, 30})
                                        : std::nullopt);
         }},
        {"plot menu",
         [&](bool on) {
             s().plot_menu_at.set(on ? std::optional(shared_ui::MenuPoint{400, 300})
                                     : std::nullopt);
         }},
        {"list",
         [&](bool on) {
             s().open_dropdown.set(
                 on ? std::optional(shared_ui::OpenDropdown{
                          .options = {{"ch 1", "ch 1"}}, .current = "ch 1", .on_select = {}})
                    : std::nullopt);
         }},
    };
    // Shows the tooltip in a separate on_ui call, so that the step after it is the only change
    // that could close it.
    const auto show = [&] {
        on_ui([&] {
            s().tooltip.update([](shared_ui::TooltipState& t) {
                t.visible = true;
                t.text = "Main FOH";
            });
        });
    };
    for (const Case& c : cases) {
        show();
        on_ui([&] { c.open(true); });
        EXPECT_FALSE(s().tooltip.peek().visible) << c.what;
        // The opening has just closed the tooltip, so it has to be shown again before the closing
        // can be seen to leave it alone.
        show();
        on_ui([&] { c.open(false); });
        EXPECT_TRUE(s().tooltip.peek().visible) << c.what << ": a closing leaves it";
        on_ui([&] { s().status_message.set(c.what); });
        EXPECT_TRUE(s().tooltip.peek().visible) << c.what << ": other state leaves it";
    }
}

TEST_F(Effects, EveryEngineNoticeShowsAlsoTheSameTextAgainAndEndsTheWait) {
    start_connected();
    on_ui([&] { s().trace_wait.set(true); });
    int shown = 0;
    for (int i = 0; i < 2; ++i) {
        // The counter tells two notices with the same text apart. It must read 1 after the first
        // push and 2 after the second; the text alone would look unchanged the second time.
        ASSERT_TRUE(push(proto::delta::Notice{"Disk <full>"},
                         [&] { return s().link.notice.peek().counter == unsigned(i + 1); }));
        app->update();
        const auto& open = s().dialog.dialog.peek();
        ASSERT_TRUE(open);
        const auto* notice = std::get_if<state::dialog::Notice>(&*open);
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->title, "Karvelt");
        // The engine's text is escaped before it goes into the paragraph, since the body is HTML:
        // the "<full>" must show as text and not be read as a tag.
        EXPECT_EQ(notice->body_html, "<p>Disk &lt;full&gt;</p>");
        ++shown;
        // Answering closes the dialog, so the one found on the next pass must have been opened by
        // the second notice.
        on_ui([&] { state::answer_dialog(s().dialog, state::kAnswerPrimary); });
    }
    EXPECT_EQ(shown, 2);
    EXPECT_FALSE(s().trace_wait.peek());
}

TEST_F(Effects, ALoadedProjectClearsTheViewAndTheStartClearsNothing) {
    start_connected();
    // Gives each value the loading should clear something other than its empty state; the fit
    // result, for one, gets a single point so that it differs from a default FitResult. The same
    // values first show that the start leaves them alone.
    auto fill = [&] {
        s().alignment.set(state::AlignSession{});
        s().alignment_preview.set(state::DelayReport{});
        s().status_message.set("x");
        s().trace_mark.set(0);
        s().plot_mark.set(0);
        s().fit_result.set({"Main", {tf::Point{}}});
        s().prompt.set(state::prompt::SaveAs{});
        s().eq_mark.set(0);
        s().trace_list_pick.set("FOH");
        s().trace_list_names.set({"Sub"});
    };
    on_ui(fill);
    app->update();
    EXPECT_TRUE(s().prompt.peek()) << "no project loaded yet";
    EXPECT_EQ(s().status_message.peek(), "x");

    proto::State other = engine_state("Other");
    // The wait is for the new file name, which shows that the load has reached the state; the
    // update after it lets the effects act on it.
    ASSERT_TRUE(push(proto::delta::Loaded{other.project, other.file},
                     [&] { return s().link.file.peek().name == "Other"; }));
    app->update();
    EXPECT_FALSE(s().alignment.peek());
    EXPECT_FALSE(s().alignment_preview.peek());
    EXPECT_EQ(s().status_message.peek(), "");
    EXPECT_FALSE(s().trace_mark.peek());
    EXPECT_FALSE(s().plot_mark.peek());
    EXPECT_EQ(s().fit_result.peek(), state::FitResult{});
    EXPECT_FALSE(s().prompt.peek());
    EXPECT_FALSE(s().eq_mark.peek()) << "zone 1 of Main is not zone 1 of the new Main";
    EXPECT_FALSE(s().trace_list_pick.peek());
    EXPECT_TRUE(s().trace_list_names.peek().empty());
}

TEST_F(Effects, AnotherSourceForgetsTheZoneSeatAndSumsOfTheLast) {
    start_connected();
    // Sets the three choices that belong to a source. They are set before the source is selected,
    // so whatever is left afterwards shows what the selection did to them.
    auto choose = [&] {
        on_ui([&] {
            s().eq_mark.set(0);
            s().trace_list_pick.set("FOH");
            s().trace_list_names.set({"Fill"});
        });
    };
    choose();
    // Nothing was selected before, and Main, first in the list, was already the source acted on.
    // Naming it outright is therefore no change, though the stored value is a new one.
    on_ui([&] { s().selected_source.set("Main"); });
    app->update();
    EXPECT_EQ(s().eq_mark.peek(), std::optional<std::size_t>(0)) << "the same source";
    EXPECT_EQ(s().trace_list_pick.peek(), "FOH");
    EXPECT_EQ(s().trace_list_names.peek(), std::vector<std::string>{"Fill"});

    on_ui([&] { s().selected_source.set("Sub"); });
    app->update();
    EXPECT_FALSE(s().eq_mark.peek());
    EXPECT_FALSE(s().trace_list_pick.peek());
    EXPECT_TRUE(s().trace_list_names.peek().empty());
}

// The choices belong to the source the EQ tab acts on, which is the first listed once the chosen
// one is deleted or when none was ever chosen: Sub never gets Main's zone index (its own zone of
// that index is another place), and a source that stays the one acted on keeps its choices.
struct SourceChoiceCase {
    const char* name;
    std::optional<std::string> click;  // the source chosen in the list; none: never clicked
    std::optional<std::string> deleted;
    std::optional<std::string> click_after;
    bool kept;
};
// GoogleTest finds this through the argument's namespace, so it must stay in the same one as the
// struct. Failures then show the case's name instead of its raw bytes.
void PrintTo(const SourceChoiceCase& c, std::ostream* os) {
    *os << c.name;
}

// Effects brings the helpers and the interface brings GetParam, so each case runs on a fresh
// fixture.
class SourceChoices : public Effects, public ::testing::WithParamInterface<SourceChoiceCase> {};

TEST_P(SourceChoices, TheZoneSeatAndSumsFollowTheSourceTheTabActsOn) {
    const SourceChoiceCase& c = GetParam();
    proto::State state = engine_state();
    // Both sources have P1 first but differ in their second zone, P2 for Main and P3 for Sub.
    // Index 1 is the one marked, so an index carried over to Sub would show up as P3.
    const auto zones = [](const char* first, const char* second) {
        std::vector<project::Zone> out(2);
        out[0].position = first;
        out[1].position = second;
        return out;
    };
    state.project.design.sources[0].zones = zones("P1", "P2");
    state.project.design.sources[1].zones = zones("P1", "P3");
    start_connected(state);
    if (c.click) on_ui([&] { s().selected_source.set(*c.click); });
    // The choices are made after the first click, because a click that changes the source would
    // clear them.
    on_ui([&] {
        s().eq_mark.set(1);
        s().trace_list_pick.set("FOH");
        s().trace_list_names.set({"Sub"});
    });
    // Resolves the mark through the same link, source and index that a strip panel is given, so
    // the check covers the zone meant and not just the stored number.
    const auto zone = [&] {
        return panels::selected_zone(
            panels::strip_context(s().link, s().selected_source, s().eq_mark));
    };
    ASSERT_EQ(zone(), (panels::SelectedZone{1, "P2"}));
    if (c.deleted) {
        // The deletion counts as arrived once the name is gone from the link's source list. If it
        // was Main, Sub is now first and becomes the source acted on.
        ASSERT_TRUE(push(proto::delta::Edit{proto::edit::DeleteSource{*c.deleted}}, [&] {
            const auto& sources = s().link.sources.peek();
            return std::find(sources.begin(), sources.end(), *c.deleted) == sources.end();
        }));
    }
    if (c.click_after) on_ui([&] { s().selected_source.set(*c.click_after); });
    app->update();
    if (c.kept) {
        EXPECT_EQ(zone(), (panels::SelectedZone{1, "P2"}));
        EXPECT_EQ(s().trace_list_pick.peek(), "FOH");
        EXPECT_EQ(s().trace_list_names.peek(), std::vector<std::string>{"Sub"});
    } else {
        EXPECT_EQ(zone(), std::nullopt) << "P3 was never chosen for Sub";
        EXPECT_FALSE(s().eq_mark.peek());
        EXPECT_FALSE(s().trace_list_pick.peek());
        EXPECT_TRUE(s().trace_list_names.peek().empty());
    }
}

// What decides is whether the source acted on changes, not whether the selection was written.
// Deleting Sub while Main is chosen keeps the choices, and so does clicking Main when it was
// already acted on by default; deleting Main drops them even if it was never clicked.
INSTANTIATE_TEST_SUITE_P(
    Effects, SourceChoices,
    ::testing::Values(
        SourceChoiceCase{"the chosen source deleted", "Main", "Main", std::nullopt, false},
        SourceChoiceCase{"the first deleted, none ever chosen", std::nullopt, "Main", std::nullopt,
                         false},
        SourceChoiceCase{"another source deleted", "Main", "Sub", std::nullopt, true},
        SourceChoiceCase{"the one acted on chosen by a click", std::nullopt, std::nullopt, "Main",
                         true},
        SourceChoiceCase{"another source chosen", "Main", std::nullopt, "Sub", false}));

// More traces than the first batch of work holds: every batch comes in, and the keys the workers
// make from their copies are the ones the traces have, so a tick finds every result at once.
TEST_F(Effects, CombDeviationsAreWorkedOutAwayFromTheInterfaceAndKeptPerTrace) {
    constexpr std::uint32_t kTraces = 300;
    std::vector<project::Trace> traces;
    for (std::uint32_t id = 1; id <= kTraces; ++id) {
        traces.push_back(trace(id));
        // The second arrival comes 2 to 8 ms after the first, depending on id % 7: id 7 gives 2 ms
        // and id 6 gives 8 ms. Neighbouring traces thus differ in their arrivals.
        traces.back().arrivals = {{0.0f, 0.0f}, {2.0f + static_cast<float>(id % 7), -6.0f}};
    }
    start_connected(engine_state("Venue", traces));
    // An entry still waiting for its result is empty, so the right number of entries is not
    // enough: each must also cover the whole grid.
    auto filled = [&] {
        const auto& d = s().trace_deviations.peek();
        return d.size() == kTraces && std::all_of(d.begin(), d.end(), [](const auto& v) {
                   return v.size() == tf::kGridLen;
               });
    };
    ASSERT_TRUE(pump_until(filled)) << "every trace's deviation arrives";
    // The same traces are worked out directly with a cache of their own, which gives the reference
    // that the workers' results must equal, trace by trace.
    DeviationCache alone;
    const auto expected = trace_deviations_of(s().link.traces.peek(), alone);
    EXPECT_EQ(s().trace_deviations.peek(), expected);

    auto ticked = s().link.traces.peek();
    ticked[2].used = false;
    ASSERT_TRUE(traces_are(ticked));
    app->update();
    // Checked without pumping again, so the results have to be there after a single update. If the
    // tick had changed a trace's key, its entry would be empty here.
    EXPECT_TRUE(filled()) << "a tick needs no new work: at once, no empty entry";
}

// The plot's stored curves are drawn from the traces' display points. A trace arrives with them
// only when it is drawn at once (shown, at the chosen position); one drawn later (shown, at a
// position chosen, in a new list of every trace) is given them as it is first drawn, the same
// points it would have had.
TEST_F(Effects, ATraceIsGivenItsDisplayPointsWhenItIsFirstDrawn) {
    auto sent = [](std::uint32_t id, const std::string& source, const std::string& position,
                   bool visible) {
        // The level depends on the id (−3, −6 and −9 dB), so points given to the wrong trace would
        // not compare equal.
        project::Trace t = flat_trace(id, source + " " + position, source, position,
                                      -3.0f * static_cast<float>(id));
        t.points.clear();  // as the engine sends it
        t.visible = visible;
        return t;
    };
    const std::vector<project::Trace> traces = {
        sent(1, "Main", "FOH", true), sent(2, "Sub", "FOH", false), sent(3, "Main", "Stage", true)};
    start_connected(engine_state("Venue", traces));
    auto points = [&](std::size_t i) { return s().link.traces.peek()[i].points; };
    // Builds the expected points from the list as it was sent, apart from the state, by the same
    // refresh_points a trace would use on arrival.
    auto made = [&](std::size_t i) {
        project::Trace t = traces[i];
        t.refresh_points();
        return t.points;
    };
    // Lists the indices of the traces the plot has as candidates, in order, to tie having points
    // to being drawn.
    auto drawn = [&] {
        std::vector<std::size_t> out;
        for (const auto& o : s().plot_overlays.peek().candidates)
            out.push_back(o.trace);
        return out;
    };
    ASSERT_TRUE(pump_until([&] { return !points(0).empty(); }));
    EXPECT_EQ(points(0), made(0));
    EXPECT_TRUE(points(1).empty()) << "hidden";
    EXPECT_TRUE(points(2).empty()) << "at another position";

    namespace e = proto::edit;
    // The edit names the trace by id, so id 2 is the entry at index 1. Sub becomes visible at the
    // current position and joins Main on the plot.
    ASSERT_TRUE(push(proto::delta::Edit{e::Trace{2, proto::trace_set::Visible{true}}},
                     [&] { return !points(1).empty(); }));
    EXPECT_EQ(points(1), made(1));
    EXPECT_EQ(drawn(), (std::vector<std::size_t>{0, 1}));
    EXPECT_TRUE(points(2).empty());

    // Moving to Stage leaves index 2 as the only candidate. Its points are made now, though it was
    // visible from the beginning, because its position had not been the chosen one.
    ASSERT_TRUE(push(proto::delta::Edit{e::Position{"Stage"}}, [&] { return !points(2).empty(); }));
    EXPECT_EQ(points(2), made(2));
    EXPECT_EQ(drawn(), (std::vector<std::size_t>{2}));

    // A new list of every trace (as the cycles setting sends) comes without points.
    ASSERT_TRUE(traces_are(traces));
    ASSERT_TRUE(pump_until([&] { return !points(2).empty(); }));
    EXPECT_EQ(points(2), made(2));
    // The points that these two had been given went with the old list, and at Stage nothing draws
    // them, so they are not made again.
    EXPECT_TRUE(points(0).empty() && points(1).empty()) << "no longer drawn here";
}

}  // namespace
}  // namespace kv::ui::window::test
