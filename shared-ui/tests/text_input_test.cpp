// The text field: ids, the masking probe, when the caller's text reaches a focused field, focus
// out, and texts that must travel through scripts unchanged.
#include "shared-ui/text_input.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "shared-ui/script_text.hpp"
#include "shared-ui/tests/fixtures.hpp"

namespace kv::shared_ui {
namespace {

using namespace testing;
using dravik::Json;

// Stands in for the component that owns the field. A test sets extra before it builds an app,
// changes the text through value, and reads in calls what the field reported, in order.
struct Caller {
    std::optional<dravik::Signal<std::string>> value;
    std::vector<std::string> calls;
    TextInputProps extra;
};
Caller* caller = nullptr;

Node field_owner() {
    auto value = dravik::use_signal([] { return std::string("start"); });
    // Each render stores its signal here, so with two apps alive it belongs to the one rendered
    // last.
    caller->value = value;
    TextInputProps p = caller->extra;
    // Reading the signal subscribes this component, so a later set renders the field again. The
    // value and the three callbacks replace whatever extra holds for them.
    p.value = value.read();
    // The typed text is only recorded, not written to the signal. The caller's text therefore
    // changes only when a test sets it.
    p.oninput = [](std::string t) { caller->calls.push_back("input " + t); };
    p.onenter = [] { caller->calls.push_back("enter"); };
    p.onescape = [] { caller->calls.push_back("escape"); };
    return text_field(std::move(p));
}

struct TextInputTest : ::testing::Test {
    Caller c;
    void SetUp() override { caller = &c; }
    void TearDown() override { caller = nullptr; }
    static std::vector<std::string> scripts(TestApp& app) { return app.document->scripts(); }
};

TEST_F(TextInputTest, FieldsTakeConsecutiveIdsThatRerendersKeep) {
    // The counter runs on through the whole process, so ids are checked relative to its value
    // before the first field.
    const auto first = text_input_count();
    TestApp a(field_owner), b(field_owner);
    const auto ida = attr(a, find(a, "input"), "id"), idb = attr(b, find(b, "input"), "id");
    EXPECT_EQ(ida, "text-input-" + std::to_string(first));
    EXPECT_EQ(idb, "text-input-" + std::to_string(first + 1));
    // The signal is b's, since b rendered last; b is the app to update, and its field must keep
    // its id through that render.
    c.value->set("again");
    b.update();
    EXPECT_EQ(attr(b, find(b, "input"), "id"), idb);
}

TEST_F(TextInputTest, APlainFieldIsTextAndProbesNothing) {
    c.extra = {.class_ = "kv-name", .placeholder = "Name", .decimal = true};
    TestApp app(field_owner);
    app.update();
    auto id = find(app, "input");
    EXPECT_EQ(attr(app, id, "type"), "text");
    EXPECT_EQ(attr(app, id, "class"), "kv-name");
    EXPECT_EQ(attr(app, id, "inputmode"), "decimal");
    EXPECT_EQ(attr(app, id, "value"), "start") << "the default value the caller gave";
    EXPECT_EQ(attr(app, id, "autocomplete"), "off");
    EXPECT_EQ(attr(app, id, "placeholder"), "Name");
    // These three attributes belong to masked fields, so a plain one must leave them out entirely.
    for (auto name : {"autocorrect", "autocapitalize", "spellcheck"})
        EXPECT_FALSE(app.page.attribute(id, name)) << name;
    // The support question is worth asking only for a masked field; no script of a plain one may
    // contain it.
    for (const auto& s : scripts(app))
        EXPECT_EQ(s.find("CSS.supports"), std::string::npos);
    app.dispatch("input", id, form("abc1"));
    EXPECT_EQ(c.calls, (std::vector<std::string>{"input abc1"}));
}

TEST_F(TextInputTest, AMaskedFieldIsAPasswordUntilThePageSupportsTextSecurity) {
    struct Case {
        std::string name;
        std::function<void(dravik::test::FakeDocument::Evaluation&)> answer;
        std::string type, cls;
    };
    // Only the boolean true turns the field into a text input with the masked class. False, the
    // string "true" and a failed script all leave it a password field, so an unclear answer never
    // shows the text.
    const Case cases[] = {
        {"supported", [](auto& e) { e.finish(true); }, "text", " masked"},
        {"not supported", [](auto& e) { e.finish(false); }, "password", ""},
        {"a text answer", [](auto& e) { e.finish("true"); }, "password", ""},
        {"failed", [](auto& e) { e.fail("boom"); }, "password", ""},
    };
    for (const auto& k : cases) {
        c.extra = {.masked = true};
        TestApp app(field_owner);
        app.update();
        auto id = find(app, "input");
        EXPECT_EQ(attr(app, id, "type"), "password") << k.name << ": before the answer";
        // The probe is found by its exact script, since the field runs other scripts as well, such
        // as the one that syncs its value.
        std::shared_ptr<dravik::test::FakeDocument::Evaluation> probe;
        for (auto& e : app.document->evaluations())
            if (e->script() == "return CSS.supports('-webkit-text-security', 'disc');") probe = e;
        // The answer functions need a real evaluation, so the case stops here if the probe was not
        // sent.
        ASSERT_TRUE(probe) << k.name;
        k.answer(*probe);
        app.update();
        EXPECT_EQ(attr(app, id, "type"), k.type) << k.name;
        // The leading space separates "masked" from the caller's own class, which is empty in
        // these cases.
        EXPECT_EQ(attr(app, id, "class"), k.cls) << k.name;
        // The three hints are the same in every case, whether the field ends up as text or as a
        // password.
        EXPECT_EQ(attr(app, id, "autocorrect"), "off") << k.name;
        EXPECT_EQ(attr(app, id, "autocapitalize"), "off") << k.name;
        EXPECT_EQ(attr(app, id, "spellcheck"), "false") << k.name;
    }
}

// The value-sync script writes into a focused field only right after Enter.
TEST_F(TextInputTest, TheCallersTextReachesAFocusedFieldOnlyAfterEnter) {
    // The sync script carries its permission as a literal. With true the condition holds whatever
    // the focus is; with false the rest of the condition decides.
    const std::string forced = "if (el && (true || el", held = "if (el && (false || el";
    struct Step {
        std::string key;    // a key pressed first, or "input"
        std::string value;  // then the caller's value ("" keeps it)
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::vector<std::string> syncs;  // forced or held, one per sync script after the first
    };
    // Enter allows one forced write, and the permission waits for the next change of the caller's
    // text: in the second case that is "later", one step on. Typing withdraws it. An Enter that
    // belongs to an input method's composition, or Escape, does not grant it.
    const Case cases[] = {
        {"Enter then a new value", {{"Enter", "12.5"}}, {forced}},
        {"Enter, the same value, then a later one", {{"Enter", ""}, {"", "later"}}, {forced}},
        {"typing clears it", {{"Enter", ""}, {"input", "typed"}}, {held}},
        {"Enter while composing", {{"Enter composing", "x"}}, {held}},
        {"Escape", {{"Escape", "y"}}, {held}},
        {"a new value with no key", {{"", "z"}}, {held}},
    };
    for (const auto& k : cases) {
        c.calls.clear();
        TestApp app(field_owner);
        auto id = find(app, "input");
        // The first render has already sent a sync script, so counting starts after the scripts
        // that exist now.
        const auto before = app.document->evaluations().size();
        // The key comes before the caller's value, as when a caller answers a key press. A step
        // with an empty value renders nothing and so leaves the permission untouched.
        for (const auto& s : k.steps) {
            if (s.key == "input")
                app.dispatch("input", id, form(s.value));
            else if (s.key == "Enter composing")
                app.dispatch("keydown", id, key("Enter", true));
            else if (!s.key.empty())
                app.dispatch("keydown", id, key(s.key));
            if (!s.value.empty()) {
                c.value->set(s.value);
                app.update();
            }
        }
        std::vector<std::string> syncs;
        for (std::size_t i = before; i < app.document->evaluations().size(); ++i) {
            const auto& s = app.document->evaluations()[i]->script();
            if (s.find(forced) != std::string::npos) syncs.push_back(forced);
            if (s.find(held) != std::string::npos) syncs.push_back(held);
        }
        // The lists are compared whole, so a second or a missing sync script fails the case as
        // well as a wrong literal does.
        EXPECT_EQ(syncs, k.syncs) << k.name;
    }
    EXPECT_EQ(c.calls, (std::vector<std::string>{})) << "the last case pressed nothing";
}

TEST_F(TextInputTest, KeysReachTheCallerAndFocusOutAlwaysRewrites) {
    c.extra = {.scroll_to_end = true};
    TestApp app(field_owner);
    auto id = find(app, "input");
    const std::string field = json_literal(attr(app, id, "id"));
    // An Enter during composition only confirms the composed text, so it must not count as the
    // caller's enter. With the plain "a", two of the four keys report nothing.
    app.dispatch("keydown", id, key("Enter", true));
    app.dispatch("keydown", id, key("Enter"));
    app.dispatch("keydown", id, key("Escape"));
    app.dispatch("keydown", id, key("a"));
    EXPECT_EQ(c.calls, (std::vector<std::string>{"enter", "escape"}));
    // The caller's text stays "start" throughout, so no render would send a script. Both rewrites
    // come from leaving the field, and scroll_to_end adds the scrollLeft part.
    app.dispatch("focusout", id, dravik::FocusData{});
    app.dispatch("focusout", id, dravik::FocusData{});
    const auto all = scripts(app);
    const std::string rewrite = "const el = document.getElementById(" + field +
                                "); if (el) { el.value = \"start\"; el.scrollLeft = "
                                "el.scrollWidth; }";
    EXPECT_EQ(std::count(all.begin(), all.end(), rewrite), 2) << "also when nothing changed";
}

TEST_F(TextInputTest, TextsTravelIntoScriptsCharacterForCharacter) {
    // Besides quotes, a backslash and a line break, the list has the separator U+2028 and a text
    // cut in the middle of a UTF-8 sequence.
    const std::string texts[] = {"say \"hi\"", "back\\slash", "two\nlines", "sep\xE2\x80\xA8x",
                                 "bad\xC3"};
    TestApp app(field_owner);
    for (const auto& t : texts) {
        // Each text differs from the one before it, so each set sends a new sync script, which is
        // then the last evaluation.
        c.value->set(t);
        app.update();
        const auto& s = app.document->evaluations().back()->script();
        EXPECT_NE(s.find("el.value !== " + json_literal(t)), std::string::npos) << s;
        EXPECT_EQ(s.find('\n'), std::string::npos) << "a raw line break would end the literal";
    }
}

TEST_F(TextInputTest, SelectOnMountWaitsForAHiddenWindow) {
    c.extra = {.select_on_mount = true};
    TestApp app(field_owner);
    auto id = find(app, "input");
    // The mount event is what sends the script, so it is the last evaluation afterwards. Only its
    // text is checked; no page runs it here.
    mount(app, id);
    const auto& s = app.document->evaluations().back()->script();
    EXPECT_NE(s.find("el.focus(); el.select();"), std::string::npos);
    // The listener is registered with once, so it is removed after it has run and cannot take the
    // focus again each time the window reappears.
    EXPECT_NE(s.find("addEventListener('visibilitychange', step, { once: true })"),
              std::string::npos);
}

}  // namespace
}  // namespace kv::shared_ui
