// A parent rendering 500 buttons again with fresh callbacks (every record unequal, the page
// unchanged), beside the floor of the same markup as plain elements.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "dravik/dravik.hpp"
#include "dravik/testing/counting_sink.hpp"
#include "shared-ui/button.hpp"

namespace {

using namespace dravik;

using dravik::test::CountingSink;

constexpr int kButtons = 500;
std::optional<Signal<int>> tick;
int clicks = 0;

Node buttons_root() {
    auto t = use_signal([] { return 0; });
    tick = t;
    const int n = t.read();
    std::vector<Node> children;
    children.reserve(kButtons);
    for (int i = 0; i < kButtons; ++i)
        children.push_back(kv::shared_ui::button(
            {.label = fmt::format("b{}", i), .onclick = [n](Event&) { clicks += n; }}));
    return el("div").children(std::move(children));
}

Node plain_root() {
    auto t = use_signal([] { return 0; });
    tick = t;
    const int n = t.read();
    std::vector<Node> children;
    children.reserve(kButtons);
    for (int i = 0; i < kButtons; ++i)
        children.push_back(
            el("button")
                .attr("class", "button horizontal     ")
                .attr("disabled", false)
                .attr("title", "")
                .on("mounted", [](Event&) {})
                .on("pointerenter", [](Event&) {})
                .on("mouseleave", [](Event&) {})
                .on("mousedown", [](Event&) {})
                .on("click", [n](Event&) { clicks += n; })
                .on("blur", [](Event&) {})
                .child(el("div")
                           .attr("class", "label no-min-width nowrap-elipsis fill text-center")
                           .child(text(fmt::format("b{}", i)))));
    return el("div").children(std::move(children));
}

void rerender(benchmark::State& state, VirtualDom::RootRender root) {
    VirtualDom dom(root);
    dom.set_clock(std::make_shared<VirtualClock>());
    CountingSink sink;
    dom.rebuild(sink);
    sink.count = 0;
    for (auto _ : state) {
        tick->set(tick->peek() + 1);
        dom.render_immediate(sink);
    }
    if (sink.count != 0) state.SkipWithError("a re-render changed the page");
    state.SetItemsProcessed(state.iterations() * kButtons);
    tick.reset();
}

void BM_ButtonsRerender500(benchmark::State& state) {
    rerender(state, buttons_root);
}
BENCHMARK(BM_ButtonsRerender500)->Unit(benchmark::kMicrosecond);

void BM_PlainRerender500(benchmark::State& state) {
    rerender(state, plain_root);
}
BENCHMARK(BM_PlainRerender500)->Unit(benchmark::kMicrosecond);

}  // namespace
