// The name prompt's flows against a scripted engine: what each kind sends when confirmed, what it
// refuses and says, the capture from Snap to Store or Discard (also when its prompt goes away by
// other means), and the source a capture proposes.
#include "ui/window/prompt_flow.hpp"

#include <gtest/gtest.h>

#include "ui/panels/sidebar.hpp"
#include "ui/window/effects.hpp"
#include "ui/window/tests/fixtures.hpp"
#include "ui/window/tests/flows_harness.hpp"

namespace kv::ui::window::test {
namespace {

namespace p = state::prompt;
namespace cmd = proto::cmd;
namespace edit = proto::edit;

// Two facts here carry later tests. The only trace is Main at FOH, so Sub is the source a capture
// proposes there. "Other" beside the open "Venue" gives the project names something to collide
// with.
proto::State show_state() {
    proto::State state = engine_state("Venue", {flat_trace(1, "Main FOH", "Main", "FOH", 0.0f)});
    state.projects = {"Venue", "Other"};
    return state;
}

std::string command(proto::Command c) {
    return line_of(c);
}
// An edit travels inside a cmd::Edit, so the expected text needs the same wrapping before it can
// match a sent line.
std::string edit_line(proto::Edit e) {
    return line_of(proto::Command(cmd::Edit{std::move(e)}));
}

class PromptFlow : public FlowHarness {
  protected:
    // Writes the prompt state directly, past the keys and menus that normally open it. on_ui also
    // updates the app, so whatever follows the prompt has run before the next step.
    void open(state::PromptKind kind) {
        on_ui([&] { s().prompt.set(std::move(kind)); });
    }
    // Passes only the text: the kind being confirmed is whichever prompt is open at that moment,
    // so open() has to come first.
    void submit(std::string text) {
        on_ui([&] { submit_name_prompt(flows(), std::move(text)); });
    }
    // Puts the running flag straight into the window's snapshot, with no engine message. Enter
    // starts a capture only after this.
    void running() {
        on_ui([&] {
            project::Snapshot snap;
            snap.running = true;
            s().snapshot.set(snap);
        });
    }
};

TEST_F(PromptFlow, EachKindSendsWhatItStandsForOrRefuses) {
    start_connected(show_state());
    struct Case {
        const char* what;
        state::PromptKind kind;
        const char* text;
        // True for the empty name alone. Rows refused with a notice still expect the prompt to
        // close.
        bool stays_open;
        // The whole list is compared, so an empty one means that nothing at all may be sent.
        std::vector<std::string> sent;
        const char* notice = "";  // the notice's title, when one opens
    };
    // The rows share one window, and the test answers none of their edits with a delta. No row
    // should therefore count on an earlier row's edit having changed the project.
    const Case cases[] = {
        {"a new position, trimmed",
         p::NewPosition{},
         "  Stage ",
         false,
         {edit_line(edit::Position{"Stage"})}},
        {"an empty name", p::NewPosition{}, "  ", true, {}},
        {"a new position that is current", p::NewPosition{}, "FOH", false, {}},
        {"rename a position",
         p::RenamePosition{"FOH"},
         "Front",
         false,
         {edit_line(edit::RenamePosition{"FOH", "Front"})}},
        {"delete a position",
         p::DeletePosition{"FOH"},
         "",
         false,
         {edit_line(edit::DeletePosition{"FOH"})}},
        {"a source that exists", p::NewSource{}, "Main", false, {}},
        {"letter case makes another source",
         p::NewSource{},
         "main",
         false,
         {edit_line(edit::AddSource{"main"})}},
        {"rename to an existing source", p::RenameSource{"Main"}, "Sub", false, {}},
        {"rename a source",
         p::RenameSource{"Main"},
         "Tops",
         false,
         {edit_line(edit::RenameSource{"Main", "Tops"})}},
        {"delete a source",
         p::DeleteSource{"Sub"},
         "",
         false,
         {edit_line(edit::DeleteSource{"Sub"})}},
        {"rename a trace",
         p::RenameTrace{1},
         "Left",
         false,
         {edit_line(edit::Trace{1, proto::trace_set::Name{"Left"}})}},
        {"rename a trace that is gone", p::RenameTrace{9}, "Left", false, {}},
        {"delete a trace", p::DeleteTrace{1}, "", false, {edit_line(edit::DeleteTrace{1})}},
        {"delete a trace that is gone", p::DeleteTrace{9}, "", false, {}},
        {"save as", p::SaveAs{}, " Tour 2 ", false, {command(cmd::SaveAs{"Tour 2"})}},
        {"save as the open project in other letters",
         p::SaveAs{},
         "VENUE",
         false,
         {command(cmd::SaveAs{"VENUE"})}},
        {"save as another project's name", p::SaveAs{}, "other", false, {}, "Project name"},
        {"save as a name the rule refuses", p::SaveAs{}, "a/b", false, {}, "Project name"},
        {"rename a project to itself in other letters",
         p::RenameProject{"Other"},
         "OTHER",
         false,
         {command(cmd::Rename{"Other", "OTHER"})}},
        // The open project is another project here: it keeps its name.
        {"rename a project to the open one's name",
         p::RenameProject{"Other"},
         "venue",
         false,
         {},
         "Project name"},
        {"delete a project", p::DeleteProject{"Other"}, "", false, {command(cmd::Delete{"Other"})}},
    };
    for (const Case& c : cases) {
        open(c.kind);
        submit(c.text);
        EXPECT_EQ(s().prompt.peek().has_value(), c.stays_open) << c.what;
        // Each row is compared with its own lines only, which needs sent() to hand over just what
        // came since the last call.
        EXPECT_EQ(lines_of(sent()), c.sent) << c.what;
        // With no dialog open the left side is an empty string, the default of `notice`, so rows
        // without a title also check that no notice appeared.
        EXPECT_EQ(dialog() ? state::dialog_title(*dialog()) : std::string(), c.notice) << c.what;
        // The empty-name row leaves its prompt open and the refused project names leave a notice.
        // Either would spoil the checks of the row after it.
        on_ui([&] {
            s().prompt.set(std::nullopt);
            s().dialog.dialog.set(std::nullopt);
        });
    }
}

TEST_F(PromptFlow, TheDuplicateNoticeNamesTheProject) {
    start_connected(show_state());
    open(p::RenameProject{"Other"});
    submit("venue");
    // The body is HTML, hence &quot; around the name. It shows the spelling that was typed,
    // "venue", and not the open project's "Venue".
    EXPECT_EQ(dialog_body_shown(),
              "<p>There is a project &quot;venue&quot; already: pick another name, or delete that "
              "one first.</p>");
}

TEST_F(PromptFlow, ACaptureIsSnappedNamedAndStored) {
    start_connected(show_state());
    key("Enter");
    EXPECT_FALSE(s().prompt.peek()) << "no measurement runs: nothing";
    running();
    key("Enter");
    // Sub has no trace at FOH yet.
    EXPECT_EQ(s().prompt.peek(), state::PromptKind(p::Capture{"Sub", "FOH", false, false}));
    // Snap goes out as the prompt opens, before any name is given. What was snapped then waits for
    // a Store or a Discard.
    EXPECT_EQ(lines_of(sent()), std::vector<std::string>{command(cmd::Snap{})});

    // A new source typed in, at a new position.
    on_ui([&] { set_prompt(flows(), p::Capture{" Fill ", "Stage", true, true}); });
    // The capture prompt opened by Enter has just been replaced by another capture. That must not
    // count as abandoning it: the list checked below holds no Discard.
    submit("Fill Stage");
    EXPECT_FALSE(s().prompt.peek());
    EXPECT_TRUE(s().trace_wait.peek());
    // The source was typed as " Fill ", so it is trimmed before it is remembered and sent.
    EXPECT_EQ(s().selected_source.peek(), "Fill");
    // The order matters. Store carries a source and a trace name but no position, so the new
    // source and the new position have to reach the engine ahead of it.
    EXPECT_EQ(lines_of(sent()),
              (std::vector<std::string>{edit_line(edit::AddSource{"Fill"}),
                                        edit_line(edit::Position{"Stage"}),
                                        command(cmd::Store{"Fill", "Fill Stage"})}));

    // The next capture proposes the same source once the project has it.
    ASSERT_TRUE(push(proto::delta::Edit{edit::AddSource{"Fill"}},
                     [&] { return s().link.sources.peek().size() == 3; }));
    // Neither fallback could give Fill here: it is third in the list, and Main or Sub comes first
    // as a source without a trace at the position. Only the remembered source explains it.
    key("Enter");
    const auto* capture = std::get_if<p::Capture>(&*s().prompt.peek());
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->source, "Fill");
}

TEST_F(PromptFlow, ACaptureWithoutASourceStaysOpenAndAnEmptyNameIsAccepted) {
    start_connected(show_state());
    running();
    // The first flag goes with a source typed in as new, the second with a new position. Here the
    // new source was left blank.
    open(p::Capture{"", "FOH", true, false});
    submit("Name");
    EXPECT_TRUE(s().prompt.peek()) << "no source";
    open(p::Capture{"Main", "FOH", false, false});
    // The blanks are trimmed to an empty name, which other kinds refuse. A capture sends it on,
    // and the Store below carries "".
    submit("  ");
    EXPECT_FALSE(s().prompt.peek());
    EXPECT_EQ(lines_of(sent()), std::vector<std::string>{command(cmd::Store{"Main", ""})});
}

TEST_F(PromptFlow, ACapturePromptThatGoesAwayUnansweredDiscardsOnce) {
    start_connected(show_state());
    running();
    // Only the first case passes through the Escape key. The others overwrite the prompt or reset
    // the project view, so the discard has to follow from the prompt's leaving and not from one
    // key's handler.
    struct Case {
        const char* what;
        std::function<void()> end;
    };
    const Case cases[] = {
        {"Escape", [&] { key("Escape"); }},
        {"another prompt in its place", [&] { on_ui([&] { s().prompt.set(p::SaveAs{}); }); }},
        {"a project loaded", [&] { on_ui([&] { reset_project_view(s()); }); }},
    };
    for (const Case& c : cases) {
        key("Enter");
        ASSERT_TRUE(s().prompt.peek()) << c.what;
        // Turns the wait on by hand, so that the check after the end shows it being cleared and
        // not merely never set.
        on_ui([&] { begin_trace_wait(s()); });
        (void)sent();
        c.end();
        // The Snap was drained just before, so the list must be exactly one Discard; a second one
        // would fail here too.
        EXPECT_EQ(lines_of(sent()), std::vector<std::string>{command(cmd::Discard{})}) << c.what;
        EXPECT_FALSE(s().trace_wait.peek()) << c.what;
        // The second case leaves the Save As prompt open. Enter would go to that prompt's field
        // instead of starting the next capture.
        on_ui([&] { s().prompt.set(std::nullopt); });
    }
    // Confirmed, it stores and discards nothing.
    key("Enter");
    (void)sent();
    submit("Kept");
    EXPECT_EQ(lines_of(sent()), std::vector<std::string>{command(cmd::Store{"Sub", "Kept"})});
}

// The engine tells of a capture's dropouts right after it files the trace: the new trace is
// marked all the same, and the notice stands alone, its prompt gone.
TEST_F(PromptFlow, ACaptureToldOfItsDropoutsOnceFiledIsMarkedAndTheNoticeStandsAlone) {
    start_connected(show_state());
    running();
    key("Enter");
    ASSERT_TRUE(s().prompt.peek());
    submit("Sub FOH");
    ASSERT_FALSE(s().prompt.peek());
    client->send(link::test::delta_line(
        0, proto::delta::TraceAdded{flat_trace(2, "Sub FOH", "Sub", "FOH", 0.0f)}));
    // Sent directly behind the new trace, with no wait between them, to catch a notice that
    // disturbs the marking.
    client->send(link::test::delta_line(
        0, proto::delta::Notice{"\"Sub FOH\" was captured with 1 dropout in the 10 s before it; "
                                "the curve may be off"}));
    // The notice is the later of the two deltas, so once its dialog is there the trace has been
    // applied as well.
    ASSERT_TRUE(pump_until([&] { return s().dialog.dialog.peek().has_value(); }));
    app->update();
    const auto* notice = std::get_if<state::dialog::Notice>(&*s().dialog.dialog.peek());
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->title, "Karvelt");
    // Looks for the bare name, so the check does not depend on how the quotes around it are
    // written in HTML.
    EXPECT_NE(notice->body_html.find("Sub FOH"), std::string::npos) << notice->body_html;
    EXPECT_FALSE(s().prompt.peek());
    // Id 2 is the trace just added; the project started with trace 1.
    EXPECT_EQ(s().marked_trace_id.peek(), 2u);
    EXPECT_EQ(s().trace_mark.peek(), 1u);
}

TEST_F(PromptFlow, DeletionsConfirmWithEnterAndOtherPromptsLeaveItToTheirField) {
    start_connected(show_state());
    open(p::RenameSource{"Main"});
    key("Enter");
    EXPECT_TRUE(s().prompt.peek());
    open(p::DeleteTrace{1});
    key("Enter");
    EXPECT_FALSE(s().prompt.peek());
    // The list covers both presses of Enter, so it also shows that the first one, on the rename
    // prompt, sent nothing.
    EXPECT_EQ(lines_of(sent()), std::vector<std::string>{edit_line(edit::DeleteTrace{1})});
    open(p::RenameSource{"Main"});
    key("Escape");
    EXPECT_FALSE(s().prompt.peek());
    EXPECT_TRUE(sent().empty()) << "only a capture has something to discard";
}

TEST_F(PromptFlow, WingSendStoresTheAddressAndShowsAPlanError) {
    start_connected(show_state());
    // The prompt holds the Wing target, and the submitted text is the console's address. The
    // target "ch 99" is the part that fails.
    open(p::WingSend{"ch 99"});
    submit("10.0.0.9");
    EXPECT_FALSE(s().prompt.peek());
    EXPECT_EQ(s().settings.peek().wing_ip, "10.0.0.9");
    EXPECT_EQ(s().settings.peek().wing_target, "ch 99");
    // Reads the settings back from disk, in the scratch configuration folder that the harness sets
    // through XDG_CONFIG_HOME.
    EXPECT_EQ(settings::Settings::load().wing_ip, "10.0.0.9") << "saved";
    EXPECT_EQ(s().status_message.peek(), "no such Wing target: ch 99");
    EXPECT_TRUE(sent().empty());
}

TEST_F(PromptFlow, WingSendRemembersTheRouteOnlyWhileTheEngineKeepsIt) {
    start_connected(show_state());
    // Main is selected (the first source); the console is this host, where nothing answers.
    open(p::WingSend{"bus 1"});
    submit("127.0.0.1");
    const auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    // The edit carries the source's whole strip, routes included. std::get throws if the command
    // or the edit is of another kind, which fails the test.
    const auto& strip = std::get<edit::Source>(std::get<cmd::Edit>(out[0]).edit).strip;
    EXPECT_EQ(strip.name, "Main");
    ASSERT_EQ(strip.routes.size(), 1u);
    EXPECT_EQ(std::get<project::WingDest>(strip.routes[0].dest).target, "bus 1");

    // The link down: the engine would not keep the route, so neither it nor the send happens.
    on_ui([] { link::link_connected.store(false); });
    open(p::WingSend{"bus 2"});
    submit("127.0.0.1");
    EXPECT_EQ(s().status_message.peek(), panels::kNotConnected);
    EXPECT_EQ(s().settings.peek().wing_target, "bus 2") << "what was typed is kept";
    // The flag belongs to the process and not to this window, so it is put back before the test
    // ends.
    on_ui([] { link::link_connected.store(true); });
    EXPECT_TRUE(sent().empty());
}

// A plain TEST: the function works on its arguments alone and needs neither window nor engine.
TEST(CaptureSource, TheLastOneThenTheFirstNotMeasuredHereThenTheFirst) {
    const std::vector<project::Trace> traces = {flat_trace(1, "a", "Main", "FOH", 0.0f),
                                                flat_trace(2, "b", "Sub", "Stage", 0.0f)};
    const std::vector<std::string> sources = {"Main", "Sub"};
    struct Case {
        std::string position, last, expected;
    };
    // With no last source, FOH skips Main, which has a trace there, and gives Sub. Stage gives
    // Main, since only Sub was measured there. Nothing was measured at Balcony, so the first
    // source wins.
    const Case cases[] = {
        {"FOH", "Sub", "Sub"},   // the last capture's source, still in the project
        {"FOH", "Gone", "Sub"},  // gone: the first without a trace at FOH
        {"FOH", "", "Sub"},     {"Stage", "", "Main"}, {"Balcony", "", "Main"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(suggest_capture_source(sources, traces, c.position, c.last), c.expected)
            << c.position << " " << c.last;
    const std::vector<project::Trace> both = {flat_trace(1, "a", "Main", "FOH", 0.0f),
                                              flat_trace(2, "b", "Sub", "FOH", 0.0f)};
    EXPECT_EQ(suggest_capture_source(sources, both, "FOH", ""), "Main") << "all measured";
    // "Main" as the last source does not help when the project has no sources: it is not in the
    // list, and the result is empty.
    EXPECT_EQ(suggest_capture_source({}, both, "FOH", "Main"), "");
}

}  // namespace
}  // namespace kv::ui::window::test
