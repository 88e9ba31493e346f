// Rendering cost: a 3000-node tree rendered again with 1 % of its nodes' texts changed, diffed,
// and written as one edit batch. Channel costs: the task channels and the blocking channels of
// util, which share their state.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "dravik/dravik.hpp"
#include "dravik/testing/counting_sink.hpp"
#include "util/channel.hpp"

using namespace dravik;

namespace {

constexpr int kRows = 600;  // 5 nodes a row: div, span, text, span, text
std::optional<Signal<std::vector<std::string>>> row_values;

Node table() {
    auto values = use_signal([] {
        std::vector<std::string> v;
        for (int i = 0; i < kRows; ++i)
            v.push_back(std::to_string(i * 7));
        return v;
    });
    row_values = values;
    const auto& v = values.read();
    std::vector<Node> rows;
    rows.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
        rows.push_back(
            el("div")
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
            for (int k = 0; k < 30; ++k)
                v[(k * 20 + round) % kRows] = std::to_string(round * 1000 + k);
        });
        dom.render_immediate(writer);
        auto batch = writer.finish();
        bytes += batch.size();
        benchmark::DoNotOptimize(batch.data());
    }
    state.SetItemsProcessed(state.iterations() * 3000);
    state.counters["batch_bytes"] =
        benchmark::Counter(static_cast<double>(bytes) / state.iterations());
    row_values.reset();
}
BENCHMARK(BM_RenderDiff3000)->Unit(benchmark::kMicrosecond);

// One row of 1000 keyed rows moved to the front and back again, the rows held by an element or
// returned by a component as its top-level fragment. Counter "edits": mutations per render.
std::optional<Signal<std::vector<int>>> move_keys;
bool rows_as_fragment = false;

Node moving_rows() {
    std::vector<Node> rows;
    for (int k : move_keys->read())
        rows.push_back(el("li").key(std::to_string(k)).child(text(std::to_string(k))));
    return fragment(std::move(rows));
}
Node moving_root() {
    auto keys = use_signal([] {
        std::vector<int> v(1000);
        for (int i = 0; i < 1000; ++i)
            v[i] = i;
        return v;
    });
    move_keys = keys;
    if (rows_as_fragment) return el("ul").child(component(moving_rows, "moving_rows"));
    return el("ul").children(moving_rows().child_nodes());
}

using dravik::test::CountingSink;

void move_one(benchmark::State& state, bool fragment_rows) {
    rows_as_fragment = fragment_rows;
    VirtualDom dom(moving_root, "moving");
    CountingSink sink;
    dom.rebuild(sink);
    sink.count = 0;
    int round = 0;
    for (auto _ : state) {
        // Row 500 goes to the front, then back to its place.
        move_keys->update([&](std::vector<int>& v) {
            if (round++ % 2 == 0)
                std::rotate(v.begin(), v.begin() + 500, v.begin() + 501);
            else
                std::rotate(v.begin(), v.begin() + 1, v.begin() + 501);
        });
        dom.render_immediate(sink);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    state.counters["edits"] =
        benchmark::Counter(static_cast<double>(sink.count) / state.iterations());
    move_keys.reset();
}
void BM_ElementMoveOne1000(benchmark::State& state) {
    move_one(state, false);
}
void BM_FragmentMoveOne1000(benchmark::State& state) {
    move_one(state, true);
}
BENCHMARK(BM_ElementMoveOne1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FragmentMoveOne1000)->Unit(benchmark::kMicrosecond);

constexpr int kBatch = 64;

// Each round sends a batch and takes it back with `take`.
template <class Sender, class Receiver, class Take>
void send_and_take(benchmark::State& state, Sender& tx, Receiver& rx, Take take) {
    long sum = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            tx.send(i);
        for (int i = 0; i < kBatch; ++i)
            sum += take(rx);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// Sends and takes without waiting: the queue under its lock.
void BM_MpscSendTryRecv(benchmark::State& state) {
    auto [tx, rx] = mpsc<int>();
    send_and_take(state, tx, rx, [](MpscReceiver<int>& r) { return *r.try_recv(); });
}
BENCHMARK(BM_MpscSendTryRecv);

Node no_root() {
    return placeholder();
}

Task<void> drain(MpscReceiver<int>* rx, long* sum) {
    while (auto v = co_await rx->recv())
        *sum += *v;
}

// A task parked on the receiver; each round sends `per_round` values and runs the loop once.
void wake_parked_task(benchmark::State& state, int per_round) {
    VirtualDom dom(no_root);
    auto [tx, rx] = mpsc<int>();
    long sum = 0;
    dom.in_scope(dom.root_scope(), [&] { spawn(drain(&rx, &sum)); });
    dom.run_until_idle();
    for (auto _ : state) {
        for (int i = 0; i < per_round; ++i)
            tx.send(i);
        dom.run_tasks();
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * per_round);
}

// Each batch wakes the task once and it takes the whole batch.
void BM_MpscSendRecvInTask(benchmark::State& state) {
    wake_parked_task(state, kBatch);
}
BENCHMARK(BM_MpscSendRecvInTask);

// One value at a time: every send wakes the task, which takes it and parks again.
void BM_MpscWakeRecv(benchmark::State& state) {
    wake_parked_task(state, 1);
}
BENCHMARK(BM_MpscWakeRecv);

void BM_OneshotSendTryRecv(benchmark::State& state) {
    long sum = 0;
    for (auto _ : state) {
        auto [tx, rx] = oneshot<int>();
        tx.send(1);
        if (auto v = rx.try_recv(); v && *v) sum += **v;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneshotSendTryRecv);

void BM_UtilChannelSendRecv(benchmark::State& state) {
    auto [tx, rx] = kv::channel<int>();
    send_and_take(state, tx, rx, [](kv::Receiver<int>& r) { return *r.recv(); });
}
BENCHMARK(BM_UtilChannelSendRecv);

// A sending thread and a receiving one: the blocking wait and its wake-ups.
void BM_UtilChannelAcrossThreads(benchmark::State& state) {
    constexpr int kMessages = 1 << 14;
    long sum = 0;
    for (auto _ : state) {
        auto [tx, rx] = kv::channel<int>();
        std::thread sender([tx = std::move(tx)] {
            for (int i = 0; i < kMessages; ++i)
                tx.send(i);
        });
        while (auto v = rx.recv())
            sum += *v;
        sender.join();
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_UtilChannelAcrossThreads)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_UtilOneshotSendRecv(benchmark::State& state) {
    long sum = 0;
    for (auto _ : state) {
        auto [tx, rx] = kv::oneshot<int>();
        tx.send(1);
        sum += *rx.recv();
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UtilOneshotSendRecv);

}  // namespace
