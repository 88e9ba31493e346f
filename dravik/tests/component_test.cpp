// The component of the README's guide, used the way a caller would.
#include <gtest/gtest.h>

#include "dravik/dravik.hpp"
#include "dravik/testing/test_app.hpp"

using namespace dravik;
using namespace dravik::test;

namespace {

// Renders small components into an in-memory page and checks the markup, callback reports, run
// scripts and the page generation they see. Components leave what they saw in namespace-level
// variables, which the tests read after building a TestApp or VirtualDom, clicking, or marking
// scopes dirty. That state outlives a test, so leftovers from one are there in the next.
struct CounterProps {
    std::string label;
    Callback<int> onchange;
    static constexpr auto fields() {
        return dravik::fields(&CounterProps::label, &CounterProps::onchange);
    }
};

Node counter(const CounterProps& props) {
    auto count = use_signal([] { return 0; });
    auto even = use_memo([count] { return count.read() % 2 == 0; });
    use_effect([count] { eval("document.title = " + std::to_string(count.read())); });
    return el("button")
        .attr("class", even.read() ? "even" : "odd")
        .on("click",
            [count, cb = props.onchange](Event& e) {
                // Without this the click would go on to the caller's div, whose handler adds -1 to
                // reported.
                e.stop_propagation();
                // A peek after set already gives the new count, so the first click reports 1, not
                // 0.
                count.set(count.peek() + 1);
                cb(count.peek());
            })
        .child(text(props.label + " " + std::to_string(count.read())));
}

std::vector<int> reported;
Node caller() {
    auto clicks_seen = use_signal([] { return 0; });
    return el("div")
        .on("click", [] { reported.push_back(-1); })
        .child(component(counter,
                         CounterProps{"Clicks",
                                      [clicks_seen](int n) {
                                          reported.push_back(n);
                                          clicks_seen.set(n);
                                      }},
                         "counter"))
        .child(text(" seen " + std::to_string(clicks_seen.read())));
}

TEST(ComponentTest, TheGuidesCounterCountsReportsAndRunsItsEffect) {
    reported.clear();
    TestApp app(caller);
    EXPECT_EQ(app.html(), R"(<div><button class="even">Clicks 0</button> seen 0</div>)");
    app.click(app.element("button", "Clicks 0"));
    // The button is found by its text, so this look-up needs the first click to be rendered
    // already.
    app.click(app.element("button", "Clicks 1"));
    EXPECT_EQ(app.html(), R"(<div><button class="even">Clicks 2</button> seen 2</div>)");
    EXPECT_EQ(reported, (std::vector<int>{1, 2})) << "propagation stopped before the div";
    EXPECT_EQ(app.document->scripts(),
              (std::vector<std::string>{"document.title = 0", "document.title = 1",
                                        "document.title = 2"}));
}

// Starts at a number no test expects, so a reader that did not run cannot pass as 0.
std::uint32_t seen_generation = 99;
Node generation_reader() {
    seen_generation = use_page_generation();
    return placeholder();
}
std::uint32_t host_generation() {
    return 7;
}

TEST(ComponentTest, ThePageGenerationIsTheHostsOrZeroWithoutOne) {
    {
        TestApp app(generation_reader);
        EXPECT_EQ(seen_generation, 0u);
    }
    VirtualDom dom(generation_reader);
    // The context must be in place before rebuild, as the reader asks for it in that first render.
    dom.provide_root_context(PageGeneration{&host_generation});
    TestDom page;
    dom.rebuild(page);
    EXPECT_EQ(seen_generation, 7u);
}

// A reader deep under a parent whose props never change renders again when the host says the
// page was made anew; one that left the tree is forgotten.
int deep_renders = 0;
std::optional<Signal<bool>> deep_shown;
struct DeepProps {
    bool operator==(const DeepProps&) const = default;
};
Node deep_reader(const DeepProps&) {
    ++deep_renders;
    seen_generation = use_page_generation();
    return placeholder();
}
Node deep_parent(const DeepProps&) {
    return el("div").child(component(deep_reader, DeepProps{}, "deep_reader"));
}
Node deep_root() {
    auto shown = use_signal([] { return true; });
    deep_shown = shown;
    if (!shown.read()) return placeholder();
    return component(deep_parent, DeepProps{}, "deep_parent");
}

TEST(ComponentTest, ANewPageRendersEveryGenerationReaderAgain) {
    TestApp app(deep_root);
    // Given after the first render, so the 7 checked below has to come from a later one.
    app.dom.provide_root_context(PageGeneration{&host_generation});
    EXPECT_EQ(deep_renders, 1);
    // The root renders again, but deep_parent gets equal props and the pass stops there.
    app.dom.mark_dirty(app.dom.root_scope());
    app.update();
    EXPECT_EQ(deep_renders, 1) << "unchanged props keep the reader as it was";
    app.dom.mark_page_generation_readers_dirty();
    app.update();
    EXPECT_EQ(deep_renders, 2);
    EXPECT_EQ(seen_generation, 7u);

    deep_shown->set(false);
    app.update();
    app.dom.mark_page_generation_readers_dirty();
    app.update();
    EXPECT_EQ(deep_renders, 2);
    // A mark left on the removed reader would show up here as a render still waiting.
    EXPECT_FALSE(app.dom.has_pending_render());
    deep_shown.reset();
}

}  // namespace
