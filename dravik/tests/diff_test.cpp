// The edits that a change of the tree produces: creation, updates, keyed moves, removals and
// replacements, each with the fewest mutations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravik/dravik.hpp"
#include "dravik/testing/test_app.hpp"

using namespace dravik;
using namespace dravik::test;
using Log = std::vector<std::string>;

namespace {

// Renders views into a logging test page and compares the edits that a change causes, line by
// line, with an expected list. A view creates its signals on first render and copies the handles
// into namespace-level optionals; a test then sets a signal through the handle, lets the app
// update and reads the page's log. Edits name nodes by ids given in creation order from 1, with 0
// as the root, so expected lists depend on the exact shape of a view. A handle belongs to the app
// that rendered last, so a change must come before another app of the same view is built.
std::optional<Signal<std::vector<std::string>>> items;
std::optional<Signal<bool>> toggle;
std::optional<Signal<std::string>> label;

// Drops the shared handles after the test body, when the TestApp declared in it is already gone.
// Handles not listed in TearDown (named, parent_tick, parent_value) are reset at the end of the
// tests that use them.
class DiffTest : public ::testing::Test {
  protected:
    void TearDown() override {
        items.reset();
        toggle.reset();
        label.reset();
    }
    template <class F>
    Log edits(TestApp& app, F&& change) {
        // Clearing first leaves the creation edits, or those of an earlier change, out of the
        // result. The log is read after update, since the change itself just sets a signal and the
        // render follows.
        app.page.clear_log();
        change();
        app.update();
        return app.page.log();
    }
};

Node keyed_list() {
    auto list = use_signal([] { return std::vector<std::string>{"a", "b", "c", "d", "e"}; });
    items = list;
    std::vector<Node> lis;
    for (const auto& k : list.read())
        lis.push_back(el("li").key(k).child(text(k)));
    return el("ul").children(std::move(lis));
}

TEST_F(DiffTest, FirstRenderCreatesEveryNodeAndAppendsTheTopLevelToTheRoot) {
    TestApp app(keyed_list);
    EXPECT_EQ(app.html(), "<ul><li>a</li><li>b</li><li>c</li><li>d</li><li>e</li></ul>");
    const Log& log = app.page.log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "reset");
    EXPECT_EQ(log.back(), "append 0 [1]");
    EXPECT_EQ(log[1], "create_element 1 ul");
}

TEST_F(DiffTest, KeyedChangesMoveRemoveAndInsertWithTheFewestEdits) {
    struct Case {
        const char* what;
        std::vector<std::string> next;
        // One row can stay put when five are reversed, so four moves are the least. Here a (2)
        // stays: b (4) goes before it, c (6) before b, d (8) before c and e (10) before d, which
        // gives e d c b a.
        Log expected;
    };
    // Ids after the first render: ul 1; li a..e = 2,4,6,8,10 with texts 3,5,7,9,11.
    const Case cases[] = {
        {"swap two neighbours", {"a", "c", "b", "d", "e"}, {"insert_before 4 [6]"}},
        {"move the last to the front", {"e", "a", "b", "c", "d"}, {"insert_before 2 [10]"}},
        {"move the first to the end", {"b", "c", "d", "e", "a"}, {"append 1 [2]"}},
        {"remove from the middle", {"a", "b", "d", "e"}, {"remove 6"}},
        {"insert in the middle",
         {"a", "b", "x", "c", "d", "e"},
         {"create_element 12 li", "create_text 13 \"x\"", "append 12 [13]",
          "insert_before 6 [12]"}},
        {"reverse",
         {"e", "d", "c", "b", "a"},
         {"insert_before 2 [4]", "insert_before 4 [6]", "insert_before 6 [8]",
          "insert_before 8 [10]"}},
        {"same order", {"a", "b", "c", "d", "e"}, {}},
    };
    for (const auto& c : cases) {
        TestApp app(keyed_list);
        EXPECT_EQ(edits(app, [&] { items->set(c.next); }), c.expected) << c.what;
        std::string expected_html = "<ul>";
        for (const auto& k : c.next)
            expected_html += "<li>" + k + "</li>";
        EXPECT_EQ(app.html(), expected_html + "</ul>") << c.what;
    }
}

Node keyed_rows() {
    std::vector<Node> rows;
    for (const auto& k : items->read())
        rows.push_back(el("li").key(k).child(text(k)));
    return fragment(std::move(rows));
}
Node rows_between_siblings() {
    auto list = use_signal([] { return std::vector<std::string>{"a", "b", "c", "d", "e"}; });
    // Stored but not read here, so the ul's own component has no reason to render when the list
    // changes. It must be set before keyed_rows runs, which dereferences it.
    items = list;
    return el("ul").child(el("hr")).child(component(keyed_rows, "keyed_rows")).child(el("br"));
}

// A component's top-level keyed rows move as an element's do, and stay between the nodes
// around the fragment.
TEST_F(DiffTest, KeyedRowsOfAFragmentMoveByKey) {
    struct Case {
        const char* what;
        std::vector<std::string> next;
        // The fragment shares the ul with hr and br, so its end is not the ul's end: a row moved
        // last goes insert_after 11 [3], where append 1 [3] would land behind br. With only new
        // keys, x takes the place of row 3 and y of row 5 by replace, and rows 7, 9 and 11, left
        // without a counterpart, are removed.
        Log expected;
    };
    // Ids after the first render: ul 1, hr 2; li a..e = 3,5,7,9,11 with texts 4..12; br 13.
    const Case cases[] = {
        {"swap two neighbours", {"a", "c", "b", "d", "e"}, {"insert_before 5 [7]"}},
        {"move the last to the front", {"e", "a", "b", "c", "d"}, {"insert_before 3 [11]"}},
        {"move the first to the end", {"b", "c", "d", "e", "a"}, {"insert_after 11 [3]"}},
        {"remove from the middle", {"a", "b", "d", "e"}, {"remove 7"}},
        {"append at the end",
         {"a", "b", "c", "d", "e", "x"},
         {"create_element 14 li", "create_text 15 \"x\"", "append 14 [15]",
          "insert_after 11 [14]"}},
        {"reverse",
         {"e", "d", "c", "b", "a"},
         {"insert_before 3 [5]", "insert_before 5 [7]", "insert_before 7 [9]",
          "insert_before 9 [11]"}},
        {"only new keys",
         {"x", "y"},
         {"create_element 14 li", "create_text 15 \"x\"", "append 14 [15]", "replace 3 [14]",
          "create_element 16 li", "create_text 17 \"y\"", "append 16 [17]", "replace 5 [16]",
          "remove 7", "remove 9", "remove 11"}},
    };
    for (const auto& c : cases) {
        TestApp app(rows_between_siblings);
        EXPECT_EQ(edits(app, [&] { items->set(c.next); }), c.expected) << c.what;
        std::string expected_html = "<ul><hr>";
        for (const auto& k : c.next)
            expected_html += "<li>" + k + "</li>";
        EXPECT_EQ(app.html(), expected_html + "<br></ul>") << c.what;
    }
}

Node positional_list() {
    auto list = use_signal([] { return std::vector<std::string>{"a", "b"}; });
    items = list;
    std::vector<Node> lis;
    for (const auto& k : list.read())
        lis.push_back(el("li").child(text(k)));
    return el("ul").children(std::move(lis));
}

TEST_F(DiffTest, UnkeyedChildrenAreMatchedByPosition) {
    TestApp app(positional_list);
    // ul 1, li 2 (text 3), li 4 (text 5)
    EXPECT_EQ(edits(app,
                    [] {
                        // The texts swap but there are no keys: the first position keeps li 2 and
                        // the second li 4, so two texts are rewritten and nothing moves.
                        items->set({"b", "a"});
                    }),
              (Log{"set_text 3 \"b\"", "set_text 5 \"a\""}));
    EXPECT_EQ(
        edits(app,
              [] {
                  items->set({"b", "a", "c"});
              }),
        (Log{"create_element 6 li", "create_text 7 \"c\"", "append 6 [7]", "insert_after 4 [6]"}));
    EXPECT_EQ(edits(app, [] { items->set({"b"}); }), (Log{"remove 4", "remove 6"}));
    EXPECT_EQ(edits(app, [] { items->set({}); }), (Log{"remove 2"}));
    // The ul is empty by now, so there is no sibling to insert beside and the new row is appended
    // to the ul; its id goes on from 7 to 8.
    EXPECT_EQ(edits(app, [] { items->set({"z"}); }),
              (Log{"create_element 8 li", "create_text 9 \"z\"", "append 8 [9]", "append 1 [8]"}))
        << "ids are never reused";
    EXPECT_EQ(app.html(), "<ul><li>z</li></ul>");
}

Node attributes_view() {
    auto on = use_signal([] { return false; });
    toggle = on;
    auto v = use_signal([] { return std::string("1"); });
    label = v;
    // A false flag and an empty optional both mean no attribute, and a true flag means an empty
    // text. So the off state has a title but no hidden, and the on state has hidden but no title.
    return el("div")
        .attr("class", on.read() ? "on" : "off")
        .attr("hidden", on.read())
        .attr("title", on.read() ? std::optional<std::string>() : std::optional<std::string>("t"))
        .child(el("input").attr("value", v.read()).attr("type", "range"));
}

TEST_F(DiffTest, AttributesChangeOnlyWhenTheirTextChangesButValueIsAlwaysWritten) {
    TestApp app(attributes_view);
    EXPECT_EQ(app.html(), R"(<div class="off" title="t"><input value="1" type="range"></div>)");
    // div 1, input 2
    EXPECT_EQ(edits(app, [] { toggle->set(true); }),
              (Log{"remove_attribute 1 title", "set_attribute 1 class \"on\"",
                   "set_attribute 1 hidden \"\"", "set_attribute 2 value \"1\""}));
    // Setting an equal text still causes a render, which this check needs: class, hidden and title
    // stay silent and value alone is written.
    EXPECT_EQ(edits(app, [] { label->set("1"); }), (Log{"set_attribute 2 value \"1\""}))
        << "a volatile attribute goes out even when its text is unchanged";
    EXPECT_EQ(app.html(), R"(<div class="on" hidden=""><input value="1" type="range"></div>)");
}

// Attributes as written by a component (none for absent), on a div, an svg element or another
// HTML tag.
struct Named {
    bool svg = false;
    // A list of pairs and not a map keyed without case, because the order and names that differ
    // only in case are part of what is tested.
    std::vector<std::pair<std::string, std::optional<std::string>>> attrs;
    std::string tag = "div";
};
// The signal takes this as its first value, so it has to be assigned before a TestApp of
// named_view is built.
Named first_named;
std::optional<Signal<Named>> named;
Node named_view() {
    auto n = use_signal([] { return first_named; });
    named = n;
    Node node = n.read().svg ? svg("svg") : el(Name::intern(n.read().tag));
    for (const auto& [name, value] : n.read().attrs)
        node.attr(Name::intern(name), value);
    return node;
}

// The page keeps one attribute for HTML names that differ only in case (it lowercases them);
// the diff must agree, or a name written in another case removes the attribute it sets.
TEST_F(DiffTest, HtmlAttributeNamesAreOneInAnyCaseSvgNamesKeepTheirCase) {
    struct Case {
        const char* what;
        Named before, after;
        const char* html;
    };
    // In the case of one dropped of two, Title and title are one attribute holding b, and dropping
    // Title must not remove it. An svg keeps viewBox and viewbox apart, so both stand in the
    // markup, and dropping viewBox removes just that one.
    const Case cases[] = {
        {"new case",
         {false, {{"tabIndex", "1"}}},
         {false, {{"tabindex", "1"}}},
         "<div tabindex=\"1\"></div>"},
        {"new case and value",
         {false, {{"tabindex", "1"}}},
         {false, {{"TabIndex", "2"}}},
         "<div tabindex=\"2\"></div>"},
        {"both in one render",
         {false, {{"title", "a"}}},
         {false, {{"TITLE", "a"}, {"title", "b"}}},
         "<div title=\"b\"></div>"},
        {"one dropped of two",
         {false, {{"Title", "a"}, {"title", "b"}}},
         {false, {{"title", "b"}}},
         "<div title=\"b\"></div>"},
        {"svg",
         {true, {{"viewBox", "0 0 1 1"}}},
         {true, {{"viewBox", "0 0 1 1"}, {"viewbox", "0 0 2 2"}}},
         "<svg viewBox=\"0 0 1 1\" viewbox=\"0 0 2 2\"></svg>"},
        {"svg dropped",
         {true, {{"viewBox", "0 0 1 1"}}},
         {true, {{"viewbox", "0 0 2 2"}}},
         "<svg viewbox=\"0 0 2 2\"></svg>"},
    };
    for (const auto& c : cases) {
        first_named = c.before;
        TestApp app(named_view);
        named->set(c.after);
        app.update();
        first_named = c.after;
        TestApp fresh(named_view);
        EXPECT_EQ(app.html(), c.html) << c.what;
        EXPECT_EQ(fresh.html(), c.html) << c.what;
    }
    named.reset();
}

// An input's "value" attribute is its default value, which "start_value" gives; "value" also
// writes the live value. A later render must leave the page as a fresh render would.
TEST_F(DiffTest, AnInputsDefaultValueIsWhatAFreshRenderGives) {
    using Attrs = decltype(Named::attrs);
    const std::optional<std::string> none;
    struct Case {
        const char* what;
        Attrs before, after;
        const char* html;
        Log edits;
    };
    // When value goes absent, removing it also takes the default off the input, so start_value d
    // has to be written again after it. With value x before start_value d, both are written again
    // in that order and d stands; with value last, writing value alone is enough and x stands.
    // When value was absent before and still is, nothing is removed if a start_value is given, as
    // that would clear the default.
    const Case cases[] = {
        {"absent value keeps the default",
         {{"start_value", "d"}, {"value", none}},
         {{"start_value", "d"}, {"value", none}},
         "<input value=\"d\">",
         {}},
        {"new default",
         {{"start_value", "d"}, {"value", none}},
         {{"start_value", "e"}, {"value", none}},
         "<input value=\"e\">",
         {"set_attribute 1 start_value \"e\""}},
        {"value given, then absent",
         {{"start_value", "d"}, {"value", "x"}},
         {{"start_value", "d"}, {"value", none}},
         "<input value=\"d\">",
         {"remove_attribute 1 value", "set_attribute 1 start_value \"d\""}},
        {"value before the default",
         {{"value", "x"}, {"start_value", "d"}},
         {{"value", "x"}, {"start_value", "d"}},
         "<input value=\"d\">",
         {"set_attribute 1 value \"x\"", "set_attribute 1 start_value \"d\""}},
        {"value after the default",
         {{"start_value", "d"}, {"value", "x"}},
         {{"start_value", "d"}, {"value", "x"}},
         "<input value=\"x\">",
         {"set_attribute 1 value \"x\""}},
        {"no default: absent value removed every render",
         {{"value", none}},
         {{"value", none}},
         "<input>",
         {"remove_attribute 1 value"}},
    };
    for (const auto& c : cases) {
        first_named = {false, c.before, "input"};
        TestApp app(named_view);
        EXPECT_EQ(edits(app, [&] { named->set({false, c.after, "input"}); }), c.edits) << c.what;
        first_named = {false, c.after, "input"};
        TestApp fresh(named_view);
        EXPECT_EQ(app.html(), c.html) << c.what;
        EXPECT_EQ(fresh.html(), c.html) << c.what;
    }
    named.reset();
}

// "VALUE" is the live value, written on every render as "value" is.
TEST_F(DiffTest, ALiveValueInCapitalsIsWrittenOnEveryRender) {
    first_named = {false, {{"VALUE", "v"}}};
    TestApp app(named_view);
    EXPECT_EQ(edits(app, [] { named->set(first_named); }), (Log{"set_attribute 1 value \"v\""}));
    named.reset();
}

Node replacing_view() {
    auto flag = use_signal([] { return false; });
    toggle = flag;
    return el("div").child(flag.read() ? el("b").child(text("bold"))
                                       : el("i").child(text("italic")));
}

// The new b (4) is built with its text (5) before it takes the place of i (2) in one step; text 3
// goes with i and has no edit of its own.
TEST_F(DiffTest, ANodeOfAnotherTagIsReplacedWhole) {
    TestApp app(replacing_view);
    // div 1, i 2, text 3
    EXPECT_EQ(
        edits(app, [] { toggle->set(true); }),
        (Log{"create_element 4 b", "create_text 5 \"bold\"", "append 4 [5]", "replace 2 [4]"}));
    EXPECT_EQ(app.html(), "<div><b>bold</b></div>");
}

Node svg_view() {
    return svg("svg")
        .attr("viewBox", "0 0 10 10")
        .child(el("g").child(el("path").attr("d", "M0 0")));
}

TEST_F(DiffTest, ChildrenOfSvgElementsTakeTheSvgNamespace) {
    TestApp app(svg_view);
    EXPECT_EQ(app.page.log()[1], "create_element 1 svg svg");
    EXPECT_EQ(app.page.log()[3], "create_element 2 g svg");
    EXPECT_EQ(app.page.log()[4], "create_element 3 path svg");
}

// A component's elements take the namespace of the place it is put in.
Node svg_part() {
    auto flag = use_signal([] { return false; });
    toggle = flag;
    return el("g").child(flag.read() ? el("rect") : el("circle").attr("r", "1"));
}
Node html_part() {
    return el("p").child(text("note"));
}
Node svg_with_components() {
    return svg("svg")
        .child(component(svg_part, "svg_part"))
        .child(svg("foreignObject").child(component(html_part, "html_part")));
}

TEST_F(DiffTest, AComponentInsideSvgRendersSvgElementsButNotInsideForeignObject) {
    TestApp app(svg_with_components);
    // svg 1, g 2, circle 3, foreignObject 4, p 5
    const Log& log = app.page.log();
    // Finds the first log line with the prefix and returns it whole, so a comparison also sees
    // whether svg follows the tag. The space that ends each prefix keeps id 2 from matching 20.
    auto created = [&](const std::string& prefix) {
        for (const auto& line : log)
            if (line.rfind(prefix, 0) == 0) return line;
        return std::string("none");
    };
    EXPECT_EQ(created("create_element 2 "), "create_element 2 g svg");
    EXPECT_EQ(created("create_element 3 "), "create_element 3 circle svg");
    EXPECT_EQ(created("create_element 5 "), "create_element 5 p");
    // The new rect is 7 because 6 went to the text in html_part. Only svg_part read the toggle, so
    // it renders without its parent svg, and the namespace must have been kept from the place
    // where the component stands.
    EXPECT_EQ(edits(app, [] { toggle->set(true); }),
              (Log{"create_element 7 rect svg", "replace 3 [7]"}))
        << "the component's own render keeps the namespace";
}

Node listener_view() {
    auto flag = use_signal([] { return false; });
    toggle = flag;
    // The click handler is a new lambda on every render, yet it brings no edit, as listeners on
    // the page are matched by name.
    auto button = el("button").on("click", [] {});
    if (flag.read())
        button.on("mouseenter", [] {});
    else
        button.on("mouseleave", [] {});
    return button;
}

TEST_F(DiffTest, ListenersAreAddedAndRemovedByName) {
    TestApp app(listener_view);
    EXPECT_EQ(edits(app, [] { toggle->set(true); }),
              (Log{"listen 1 mouseenter", "unlisten 1 mouseleave"}));
    EXPECT_EQ(app.page.listeners(1), (std::vector<std::string>{"click", "mouseenter"}));
}

// ---- Component properties

struct LabelProps {
    std::string text;
    double value = 0;
    static constexpr auto fields() { return dravik::fields(&LabelProps::text, &LabelProps::value); }
};
int label_renders = 0;
Node label_view(const LabelProps& p) {
    ++label_renders;
    return el("span").child(text(p.text));
}

std::optional<Signal<int>> parent_tick;
std::optional<Signal<double>> parent_value;
Node label_parent() {
    auto tick = use_signal([] { return 0; });
    auto value = use_signal([] { return 1.0; });
    parent_tick = tick;
    parent_value = value;
    // The value is dropped; the read is there to make the parent render when tick changes, with
    // props that stay equal.
    tick.read();
    return el("div").child(component(label_view, LabelProps{"same", value.read()}, "label_view"));
}

TEST_F(DiffTest, EqualPropsDoNotRenderAgainAndNanNeverEqualsItself) {
    label_renders = 0;
    TestApp app(label_parent);
    EXPECT_EQ(label_renders, 1);
    EXPECT_TRUE(edits(app, [] { parent_tick->set(1); }).empty());
    EXPECT_EQ(label_renders, 1) << "equal text and number: no render";
    parent_value->set(2.0);
    app.update();
    EXPECT_EQ(label_renders, 2);
    // Going from 2.0 to NaN is a plain change and gives the third render. The tick that follows
    // compares NaN with NaN, which are unequal in floating point, so a fourth comes though no
    // value was set.
    parent_value->set(std::nan(""));
    app.update();
    EXPECT_EQ(label_renders, 3);
    parent_tick->set(2);
    app.update();
    EXPECT_EQ(label_renders, 4) << "a record holding NaN never equals the held one";
    parent_tick.reset();
    parent_value.reset();
}

struct ButtonProps {
    std::string label;
    Callback<> onclick;
    static constexpr auto fields() {
        return dravik::fields(&ButtonProps::label, &ButtonProps::onclick);
    }
};
int button_renders = 0;
Node button_view(const ButtonProps& p) {
    ++button_renders;
    // The listener holds the callback given at this render, and cb() runs whatever handler that
    // callback has at the time of the click.
    return el("button").on("click", [cb = p.onclick] { cb(); }).child(text(p.label));
}
std::vector<int> clicks_seen;
Node button_parent() {
    auto tick = use_signal([] { return 0; });
    parent_tick = tick;
    // Copied into the handler, so each render's handler reports its own tick: 0 at first, 7 after
    // the change.
    int t = tick.read();
    return el("div").child(component(
        button_view, ButtonProps{"go", [t] { clicks_seen.push_back(t); }}, "button_view"));
}

TEST_F(DiffTest, ANewCallbackIsRepointedSoTheListenerOnThePageRunsTheNewestHandler) {
    button_renders = 0;
    clicks_seen.clear();
    TestApp app(button_parent);
    ElementId button = app.element("button", "go");
    app.click(button);
    EXPECT_EQ(clicks_seen, (std::vector<int>{0}));

    Log log = edits(app, [] { parent_tick->set(7); });
    EXPECT_TRUE(log.empty()) << "no listener is written again";
    EXPECT_EQ(button_renders, 2) << "a record with a new callback compares unequal";
    app.click(button);
    EXPECT_EQ(clicks_seen, (std::vector<int>{0, 7}));
    parent_tick.reset();
}

struct Record {
    Callback<> cb;
    Signal<int> sig;
    Asset icon;
    static constexpr auto fields() {
        return dravik::fields(&Record::cb, &Record::sig, &Record::icon);
    }
};
// Two objects with the same texts: comparing by content would call them equal, so they show that
// the registration itself counts.
constexpr AssetRegistration kIconA{"a.svg", "a-1.svg"}, kIconB{"a.svg", "a-1.svg"};

Node record_probe() {
    return placeholder();
}

TEST_F(DiffTest, CallbacksSignalsAndAssetsCompareByIdentity) {
    TestApp app(record_probe);
    app.dom.in_scope(app.dom.root_scope(), [] {
        Signal<int> s(1);
        Callback<> cb;
        int ran = 0;
        Record held{cb, s, Asset(kIconA)};
        EXPECT_TRUE(update_props(held, Record{cb, s, Asset(kIconA)}));
        EXPECT_FALSE(update_props(held, Record{cb, Signal<int>(1), Asset(kIconA)}))
            << "another signal";
        // Passing held.sig makes the signal equal whether or not the call above stored its own, so
        // the asset alone decides.
        EXPECT_FALSE(update_props(held, Record{cb, held.sig, Asset(kIconB)}))
            << "another registration of the same file";
        Callback<> fresh([&] { ++ran; });
        // The signal and icon come from held, so the callback alone differs. The call returns
        // false, yet held keeps cb and cb takes over the fresh handler, which is how a listener
        // already on the page reaches it.
        EXPECT_FALSE(update_props(held, Record{fresh, held.sig, held.icon}));
        EXPECT_TRUE(held.cb.same(cb)) << "the held callback keeps its identity";
        cb();
        EXPECT_EQ(ran, 1) << "and runs the fresh handler";
    });
}

}  // namespace
