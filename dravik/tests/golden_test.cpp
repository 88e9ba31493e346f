// Golden edit batches: each scenario's batches, as the writer produces them, and the page's
// markup after each. The page interpreter's tests apply the same files with jsdom and compare
// the markup. Set DRAVIK_UPDATE_GOLDEN=1 to write the files again after a deliberate change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "dravik/dravik.hpp"
#include "dravik/testing/demo.hpp"
#include "dravik/testing/test_app.hpp"

using namespace dravik;
using namespace dravik::test;
namespace fs = std::filesystem;

namespace {

// Passes every mutation to two sinks.
class Tee final : public MutationSink {
  public:
    Tee(MutationSink& a, MutationSink& b) : a_(a), b_(b) {}
    void reset() override { a_.reset(), b_.reset(); }
    void create_element(ElementId i, std::string_view t, Namespace n) override {
        a_.create_element(i, t, n), b_.create_element(i, t, n);
    }
    void create_text(ElementId i, std::string_view t) override {
        a_.create_text(i, t), b_.create_text(i, t);
    }
    void create_placeholder(ElementId i) override {
        a_.create_placeholder(i), b_.create_placeholder(i);
    }
    void set_attribute(ElementId i, std::string_view n, std::string_view v) override {
        a_.set_attribute(i, n, v), b_.set_attribute(i, n, v);
    }
    void remove_attribute(ElementId i, std::string_view n) override {
        a_.remove_attribute(i, n), b_.remove_attribute(i, n);
    }
    void set_text(ElementId i, std::string_view t) override {
        a_.set_text(i, t), b_.set_text(i, t);
    }
    void append_children(ElementId p, std::span<const ElementId> c) override {
        a_.append_children(p, c), b_.append_children(p, c);
    }
    void insert_before(ElementId p, std::span<const ElementId> c) override {
        a_.insert_before(p, c), b_.insert_before(p, c);
    }
    void insert_after(ElementId p, std::span<const ElementId> c) override {
        a_.insert_after(p, c), b_.insert_after(p, c);
    }
    void replace_with(ElementId p, std::span<const ElementId> c) override {
        a_.replace_with(p, c), b_.replace_with(p, c);
    }
    void remove(ElementId i) override { a_.remove(i), b_.remove(i); }
    void add_listener(ElementId i, std::string_view e) override {
        a_.add_listener(i, e), b_.add_listener(i, e);
    }
    void remove_listener(ElementId i, std::string_view e) override {
        a_.remove_listener(i, e), b_.remove_listener(i, e);
    }

  private:
    MutationSink& a_;
    MutationSink& b_;
};

bool updating() {
    return std::getenv("DRAVIK_UPDATE_GOLDEN") != nullptr;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// Runs a scenario: the first batch is the full rebuild, then one batch per step.
using Step = std::function<void(MutationSink&)>;
template <class F>
Step change(F f) {
    return [f](MutationSink&) { f(); };
}

void check_scenario(const std::string& name, VirtualDom& dom, const std::vector<Step>& steps) {
    EditWriter writer;
    TestDom page;
    TestDom shadow;
    Tee tee(writer, page);
    fs::path dir = fs::path(DRAVIK_GOLDEN_DIR) / name;
    std::size_t index = 0;
    auto check = [&] {
        auto bytes = writer.finish();
        std::string batch(bytes.begin(), bytes.end());
        std::string html = page.html();
        // The batch read back gives the same page.
        auto sequence = replay_batch(bytes, shadow);
        ASSERT_TRUE(sequence.ok()) << sequence.error();
        EXPECT_EQ(*sequence, index + 1);
        EXPECT_EQ(shadow.html(), html) << name << " batch " << index;

        auto bin = dir / (std::to_string(index) + ".bin");
        auto htm = dir / (std::to_string(index) + ".html");
        if (updating()) {
            write_file(bin, batch);
            write_file(htm, html);
        } else {
            EXPECT_EQ(read_file(bin), batch)
                << name << " batch " << index << " differs from " << bin;
            EXPECT_EQ(read_file(htm), html)
                << name << " markup " << index << " differs from " << htm;
        }
        ++index;
    };
    dom.rebuild(tee);
    check();
    for (const auto& step : steps) {
        step(tee);
        for (int round = 0; round < 100 && (dom.has_work()); ++round) {
            dom.run_until_idle();
            if (dom.has_pending_render()) dom.render_immediate(tee);
        }
        check();
    }
}

TEST(GoldenTest, Counter) {
    VirtualDom dom(demo::counter_app, "counter");
    auto click = change([&] {
        // The button is the first element of the counter: div 1, button 2.
        dom.handle_event("click", 2, Event(MouseData{}, true));
    });
    check_scenario("counter", dom, {click, click, click});
}

std::optional<Signal<std::vector<std::string>>> keys;
std::optional<Signal<int>> phase;

// Keyed components that render two nodes each, so moves carry several roots.
struct PairProps {
    std::string key;
    friend bool operator==(const PairProps&, const PairProps&) = default;
};
Node pair_view(const PairProps& p) {
    return fragment({el("dt").child(text(p.key)),
                     el("dd").attr("data-key", p.key).child(text("value of " + p.key))});
}
Node keyed_root() {
    auto list = use_signal([] { return std::vector<std::string>{"a", "b", "c", "d"}; });
    keys = list;
    std::vector<Node> rows;
    for (const auto& k : list.read())
        rows.push_back(component(pair_view, PairProps{k}, "pair_view").key(k));
    return el("dl").children(std::move(rows));
}

TEST(GoldenTest, KeyedMovesInsertsAndRemovals) {
    VirtualDom dom(keyed_root, "keyed");
    check_scenario("keyed", dom,
                   {change([] {
                        keys->set({"d", "a", "b", "c"});
                    }),
                    change([] {
                        keys->set({"d", "x", "b", "a", "c"});
                    }),
                    change([] {
                        keys->set({"x", "c"});
                    }),
                    change([] { keys->set({}); }), change([] {
                        keys->set({"y", "z"});
                    })});
    keys.reset();
}

Node mixed_root() {
    auto p = use_signal([] { return 0; });
    phase = p;
    const int n = p.read();
    Node form = el("form")
                    .attr("class", n % 2 ? "odd" : "even")
                    .attr("title", std::string("quotes \" & amps & nbsp\u00a0end"))
                    .attr("hidden", n == 1)
                    .child(el("input").attr("start_value", "typed?").attr("type", "text"))
                    .child(el("input").attr("type", "range").attr("value", std::to_string(n)))
                    .child(el("textarea").attr("value", "note " + std::to_string(n)));
    if (n == 1) form.on("submit", [] {});
    Node picture = svg("svg")
                       .attr("viewBox", "0 0 10 10")
                       .child(el("g").child(el("path").attr("d", n == 2 ? "M0 0L10 10" : "M0 0")))
                       .child(svg("foreignObject").child(el("p").child(text("html inside"))));
    Node maybe = n == 1 ? placeholder() : el("em").child(text("a < b && c > d"));
    Node swapped =
        n >= 2 ? el("strong").child(text("now strong")) : el("small").child(text("small"));
    return el("main")
        .child(std::move(form))
        .child(std::move(picture))
        .child(std::move(maybe))
        .child(std::move(swapped))
        .child(text(n == 3 ? "" : "tail"));
}

TEST(GoldenTest, AttributesSvgPlaceholdersAndReplacement) {
    VirtualDom dom(mixed_root, "mixed");
    check_scenario("mixed", dom,
                   {change([] { phase->set(1); }), change([] { phase->set(2); }),
                    change([] { phase->set(3); })});
    phase.reset();
}

// What browsers print differently from a naive serialiser: < and > inside attribute values,
// the text of raw-text elements as it is, HTML names in lower case, void elements.
Node markup_root() {
    auto p = use_signal([] { return 0; });
    phase = p;
    const int n = p.read();
    return el("div")
        .attr("title", n ? "a<b>&\"c\"" : "x > y")
        .attr("DATA-Mixed", "kept")
        .child(el("style").child(text("p > b::after { content: \"&<\" }")))
        .child(el("noscript").child(text(n ? "<i>&amp;</i>" : "<b>")))
        .child(el("p").child(text("a < b & c > d")))
        .child(el("OBJECT").child(el("param").attr("name", "q").attr("value", "1")))
        .child(svg("svg")
                   .attr("viewBox", "0 0 1 1")
                   .child(svg("style").child(text("rect > a {}")))
                   .child(svg("title").attr("data-t", "<>").child(text("1 < 2"))));
}

TEST(GoldenTest, EscapesRawTextAndNamesAsBrowsersPrint) {
    VirtualDom dom(markup_root, "markup");
    check_scenario("markup", dom, {change([] { phase->set(1); })});
    phase.reset();
}

// Live values set before the element's children or limits: a select naming its second option,
// a range whose value is above the default maximum, a ticked box.
Node form_root() {
    auto p = use_signal([] { return 0; });
    phase = p;
    const int n = p.read();
    return el("form")
        .child(el("select")
                   .attr("value", n ? "a" : "b")
                   .child(el("option").attr("value", "a").child(text("A")))
                   .child(el("option").attr("value", "b").child(text("B"))))
        .child(el("input")
                   .attr("type", "range")
                   .attr("value", n ? "120" : "150")
                   .attr("min", "100")
                   .attr("max", "150")
                   .attr("step", "10"))
        .child(el("input").attr("type", "checkbox").attr("checked", n == 0));
}

TEST(GoldenTest, FormValuesBeforeTheirOptionsAndLimits) {
    VirtualDom dom(form_root, "form");
    check_scenario("form", dom, {change([] { phase->set(1); })});
    phase.reset();
}

TEST(GoldenTest, AFullRebuildStartsWithAResetAndKeepsTheIds) {
    VirtualDom dom(demo::counter_app, "counter");
    check_scenario("rebuild", dom,
                   {change([&] { dom.handle_event("click", 2, Event(MouseData{}, true)); }),
                    // A full rebuild, as after a lost page connection: the page starts over.
                    [&](MutationSink& sink) { dom.rebuild(sink); },
                    change([&] { dom.handle_event("click", 2, Event(MouseData{}, true)); })});
}

TEST(GoldenTest, EventKindTableForThePageInterpreter) {
    // The page's table of event names must match the framework's; the page tests read this file.
    // clang-format off
    const char* names[] = {
        "cancel", "click", "contextmenu", "dblclick", "doubleclick", "mousedown", "mouseenter",
        "mouseleave", "mousemove", "mouseout", "mouseover", "mouseup", "copy", "cut", "paste",
        "compositionend", "compositionstart", "compositionupdate", "keydown", "keypress", "keyup",
        "blur", "focus", "focusin", "focusout", "change", "input", "invalid", "reset", "submit",
        "drag", "dragend", "dragenter", "dragexit", "dragleave", "dragover", "dragstart", "drop",
        "auxclick", "gotpointercapture", "lostpointercapture", "pointercancel", "pointerdown",
        "pointerenter", "pointerleave", "pointerlockchange", "pointerlockerror", "pointermove",
        "pointerout", "pointerover", "pointerup", "select", "selectionchange", "selectstart",
        "touchcancel", "touchend", "touchmove", "touchstart", "resize", "scroll", "scrollend",
        "visible", "wheel", "abort", "canplay", "canplaythrough", "durationchange", "emptied",
        "encrypted", "ended", "interruptbegin", "interruptend", "loadeddata", "loadedmetadata",
        "loadend", "loadstart", "pause", "play", "playing", "progress", "ratechange", "seeked",
        "seeking", "stalled", "suspend", "timeout", "timeupdate", "volumechange", "waiting",
        "animationend", "animationiteration", "animationstart", "transitionend", "beforetoggle",
        "toggle", "error", "load", "mounted"};
    // clang-format on
    Json table = Json::object();
    for (const char* n : names) {
        auto kind = event_kind(n);
        ASSERT_TRUE(kind) << n;
        table[n] = std::string(kind_name(*kind));
    }
    auto path = fs::path(DRAVIK_GOLDEN_DIR) / "event_kinds.json";
    std::string text = table.dump(2) + "\n";
    if (updating())
        write_file(path, text);
    else
        EXPECT_EQ(read_file(path), text);
}

}  // namespace
