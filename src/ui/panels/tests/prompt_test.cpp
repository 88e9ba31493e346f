// The name prompt: which blocks each kind shows, what each control reports, the typed text kept
// across kind changes and fresh on each appearance, the capture rows and their Tab order, the
// console targets, and the titles and first texts the window gives each kind.
#include "ui/panels/prompt.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dravik/testing/fake_mounted_element.hpp"
#include "dravik/testing/test_app.hpp"
#include "shared-ui/dropdown.hpp"
#include "shared-ui/tooltip.hpp"
#include "ui/panels/capture.hpp"

namespace kv::ui::state::prompt {
// Readable failures.
inline void PrintTo(const Capture& c, std::ostream* os) {
    *os << "Capture{\"" << c.source << "\", \"" << c.position << "\", " << c.source_is_new << ", "
        << c.position_is_new << "}";
}
}  // namespace kv::ui::state::prompt

namespace kv::ui::panels {
namespace {

namespace p = state::prompt;
using dravik::ElementId;
using dravik::test::TestApp;

// What a test and the root component share. The vectors and `initial` are plain data read at each
// render of the root, so a change to them shows up only once the root renders again. The callbacks
// write `submitted` and `cancels`, and the test reads them.
struct Owner {
    std::optional<dravik::Signal<std::optional<state::PromptKind>>> prompt;
    std::vector<std::string> sources{"Main", "Sub"};
    std::vector<std::string> positions{"FOH", "Balcony"};
    std::string initial = "first";
    std::vector<std::string> submitted;
    int cancels = 0;
};
// The root is a plain function without arguments, so it reaches the current test's Owner through
// this pointer. It must be set whenever `prompt_root` runs or one of the prompt's callbacks fires.
Owner* g_owner = nullptr;

// Stands in for the window: it mounts the prompt while the signal holds a kind and drops it when
// the signal is empty. `on_kind` writes back to the same signal, so a choice made inside the
// prompt returns to it as a new `kind` property. `on_submit` and `on_cancel` only record, which
// leaves the prompt open after OK or Cancel.
dravik::Node prompt_root() {
    auto tooltip = dravik::use_store([] { return shared_ui::TooltipState{}; });
    auto open = dravik::use_signal([] { return std::optional<shared_ui::OpenDropdown>(); });
    auto prompt = dravik::use_signal([] { return std::optional<state::PromptKind>(); });
    dravik::provide_context(tooltip);
    dravik::provide_context(open);
    // Hands the signal to the test, which opens, changes and closes the prompt from outside by
    // setting it.
    g_owner->prompt = prompt;
    dravik::Node root = dravik::el("div").child(shared_ui::dropdown_layer());
    if (const auto& kind = prompt.read()) {
        root.child(dravik::component(
            name_prompt,
            NamePromptProps{
                .title = "Title",
                .initial = g_owner->initial,
                .sources = g_owner->sources,
                .positions = g_owner->positions,
                .kind = *kind,
                .on_kind = [prompt](state::PromptKind k) { prompt.set(std::move(k)); },
                .on_submit = [](std::string text) { g_owner->submitted.push_back(text); },
                .on_cancel = [] { ++g_owner->cancels; }},
            "name_prompt"));
    }
    return root;
}

// Runs each test against a freshly rendered app with no prompt open. The destructor's body clears
// the pointer before any member goes; then `app`, declared last, is destroyed first, while `owner`
// still exists.
class NamePrompt : public ::testing::Test {
  protected:
    ~NamePrompt() override { g_owner = nullptr; }

    // Shows the prompt, or, when one is already open, changes its kind in place: the component
    // stays mounted and keeps its typed text. A test that wants a fresh prompt must first set the
    // signal to nullopt and update.
    void open(state::PromptKind kind) {
        owner.prompt->set(std::move(kind));
        app.update();
    }
    // Needs an open prompt, since it dereferences the signal's optional.
    const state::PromptKind& kind() const { return *owner.prompt->peek(); }
    // Finds an input by its placeholder, so the fields of a prompt with several inputs are told
    // apart by their hints.
    std::optional<ElementId> field(std::string_view placeholder = "") const {
        return app.page.find("input", "placeholder", placeholder);
    }
    // Sends the field's whole new content, as an input event carries it: typing "Tops 2" after
    // "Tops" replaces the text and does not append to it.
    void type(ElementId input, std::string text) {
        dravik::FormData f;
        f.value = std::move(text);
        app.dispatch("input", input, f);
    }
    void key(ElementId input, std::string k) {
        dravik::KeyboardData d;
        d.key = std::move(k);
        app.dispatch("keydown", input, d);
    }
    // Opens the dropdown whose trigger shows `shown` and picks the entry labelled `label`.
    void pick(std::string_view shown, std::string_view label) {
        // The trigger is found by its text, so `shown` has to be the row's current choice.
        const ElementId trigger = app.element("button", shown);
        // The trigger's container is its parent: mount it with a measured rectangle.
        ElementId parent = 0;
        // Searches upward by trying ids in turn until one lists the trigger among its children. Id
        // 0 stands for not found, and ids absent from the page are skipped before their children
        // are asked for.
        for (ElementId id = 1; id < 100000 && parent == 0; ++id) {
            if (!app.page.contains(id)) continue;
            for (ElementId child : app.page.children(id))
                if (child == trigger) parent = id;
        }
        // A failed ASSERT leaves only this helper, not the test that called it, so further
        // failures may follow the first one.
        ASSERT_NE(parent, 0u);
        auto element = std::make_shared<dravik::test::FakeMountedElement>(parent);
        element->answer_at_once(dravik::test::FakeMountedElement::rect(10, 10, 100, 20));
        app.dispatch("mounted", parent, dravik::MountedData{element}, false);
        // Has to be in place before the click, because opening the list asks for the window's
        // size. That script gets 1280 by 800; other scripts get no reply from here.
        app.document->on_evaluate([](auto& e) {
            if (e.script().find("innerWidth") != std::string::npos)
                e.send(dravik::Json::array({1280, 800}));
        });
        app.click(trigger);
        // The open list is drawn by the dropdown layer under the root, outside the prompt, so the
        // whole page is searched. The class check keeps out other elements with the same text,
        // such as a trigger showing it as its current choice.
        ElementId entry = 0;
        for (ElementId id = 1; id < 100000 && entry == 0; ++id)
            if (app.page.attached(id) &&
                app.page.attribute(id, "class") == std::optional<std::string>("dropdown-link") &&
                app.page.text_content(id) == label)
                entry = id;
        ASSERT_NE(entry, 0u) << label;
        app.click(entry);
    }
    // A missing field gives a text of its own, so a failed comparison tells it apart from a field
    // that is empty.
    std::string text_of(std::optional<ElementId> input) const {
        return input ? app.page.attribute(*input, "value").value_or("") : "(no field)";
    }

    // The order of these three members matters, as they are initialised in the order declared: the
    // owner exists first, then the initialiser of `installed` sets the global pointer, then `app`
    // renders the root, which dereferences it.
    Owner owner;
    Owner* installed = g_owner = &owner;  // before the app's first render
    TestApp app{prompt_root};
};

// Goes through the kinds in a table: whether the capture card, a text field and the console
// target's dropdown appear, and which label the confirming button has.
TEST_F(NamePrompt, EachKindShowsItsBlocks) {
    struct Case {
        state::PromptKind kind;
        bool capture;
        bool field;
        bool target;
        const char* confirm;
    };
    const Case cases[] = {
        {p::NewPosition{}, false, true, false, "OK"},
        {p::RenamePosition{"FOH"}, false, true, false, "OK"},
        {p::DeletePosition{"FOH"}, false, false, false, "Delete"},
        {p::NewSource{}, false, true, false, "OK"},
        {p::RenameSource{"Main"}, false, true, false, "OK"},
        {p::DeleteSource{"Main"}, false, false, false, "Delete"},
        {p::Capture{"Main", "FOH"}, true, false, false, "OK"},
        {p::RenameTrace{3}, false, true, false, "OK"},
        {p::DeleteTrace{3}, false, false, false, "Delete"},
        {p::WingSend{"bus 1"}, false, true, true, "OK"},
        {p::SaveAs{}, false, true, false, "OK"},
        {p::RenameProject{"Show"}, false, true, false, "OK"},
        {p::DeleteProject{"Show"}, false, false, false, "Delete"},
    };
    for (const Case& c : cases) {
        open(c.kind);
        const std::string what = "kind " + std::to_string(c.kind.index());
        EXPECT_EQ(app.page.find("div", "class", "kv-card").has_value(), c.capture) << what;
        // The dialog's class differs for a capture, which has the extra `kv-dialog`, so each case
        // looks for its own full class string.
        EXPECT_EQ(app.page
                      .find("div", "class",
                            c.capture ? "alert-card vertical kv-dialog" : "alert-card vertical")
                      .has_value(),
                  true)
            << what;
        EXPECT_EQ(field(c.target ? "Wing IP" : "").has_value(), c.field) << what;
        // The target's trigger shows the name carried by the kind, so "bus 1" is on a button only
        // in the WingSend case.
        EXPECT_EQ(app.page.find_text("button", "bus 1").has_value(), c.target) << what;
        EXPECT_TRUE(app.page.find_text("button", c.confirm)) << what;
        EXPECT_TRUE(app.page.find_text("button", "Cancel")) << what;
        EXPECT_EQ(app.page.find("div", "class", "alert-button-danger").has_value(),
                  std::string(c.confirm) == "Delete")
            << what;
        // A deletion's Enter confirms it: its Delete has the focus at the open; a prompt with a
        // field gives the field the focus.
        const auto marked = app.page.find("div", "data-default-focus", "");
        EXPECT_EQ(marked ? app.page.text_content(*marked) : std::string(),
                  std::string(c.confirm) == "Delete" ? "Delete" : "")
            << what;
        // Closes the prompt so that the next kind mounts a new one; otherwise the same component
        // would go through all the cases, carrying its state along.
        owner.prompt->set(std::nullopt);
        app.update();
    }
}

// One opening serves all four actions, because the recording callbacks never close the prompt. OK
// reports "Tops" and Enter "Tops 2"; Escape and the Cancel button each add one to the count,
// giving 2.
TEST_F(NamePrompt, TheControlsReportTheTypedTextOrCancel) {
    open(p::RenameSource{"Main"});
    EXPECT_EQ(text_of(field()), "first") << "the first text";
    type(*field(), "Tops");
    app.click(app.element("button", "OK"));
    type(*field(), "Tops 2");
    key(*field(), "Enter");
    key(*field(), "Escape");
    app.click(app.element("button", "Cancel"));
    EXPECT_EQ(owner.submitted, (std::vector<std::string>{"Tops", "Tops 2"}));
    EXPECT_EQ(owner.cancels, 2);

    // The prompt was not closed in between, so this is a kind change after "Tops 2" was typed. The
    // deletion must not report that earlier text.
    open(p::DeleteTrace{3});
    app.click(app.element("button", "Delete"));
    EXPECT_EQ(owner.submitted.back(), "") << "a deletion confirms with no text";
}

// The title lies inside the card, so a press on it must not count as one on the background around
// it. The count stays 0 after the first press and reaches 1 after the second.
TEST_F(NamePrompt, APressOutsideTheCardCancelsAndInsideItDoesNot) {
    open(p::NewPosition{});
    app.dispatch("mousedown", *app.page.find("div", "class", "alert-title label"),
                 dravik::MouseData{});
    EXPECT_EQ(owner.cancels, 0);
    app.dispatch("mousedown", *app.page.find("div", "class", "alert-background"),
                 dravik::MouseData{});
    EXPECT_EQ(owner.cancels, 1);
}

TEST_F(NamePrompt, TheTextStaysThroughKindChangesAndStartsAfreshEachTime) {
    open(p::WingSend{"bus 1"});
    type(*field("Wing IP"), "192.168.1.40");
    // The pick travels through `on_kind` to the signal and back as a new kind for the same mounted
    // prompt, which is why the typed text survives.
    pick("bus 1", "mtx 8");
    EXPECT_EQ(kind(), state::PromptKind(p::WingSend{"mtx 8"}));
    EXPECT_EQ(text_of(field("Wing IP")), "192.168.1.40") << "the typed address stays";
    app.click(app.element("button", "OK"));
    EXPECT_EQ(owner.submitted.back(), "192.168.1.40");

    // The update between closing and reopening is needed: it lets the root render once without the
    // prompt. Without it the root would see only the last value and keep the old component with
    // its text.
    owner.prompt->set(std::nullopt);
    app.update();
    open(p::WingSend{"bus 1"});
    EXPECT_EQ(text_of(field("Wing IP")), "first") << "a new appearance starts from the first text";
}

// The values of a Capture are the source, the position, then whether each of them is a new name.
// Text typed for a new source goes into the kind at once, while the trace's name stays inside the
// prompt until it is submitted.
TEST_F(NamePrompt, CaptureRowsReplaceTheirHalfAndKeepTheName) {
    open(p::Capture{"Main", "FOH", false, false});
    type(*field("The source's name if empty"), "Left hang");

    pick("Main", "New source…");
    EXPECT_EQ(kind(), state::PromptKind(p::Capture{"", "FOH", true, false}));
    ASSERT_TRUE(field("New source name"));
    type(*field("New source name"), "Fill");
    EXPECT_EQ(kind(), state::PromptKind(p::Capture{"Fill", "FOH", true, false}));

    pick("FOH", "Balcony");
    EXPECT_EQ(kind(), state::PromptKind(p::Capture{"Fill", "Balcony", true, false}))
        << "the position row keeps the source's half";

    // Back to the list: the first name, not the one picked before typing.
    owner.prompt->set(p::Capture{"Fill", "Balcony", true, false});
    // Nothing observes this plain vector; setting the signal just above is what makes the root
    // render again. Rendering waits for `update()`, so the new order is in place by then, and
    // going back must yield "Sub", now first, and not "Main".
    owner.sources = {"Sub", "Main"};
    app.update();
    const auto undo = app.page.find("button", "class", "button horizontal  flat hint  ");
    ASSERT_TRUE(undo);
    app.click(*undo);
    EXPECT_EQ(kind(), state::PromptKind(p::Capture{"Sub", "Balcony", false, false}));
    EXPECT_EQ(text_of(field("The source's name if empty")), "Left hang");
    // Only the trace's name is submitted; the source and position are already in the kind.
    key(*field("The source's name if empty"), "Enter");
    EXPECT_EQ(owner.submitted.back(), "Left hang");
}

TEST_F(NamePrompt, WithoutSourcesTheRowOffersOnlyANewOneAndNoWayBack) {
    // Cleared before the opening, so that the prompt's first render already sees no sources.
    owner.sources.clear();
    open(p::Capture{"", "FOH", true, false});
    ASSERT_TRUE(field("New source name"));
    EXPECT_FALSE(app.page.find("button", "class", "button horizontal  flat hint  "))
        << "no list to go back to";
    // Changes the open prompt to a row that is not typing a new name: it is a dropdown again, even
    // with no sources to list, and its "New source…" entry leads back to the typed form.
    open(p::Capture{"", "FOH", false, false});
    pick("", "New source…");
    EXPECT_EQ(kind(), state::PromptKind(p::Capture{"", "FOH", true, false}));
}

// Tab walks the elements that take the focus in document order: what it reaches in the prompt.
std::vector<std::string> tab_stops(const dravik::test::TestDom& page, ElementId at) {
    // Each element is added before its descendants, which gives document order. One with tabindex
    // -1 is left out, but its children are still visited.
    std::vector<std::string> out;
    for (ElementId id : page.children(at)) {
        const std::string html = page.html(id);
        const bool input = html.starts_with("<input"), button = html.starts_with("<button");
        if ((input || button) && page.attribute(id, "tabindex") != std::optional<std::string>("-1"))
            out.push_back(input ? "input " + page.attribute(id, "placeholder").value_or("")
                                : "button " + page.text_content(id));
        for (std::string& inner : tab_stops(page, id))
            out.push_back(std::move(inner));
    }
    return out;
}

// The helper beside a typed name is for the mouse: Tab goes on to the next field, so what the user
// types after it lands in a field.
TEST_F(NamePrompt, TabWalksTheCaptureFieldsInReadingOrder) {
    // A half that is new swaps its dropdown button for an input in the same place: with a new
    // source, "button Main" becomes "input New source name" and the other stops stay. The button
    // that goes back to the list is missing from the expected stops, as Tab must pass over it.
    struct Case {
        p::Capture capture;
        std::vector<std::string> stops;
    };
    const Case cases[] = {
        {{"Main", "FOH", false, false},
         {"button Main", "button FOH", "input The source's name if empty", "button Cancel",
          "button OK"}},
        {{"Fill", "FOH", true, false},
         {"input New source name", "button FOH", "input The source's name if empty",
          "button Cancel", "button OK"}},
        {{"Main", "Stage", false, true},
         {"button Main", "input New position name", "input The source's name if empty",
          "button Cancel", "button OK"}},
        {{"Fill", "Stage", true, true},
         {"input New source name", "input New position name", "input The source's name if empty",
          "button Cancel", "button OK"}},
    };
    for (const Case& c : cases) {
        open(c.capture);
        // Starting from the prompt's background keeps the rest of the page, such as the dropdown
        // layer, out of the walk.
        const auto background = app.page.find("div", "class", "alert-background");
        ASSERT_TRUE(background);
        EXPECT_EQ(tab_stops(app.page, *background), c.stops) << ::testing::PrintToString(c.capture);
    }
}

// The indexes fix where each group begins: 40 channels fill 0 to 39, 16 buses 40 to 55, 4 mains 56
// to 59 and 8 matrices 60 to 67, which makes 68.
TEST(ConsoleTargets, SixtyEightInGroupOrder) {
    const auto& targets = console_targets();
    ASSERT_EQ(targets.size(), 68u);
    EXPECT_EQ(targets.front(), "ch 1");
    EXPECT_EQ(targets[39], "ch 40");
    EXPECT_EQ(targets[40], "bus 1");
    EXPECT_EQ(targets[56], "main 1");
    EXPECT_EQ(targets[60], "mtx 1");
    EXPECT_EQ(targets.back(), "mtx 8");
}

// Sets just the four fields the prompt's texts are tested with; the others keep their defaults.
project::Trace trace(std::uint32_t id, std::string name, std::string source, std::string position) {
    project::Trace t;
    t.id = id;
    t.name = std::move(name);
    t.source = std::move(source);
    t.position = std::move(position);
    return t;
}

TEST(PromptTexts, TitleAndFirstTextOfEachKind) {
    // The expected texts are counted from this data. FOH holds traces 1 and 2, and Main holds 1
    // and 7, hence "its 2 traces" for both. The traces name two different positions, so the next
    // is "Position 3"; the three listed sources make the next "Source 4", although Fill has no
    // trace.
    const std::vector<project::Trace> traces = {trace(1, "Main FOH", "Main", "FOH"),
                                                trace(2, "Sub FOH", "Sub", "FOH"),
                                                trace(7, "Main Bal", "Main", "Balcony")};
    const std::vector<std::string> sources = {"Main", "Sub", "Fill"};
    // Keeps pointers to the two vectors, which therefore have to outlive it.
    const PromptContext context{&traces, &sources, "Main", "10.0.0.2", "Show"};
    struct Case {
        state::PromptKind kind;
        PromptTexts texts;
    };
    // Id 9 belongs to no trace: the texts are still produced, with the name left blank. The title
    // for WingSend names the context's source, not the target held in the kind.
    const Case cases[] = {
        {p::NewPosition{}, {"New position", "Position 3"}},
        {p::RenamePosition{"FOH"}, {"Rename position", "FOH"}},
        {p::DeletePosition{"FOH"}, {"Delete FOH and its 2 traces?", ""}},
        {p::NewSource{}, {"New source", "Source 4"}},
        {p::RenameSource{"Sub"}, {"Rename source", "Sub"}},
        {p::DeleteSource{"Main"}, {"Delete Main and its 2 traces?", ""}},
        {p::Capture{}, {"Capture", ""}},
        {p::RenameTrace{7}, {"Rename trace", "Main Bal"}},
        {p::RenameTrace{9}, {"Rename trace", ""}},
        {p::DeleteTrace{2}, {"Delete Sub FOH?", ""}},
        {p::DeleteTrace{9}, {"Delete ?", ""}},
        {p::WingSend{"bus 2"}, {"Send Main to Wing", "10.0.0.2"}},
        {p::SaveAs{}, {"Save project as", "Show"}},
        {p::RenameProject{"Old"}, {"Rename project", "Old"}},
        {p::DeleteProject{"Old"}, {"Delete the project Old?", ""}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(prompt_texts(c.kind, context), c.texts) << "kind " << c.kind.index();
    // With no traces the numbering starts at 1, even though three sources are still passed: the
    // position's number comes from the traces alone.
    const std::vector<project::Trace> none;
    EXPECT_EQ(prompt_texts(p::NewPosition{}, {&none, &sources}).initial, "Position 1");
}

}  // namespace
}  // namespace kv::ui::panels
