// The message dialog's markup: every kind's title, body and buttons in their places with their
// classes, each button's action, and the body's markup taken only for what the texts are made of.
#include "ui/panels/dialog.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dravik/testing/test_app.hpp"

namespace kv::ui::panels {
namespace {

namespace d = state::dialog;
using dravik::ElementId;
using dravik::test::TestApp;

// Mounts the message dialog on a test page, one dialog kind at a time, and compares what the page
// then holds with the expected texts, classes and actions. A test fills a Shown, points g_shown at
// it and then creates the TestApp, whose root takes no arguments and so reads the kind through
// that pointer. The rendered tree is read back into a plain Seen record for comparing. Button
// presses travel the other way: the dialog's callbacks add a word to the clicks of the same Shown.
struct Shown {
    state::DialogKind kind;
    std::vector<std::string> clicks;
};
// Has to point at a live Shown before the TestApp is created and for as long as buttons are
// clicked, since the root and its callbacks both go through it. Tests reset it once their checks
// are done.
Shown* g_shown = nullptr;

dravik::Node dialog_root() {
    // Each callback records a different word, so the list of clicks tells which of the three
    // actions ran and in what order.
    return dravik::component(message_dialog,
                             MessageDialogProps{
                                 g_shown->kind,
                                 [] { g_shown->clicks.push_back("primary"); },
                                 [] { g_shown->clicks.push_back("secondary"); },
                                 [] { g_shown->clicks.push_back("cancel"); },
                             },
                             "message_dialog");
}

// The dialog as the page shows it, read back from the page's tree.
struct Seen {
    std::string title;
    std::string body;
    // False when the dialog has no button row; the button fields below then keep their empty
    // strings.
    bool row = false;
    std::string cancel;       // "-" for the empty place
    std::string alternative;  // "" when absent
    std::string primary_class;
    std::string primary;
    std::string default_focus;  // the button that has the focus as the dialog opens
};

std::string label_of(const TestApp& app, ElementId button) {
    return app.page.text_content(button);
}

// The markup inside an element.
std::string inner(const TestApp& app, ElementId id) {
    // The element's own tag is left out, so an element without children gives an empty string.
    // look() relies on this to recognise an empty cancel place.
    std::string out;
    for (ElementId child : app.page.children(id))
        out += app.page.html(child);
    return out;
}

std::string body_of(const TestApp& app) {
    // The result of the search is dereferenced at once, so this needs a dialog whose body element
    // is on the page.
    return inner(app, *app.page.find("div", "class", "alert-content label"));
}

Seen look(const TestApp& app) {
    Seen s;
    const auto& page = app.page;
    s.title = page.text_content(*page.find("div", "class", "alert-title label"));
    s.body = body_of(app);
    const auto row = page.find("div", "class", "horizontal space-between");
    // Set before the early return, so a row that exists but is empty still counts as a row.
    s.row = row.has_value();
    if (!row || page.children(*row).empty()) return s;
    // The row is read as two places: the cancel button or its empty element, then a group that
    // ends with the primary button.
    const auto places = page.children(*row);
    EXPECT_EQ(places.size(), 2u);
    const ElementId first = places[0];
    // An empty element keeps the cancel button's place.
    s.cancel = inner(app, first).empty() ? "-" : label_of(app, first);
    // The group holds the primary button's wrapper alone or with the alternative button before it,
    // so the wrapper is taken from the back in both cases.
    const auto end = page.children(places[1]);
    if (end.size() == 2) s.alternative = label_of(app, end[0]);
    const ElementId wrapper = end.back();
    // The class that tells submit from danger sits on the wrapper, while the label comes from the
    // wrapper's first child, the button.
    s.primary_class = page.attribute(wrapper, "class").value_or("");
    s.primary = label_of(app, page.children(wrapper).at(0));
    // Without a marked element the field stays empty, and the comparison with the primary label
    // fails.
    if (const auto marked = page.find("div", "data-default-focus", ""))
        s.default_focus = label_of(app, *marked);
    return s;
}

TEST(MessageDialog, EveryKindsTitleBodyAndButtons) {
    struct Case {
        state::DialogKind kind;
        const char* title;
        const char* body;
        const char* cancel;
        const char* alternative;
        const char* primary;
        const char* primary_class;
    };
    const char* submit = "alert-button-submit";
    const char* danger = "alert-button-danger";
    update::UpdateInfo release;
    // The version goes into the title. The notes are Markdown: the heading becomes an h2, the dash
    // a list item, and the angle brackets around "faster" come out escaped, with the restart
    // sentence after them.
    release.version_display = "2027.01.15";
    release.notes = "## Fixes\n- <faster> plots";
    // Quit appears twice because its body depends on whether a measurement is running, while title
    // and buttons stay the same. Stopping the engine and removing a calibration are the rows with
    // the danger class. For an engine of another build the primary answer is Not Now, so
    // restarting takes the alternative button.
    const Case cases[] = {
        {d::UpdateAvailable{release}, "Update available: 2027.01.15",
         "<h2>Fixes</h2><ul><li>&lt;faster&gt; plots</li></ul><p>The app will restart to apply "
         "the update.</p>",
         "Later", "", "Update", submit},
        {d::Notice{"Saved", "<p>All <b>good</b> &amp; done</p>"}, "Saved",
         "<p>All &lt;b&gt;good&lt;/b&gt; &amp; done</p>", "-", "", "OK", submit},
        {d::StartMeasurement{}, "Start Measurement",
         "<p>Find on start is on: the measurement will search for the delay and replace the "
         "current one.</p>",
         "Cancel", "", "Start", submit},
        {d::UnsavedChanges{"Tom & Jerry"}, "Unsaved Changes",
         "<p>Save changes to Tom &amp; Jerry?</p>", "Cancel", "Don't Save", "Save", submit},
        {d::Quit{true}, "Quit Karvelt",
         "<p>A measurement is running. Left running, the engine keeps the generator playing "
         "after this window closes.</p>",
         "Cancel", "Leave Running", "Shut Down Engine", submit},
        {d::Quit{false}, "Quit Karvelt",
         "<p>The engine keeps the project and can go on measuring after this window closes.</p>",
         "Cancel", "Leave Running", "Shut Down Engine", submit},
        {d::RestartEngine{}, "Restart Engine",
         "<p>This build's engine starts in its place. A running measurement stops.</p>", "Cancel",
         "", "Restart", submit},
        {d::StopEngine{}, "Stop Engine",
         "<p>The measurement stops until the engine is started again (Engine › Start Engine, or "
         "Run).</p>",
         "Cancel", "", "Stop", danger},
        {d::StartAtLoginOff{}, "Start at Login",
         "<p>The desktop's autostart settings turned this entry off, so the engine does not "
         "start at login. Turn it off here as well?</p>",
         "Cancel", "", "Turn Off", submit},
        {d::RemoveCalibration{"ECM8000"}, "Remove Calibration",
         "<p>Remove ECM8000 from Karvelt's calibrations? An input using it goes to None. The "
         "file it was added from stays where it is.</p>",
         "Cancel", "", "Remove", danger},
        {d::EngineAnotherBuild{"The engine still runs an older build of Karvelt."},
         "The Engine Is Another Build",
         "<p>The engine still runs an older build of Karvelt. Restart it to run this build? A "
         "running measurement stops.</p>",
         "-", "Restart Engine", "Not Now", submit},
    };
    for (const Case& c : cases) {
        // A new Shown and a new page for each row, so nothing rendered for one kind can be found
        // while checking the next.
        Shown shown{c.kind, {}};
        g_shown = &shown;
        TestApp app(dialog_root);
        const Seen s = look(app);
        const std::string what = c.title;
        EXPECT_EQ(s.title, c.title) << what;
        EXPECT_EQ(s.body, c.body) << what;
        // Ends the test if the row is missing: look() then returned before filling the button
        // fields, and the checks below would only repeat that failure.
        ASSERT_TRUE(s.row) << what;
        EXPECT_EQ(s.cancel, c.cancel) << what;
        EXPECT_EQ(s.alternative, c.alternative) << what;
        EXPECT_EQ(s.primary, c.primary) << what;
        EXPECT_EQ(s.primary_class, c.primary_class) << what;
        // Enter gives the primary answer: its button is the one focused at the open.
        EXPECT_EQ(s.default_focus, c.primary) << what;
        g_shown = nullptr;
    }
}

TEST(MessageDialog, TheProgressDialogHasNoButtonRow) {
    Shown shown{d::UpdateProgress{"Updating to 2027.1…", "Downloading & installing"}, {}};
    g_shown = &shown;
    TestApp app(dialog_root);
    const Seen s = look(app);
    EXPECT_EQ(s.title, "Updating to 2027.1…");
    // The message is treated as plain text: it is put in one paragraph and its ampersand is
    // escaped.
    EXPECT_EQ(s.body, "<p>Downloading &amp; installing</p>");
    EXPECT_FALSE(s.row);
    // The card holds the title and the body, nothing after them.
    const auto card = app.page.find("div", "class", "alert-card vertical");
    ASSERT_TRUE(card);
    EXPECT_EQ(app.page.children(*card).size(), 2u);
    // Searches the whole page, so a button placed outside a row would be caught as well.
    EXPECT_FALSE(app.page.find("button"));
    g_shown = nullptr;
}

TEST(MessageDialog, EachButtonRunsItsOwnAction) {
    // Quit fills all three places: cancel, alternative and primary.
    Shown shown{d::Quit{false}, {}};
    g_shown = &shown;
    TestApp app(dialog_root);
    app.click(app.element("button", "Leave Running"));
    app.click(app.element("button", "Shut Down Engine"));
    app.click(app.element("button", "Cancel"));
    // Comparing the whole list also catches a button that runs two actions or none.
    EXPECT_EQ(shown.clicks, (std::vector<std::string>{"secondary", "primary", "cancel"}));
    g_shown = nullptr;
}

TEST(MessageDialog, OnlyTheTextsOwnMarkupBecomesElements) {
    struct Case {
        const char* html;
        const char* page;
    };
    const Case cases[] = {
        {"<h1>New</h1><ul><li>a</li><li>b &lt;c&gt;</li></ul><p>x<br>y</p>",
         "<h1>New</h1><ul><li>a</li><li>b &lt;c&gt;</li></ul><p>x<br>y</p>"},
        // Anything else is text, whatever it looks like.
        {"<p><script>alert(1)</script></p>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
        {"<p onclick=x>y</p>", "&lt;p onclick=x&gt;y&lt;/p&gt;"},
        {"<p>a &copy; &quot;b&quot;</p>", "<p>a &amp;copy; \"b\"</p>"},
        // An unclosed paragraph ends with the text.
        {"<p>open", "<p>open</p>"},
    };
    for (const Case& c : cases) {
        Shown shown{d::Notice{"T", c.html}, {}};
        g_shown = &shown;
        TestApp app(dialog_root);
        EXPECT_EQ(body_of(app), c.page) << c.html;
        g_shown = nullptr;
    }
}

}  // namespace
}  // namespace kv::ui::panels
