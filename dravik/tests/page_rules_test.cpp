// What the framework and the test page refuse or write so that the page and TestDom agree:
// no script from a render, live values written on every render, TestDom refusing the edits the
// page refuses and printing markup as the browsers' serialisation does.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/dravik.hpp"
#include "dravik/testing/test_app.hpp"

using namespace dravik;
using namespace dravik::test;

namespace {

std::function<Node()> scripted_body;
Node scripted() {
    return scripted_body();
}
Node holds_scripted() {
    return el("div").child(component(scripted, "scripted"));
}

TEST(PageRulesTest, AComponentAskingForAScriptStopsWithItsName) {
    struct Case {
        const char* what;
        std::function<Node()> body;
        const char* message;
    };
    const Case cases[] = {
        {"script element", [] { return el("script"); },
         "'scripted' asked for the element 'script'"},
        {"capitals", [] { return el("SCRIPT"); }, "'scripted' asked for the element 'SCRIPT'"},
        {"svg script", [] { return svg("svg").child(svg("script")); }, "the element 'script'"},
        // The page makes an element of a prefixed name by its local name.
        {"prefixed", [] { return svg("svg").child(svg("x:script").child(text("parent.ran=1"))); },
         "the element 'x:script'"},
        {"svg:Script", [] { return svg("svg").child(svg("svg:Script")); },
         "the element 'svg:Script'"},
        {"html prefixed", [] { return el("x:SCRIPT"); }, "the element 'x:SCRIPT'"},
        {"onclick", [] { return el("p").attr("onclick", "x()"); }, "handler attribute 'onclick'"},
        {"OnLoad flag", [] { return el("img").attr("OnLoad", true); }, "attribute 'OnLoad'"},
        {"volatile", [] { return el("a").volatile_attr("onfocus", ""); }, "attribute 'onfocus'"},
        // A frame runs the document it is given, and a javascript: URL runs where it is loaded.
        {"srcdoc", [] { return el("iframe").attr("srcdoc", "<script>x()</script>"); },
         "attribute 'srcdoc'"},
        {"SrcDoc flag", [] { return el("iframe").attr("SrcDoc", true); }, "attribute 'SrcDoc'"},
        {"frame src", [] { return el("iframe").attr("src", "javascript:x()"); },
         "javascript: URL in the attribute 'src'"},
        {"spaced, cased, split", [] { return el("a").attr("HREF", " \x01JavaScr\tipt:x()"); },
         "javascript: URL in the attribute 'HREF'"},
        {"action", [] { return el("form").attr("action", "javascript:x()"); }, "'action'"},
        {"formaction", [] { return el("button").volatile_attr("formaction", "javascript:"); },
         "'formaction'"},
        {"object data", [] { return el("object").attr("data", "javascript:x()"); }, "'data'"},
        {"svg href", [] { return svg("svg").child(svg("a").attr("href", "javascript:x()")); },
         "javascript: URL in the attribute 'href'"},
    };
    for (const auto& c : cases) {
        scripted_body = c.body;
        EXPECT_DEATH({ TestApp app(holds_scripted); }, c.message) << c.what;
    }
    // Names that only look alike pass.
    for (const char* tag : {"x:scripts", "script:x", "noscript"}) {
        scripted_body = [tag] { return svg("svg").child(svg(Name::intern(tag))); };
        TestApp app(holds_scripted);
        EXPECT_EQ(app.html(), std::string("<div><svg><") + tag + "></" + tag + "></svg></div>");
    }
    scripted_body = [] {
        return el("scripts")
            .attr("ion", "1")
            .attr("data-on", "2")
            .attr("data-src", "javascript:")
            .attr("href", "https://x/javascript:")
            .attr("src", "java script:");
    };
    TestApp app(holds_scripted);
    EXPECT_EQ(app.html(),
              "<div><scripts ion=\"1\" data-on=\"2\" data-src=\"javascript:\" "
              "href=\"https://x/javascript:\" src=\"java script:\"></scripts></div>");
}

std::optional<Signal<int>> renders;
Node form_fields() {
    auto n = use_signal([] { return 0; });
    renders = n;
    return el("form")
        .attr("data-render", std::to_string(n.read()))
        .child(el("input").attr("type", "checkbox").attr("checked", false))
        .child(el("input").attr("value", std::optional<std::string>()))
        .child(el("input").attr("value", ""))
        .child(el("p").attr("title", false));
}

TEST(PageRulesTest, LiveValuesAreWrittenOnEveryRenderFalseAndEmptyIncluded) {
    TestApp app(form_fields);
    app.page.clear_log();
    renders->set(1);
    app.update();
    const std::vector<std::string> expected = {
        "set_attribute 1 data-render \"1\"", "remove_attribute 2 checked",
        "remove_attribute 3 value", "set_attribute 4 value \"\""};
    EXPECT_EQ(app.page.log(), expected);
    renders.reset();
}

// div 1 holding p 2 and text 4, placed; em 3 detached.
void edit_small_page(const std::function<void(TestDom&)>& edit) {
    TestDom d;
    d.create_element(1, "div", Namespace::Html);
    d.create_element(2, "p", Namespace::Html);
    d.create_element(3, "em", Namespace::Html);
    d.create_text(4, "t");
    const ElementId kids[] = {2, 4};
    const ElementId top[] = {1};
    d.append_children(1, kids);
    d.append_children(kRootElement, top);
    edit(d);
}

TEST(PageRulesTest, TestDomRefusesWhatThePageRefuses) {
    struct Case {
        const char* what;
        std::function<void(TestDom&)> edit;
        const char* message;
    };
    const ElementId one[] = {1};
    const ElementId two[] = {2};
    const Case cases[] = {
        {"remove root", [](TestDom& d) { d.remove(kRootElement); }, "remove of the root"},
        {"replace root", [&](TestDom& d) { d.replace_with(kRootElement, two); },
         "replace of the root"},
        {"beside detached", [&](TestDom& d) { d.insert_after(3, one); }, "not placed"},
        {"into own child", [&](TestDom& d) { d.append_children(2, one); }, "into or beside itself"},
        {"text parent", [&](TestDom& d) { d.append_children(4, two); }, "not an element"},
        {"reused id", [](TestDom& d) { d.create_text(2, "x"); }, "reuses the id 2"},
        {"script", [](TestDom& d) { d.create_element(9, "Script", Namespace::Svg); }, "script"},
        {"prefixed script", [](TestDom& d) { d.create_element(9, "x:script", Namespace::Svg); },
         "script"},
        {"handler", [](TestDom& d) { d.set_attribute(1, "ONCLICK", "x"); }, "handler attribute"},
        {"srcdoc", [](TestDom& d) { d.set_attribute(1, "srcDoc", "x"); }, "attribute srcDoc"},
        {"javascript", [](TestDom& d) { d.set_attribute(1, "src", "\njavascript:x"); },
         "javascript: URL in src"},
        {"text attribute", [](TestDom& d) { d.set_attribute(4, "title", "x"); }, "not an element"},
    };
    for (const auto& c : cases)
        EXPECT_DEATH(edit_small_page(c.edit), c.message) << c.what;
}

// Hostile markup beside the script rules: one element with one attribute, which the builder
// refuses in a render and TestDom refuses as an edit, each naming the attribute.
struct Hostile {
    const char* what;
    Namespace ns;
    const char* tag;
    const char* name;
    const char* value;
    const char* why;
};

Node built(const Hostile& h) {
    const Name tag = Name::intern(h.tag);
    const Name name = Name::intern(h.name);
    if (h.ns == Namespace::Svg) return svg("svg").child(svg(tag).attr(name, h.value));
    return el(tag).attr(name, h.value);
}

void expect_refused(const std::vector<Hostile>& rows) {
    for (const Hostile& h : rows) {
        scripted_body = [h] { return built(h); };
        const std::string said = std::string("attribute '") + h.name + "' of <" + h.tag +
                                 ">: " + h.why + "; the page runs no scripts";
        EXPECT_DEATH({ TestApp app(holds_scripted); }, said) << h.what;
        EXPECT_DEATH(edit_small_page([&](TestDom& d) {
                         d.create_element(9, h.tag, h.ns);
                         d.set_attribute(9, h.name, h.value);
                     }),
                     std::string("attribute ") + h.name + " of <.*> is refused \\(" + h.why)
            << h.what;
    }
}

// Markup that only looks alike: built, and printed as it was asked for.
void expect_kept(const std::vector<Hostile>& rows) {
    for (const Hostile& h : rows) {
        scripted_body = [h] { return built(h); };
        TestApp app(holds_scripted);
        const bool is_void = h.tag == std::string_view("img") ||
                             h.tag == std::string_view("meta") || h.tag == std::string_view("link");
        const std::string element = std::string("<") + h.tag + " " + h.name + "=\"" + h.value +
                                    "\">" + (is_void ? "" : std::string("</") + h.tag + ">");
        EXPECT_EQ(app.html(), h.ns == Namespace::Svg ? "<div><svg>" + element + "</svg></div>"
                                                     : "<div>" + element + "</div>")
            << h.what;
    }
}

TEST(PageRulesTest, AnimationsSetNoAddressAttributeNorScriptURL) {
    const auto svg_ns = Namespace::Svg;
    expect_refused({
        {"set href", svg_ns, "set", "attributeName", "href", "an animation of a URL"},
        {"xlink:href", svg_ns, "animate", "attributeName", "xlink:href", "an animation of a URL"},
        {"spaced, cased", svg_ns, "animateTransform", "attributeName", " HREF\n",
         "an animation of a URL"},
        {"motion src", svg_ns, "animateMotion", "attributeName", "src", "an animation of a URL"},
        {"any prefix", svg_ns, "set", "attributeName", "x:action", "an animation of a URL"},
        {"to", svg_ns, "set", "to", "javascript:parent.ran=1", "a javascript: URL in an animation"},
        {"in values", svg_ns, "animate", "values", "#a; jAvA\tscript:x()",
         "a javascript: URL in an animation"},
        {"from", svg_ns, "animate", "from", " javascript:x()", "a javascript: URL in an animation"},
        {"by", svg_ns, "animate", "by", "javascript:", "a javascript: URL in an animation"},
        {"outside svg", Namespace::Html, "set", "attributeName", "href", "an animation of a URL"},
        {"prefixed set", svg_ns, "svg:set", "attributeName", "href", "an animation of a URL"},
        {"prefixed animate", svg_ns, "x:animate", "to", "javascript:x()",
         "a javascript: URL in an animation"},
    });
    expect_kept({
        {"a colour", Namespace::Svg, "animate", "attributeName", "fill", ""},
        {"a look-alike name", Namespace::Svg, "set", "attributeName", "data-href", ""},
        {"an address as text", Namespace::Svg, "animate", "values", "https://x/javascript:", ""},
        {"not an animation", Namespace::Svg, "rect", "to", "javascript:", ""},
        {"a prefixed look-alike", Namespace::Svg, "x:settle", "attributeName", "href", ""},
    });
}

TEST(PageRulesTest, FramesLoadNoDataURL) {
    const auto html = Namespace::Html;
    const char* doc = "data:text/html,<script>parent.ran=1</script>";
    expect_refused({
        {"iframe", html, "iframe", "src", doc, "a data: URL in a frame"},
        {"cased, spaced", html, "IFRAME", "SRC", " \tDaTa:text/html,x", "a data: URL in a frame"},
        {"frame", html, "frame", "src", doc, "a data: URL in a frame"},
        {"object", html, "object", "data", doc, "a data: URL in a frame"},
        {"embed", html, "embed", "src", "data:image/svg+xml,<svg/>", "a data: URL in a frame"},
    });
    // The window shows its QR code as a data: image.
    expect_kept({
        {"image", html, "img", "src", "data:image/png;base64,AAAA", ""},
        {"object's type", html, "object", "type", "data:x", ""},
        {"a frame's own address", html, "iframe", "src", "about:blank", ""},
    });
}

// A data: document that a link, a form or a submit button opens runs where it lands: in a frame
// that the element's target, a form's target or a base's target names.
TEST(PageRulesTest, NavigationsOpenNoDataURL) {
    const auto html = Namespace::Html;
    const auto svg_ns = Namespace::Svg;
    const char* doc = "data:text/html,<script>parent.ran=1</script>";
    const char* why = "a data: URL to open";
    expect_refused({
        {"link", html, "a", "href", doc, why},
        {"cased, spaced", html, "A", "HREF", "\n DATA:text/html,x", why},
        {"area", html, "area", "href", doc, why},
        {"base", html, "base", "href", doc, why},
        {"form", html, "form", "action", doc, why},
        {"button", html, "button", "formaction", doc, why},
        {"image input", html, "input", "formaction", doc, why},
        {"svg link", svg_ns, "a", "href", doc, why},
        {"svg xlink", svg_ns, "a", "xlink:href", doc, why},
        {"prefixed svg link", svg_ns, "svg:a", "href", doc, why},
        {"long prefix on an svg link", svg_ns, "a", "averylongprefix:href", doc, why},
    });
    expect_kept({
        {"a link's address", html, "a", "href", "https://x/data:", ""},
        {"a target", html, "a", "target", "f", ""},
        {"a frame's name", html, "iframe", "name", "f", ""},
        {"a look-alike name", html, "a", "data-href", "data:text/html,x", ""},
        {"a form's other field", html, "form", "target", "data:", ""},
        {"not a navigation", html, "link", "href", "data:text/css,p{}", ""},
        {"svg image", svg_ns, "image", "href", "data:image/png;base64,AAAA", ""},
        {"a long look-alike name", svg_ns, "a", "data-averylonghref", "data:text/html,x", ""},
    });
}

TEST(PageRulesTest, MetaTakesNoHttpEquiv) {
    const auto html = Namespace::Html;
    expect_refused({
        {"refresh", html, "meta", "http-equiv", "refresh", "a meta refresh"},
        {"cased", html, "META", "HTTP-EQUIV", "Refresh", "a meta refresh"},
        {"a policy", html, "meta", "http-equiv", "content-security-policy", "a meta refresh"},
    });
    expect_kept({
        {"a name", html, "meta", "name", "viewport", ""},
        {"elsewhere", html, "div", "http-equiv", "refresh", ""},
    });
}

TEST(PageRulesTest, TestDomPrintsAsTheBrowsersSerialise) {
    TestDom d;
    auto append = [&](ElementId parent, std::vector<ElementId> kids) {
        d.append_children(parent, kids);
    };
    d.create_element(1, "DIV", Namespace::Html);
    d.set_attribute(1, "Data-X", "<&\"\xC2\xA0>");
    d.create_element(2, "svg", Namespace::Svg);
    d.set_attribute(2, "viewBox", "0 0 1 1");
    d.create_element(3, "input", Namespace::Svg);
    d.set_attribute(3, "start_value", "ignored");
    d.create_element(4, "style", Namespace::Svg);
    d.create_text(5, "a > b & c");
    append(4, {5});
    append(2, {3, 4});
    d.create_element(6, "STYLE", Namespace::Html);
    d.create_text(7, "a > b & c");
    append(6, {7});
    d.create_element(8, "input", Namespace::Html);
    d.set_attribute(8, "start_value", "x<y");
    d.create_element(9, "param", Namespace::Html);
    append(1, {2, 6, 8, 9});
    append(kRootElement, {1});
    EXPECT_EQ(d.html(),
              "<div data-x=\"&lt;&amp;&quot;&nbsp;&gt;\"><svg viewBox=\"0 0 1 1\"><input></input>"
              "<style>a &gt; b &amp; c</style></svg><style>a > b & c</style>"
              "<input value=\"x&lt;y\"><param></div>");
    d.remove_attribute(8, "start_value");
    d.remove_attribute(1, "DATA-x");
    EXPECT_EQ(d.html(1).substr(0, 10), "<div><svg ");
    EXPECT_EQ(d.html(8), "<input>");

    // An HTML template prints its content, which nodes appended to it never join; an SVG
    // element of that name is an element like any other.
    d.create_element(10, "template", Namespace::Html);
    d.set_attribute(10, "data-t", "1");
    d.create_element(11, "b", Namespace::Html);
    d.create_element(12, "template", Namespace::Svg);
    d.create_text(13, "kept");
    append(12, {13});
    append(10, {11, 12});
    d.create_element(14, "svg", Namespace::Svg);
    d.create_element(15, "template", Namespace::Svg);
    d.create_text(16, "shown");
    append(15, {16});
    append(14, {15});
    EXPECT_EQ(d.html(10), "<template data-t=\"1\"></template>");
    EXPECT_EQ(d.html(14), "<svg><template>shown</template></svg>");
}

}  // namespace
