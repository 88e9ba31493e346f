// Rendering cost: a 3000-node tree rendered again with 1 % of its nodes' texts changed, diffed,
// and written as one edit batch.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "dravik/dravik.hpp"

using namespace dravik;

namespace {

constexpr int kRows = 600;  // 5 nodes a row: div, span, text, span, text
std::optional<Signal<std::vector<std::string>>> row_values;

Node table() {
    auto values = use_signal([] {
        std::vector<std::string> v;
        for (int i = 0; i < kRows; ++i) v.push_back(std::to_string(i * 7));
        return v;
    });
    row_values = values;
    const auto& v = values.read();
    std::vector<Node> rows;
    rows.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
        rows.push_back(el("div")
                           .attr("class", "row")
                           .child(el("span").attr("class", "label").child(text("row " + std::to_string(i))))
                           .child(el("span").attr("class", "value").child(text(v[i]))));
    }
    return el("section").children(std::move(rows));
}

void BM_RenderDiff3000(benchmark::State& state) {
    VirtualDom dom(table, "table");
    EditWriter writer;
    dom.rebuild(writer);
    (void)writer.finish();
    int round = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        ++round;
        // 30 of the 3000 nodes get a new text.
        row_values->update([&](std::vector<std::string>& v) {
            for (int k = 0; k < 30; ++k) v[(k * 20 + round) % kRows] = std::to_string(round * 1000 + k);
        });
        dom.render_immediate(writer);
        auto batch = writer.finish();
        bytes += batch.size();
        benchmark::DoNotOptimize(batch.data());
    }
    state.SetItemsProcessed(state.iterations() * 3000);
    state.counters["batch_bytes"] = benchmark::Counter(static_cast<double>(bytes) / state.iterations());
    row_values.reset();
}
BENCHMARK(BM_RenderDiff3000)->Unit(benchmark::kMicrosecond);

}  // namespace
