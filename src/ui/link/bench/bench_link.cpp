// The cost of pushing the project part after a strip edit's echo: with 100 stored traces and
// nothing changed, beside its floor, a plain comparison of the same two trace lists.
#include <benchmark/benchmark.h>

#include <optional>
#include <vector>

#include "dravik/testing/test_dom.hpp"
#include "proto/to_ui.hpp"
#include "tf/grid.hpp"
#include "ui/link/engine_link.hpp"

namespace {

using namespace kv;
using namespace kv::ui::link;

// A trace as the window holds it: the grid response with its display points, the impulse
// response's columns and a few arrivals.
project::Trace stored_trace(std::uint32_t id) {
    project::Trace t;
    t.name = "Main " + std::to_string(id);
    t.source = id % 2 ? "Main" : "Sub";
    t.position = "FOH";
    t.id = id;
    t.fs = 48000;
    for (std::size_t i = 0; i < tf::kGridLen; ++i) {
        const float x = static_cast<float>(i) + 0.001f * static_cast<float>(id);
        t.h.push_back({0.5f + 0.001f * x, -0.25f + 0.0005f * x});
        t.confidence.push_back(0.9f - 0.0001f * x);
    }
    for (int i = 0; i < 600; ++i)
        t.ir.push_back(-60.0f + 0.1f * static_cast<float>(i) + 0.001f * static_cast<float>(id));
    t.ir_ms = 80.0f;
    t.arrivals = {{0.0f, 0.0f}, {3.2f, -6.0f}, {7.9f, -12.0f}, {20.1f, -18.0f}};
    t.refresh_points();
    return t;
}

std::vector<project::Trace> hundred_traces() {
    std::vector<project::Trace> out;
    for (std::uint32_t id = 1; id <= 100; ++id)
        out.push_back(stored_trace(id));
    return out;
}

std::optional<EngineLink> bench_link;
std::optional<FramesReceiver> bench_frames;

dravik::Node bench_root() {
    bench_link = init_link_state(nullptr, status::Connecting{}, *bench_frames);
    return dravik::placeholder();
}

void BM_ApplyProjectPart100Traces(benchmark::State& state) {
    auto [frames_in, frames_out] = dravik::watch<proto::Frames>(proto::Frames{});
    bench_frames = std::move(frames_out);
    dravik::VirtualDom dom(bench_root);
    dravik::test::TestDom page;
    dom.rebuild(page);
    proto::State engine;
    engine.project.sources = {"Main", "Sub"};
    engine.project.design.sources = {project::Source::named("Main"), project::Source::named("Sub")};
    engine.project.traces = hundred_traces();
    const proto::Delta echo =
        proto::delta::Edit{proto::edit::Source{project::Source::named("Main")}};
    dom.in_scope(dom.root_scope(), [&] { adopt_state(*bench_link, engine); });
    for (auto _ : state) {
        dom.in_scope(dom.root_scope(), [&] {
            apply_held_delta(*bench_link, echo);
            apply_engine_state(*bench_link, StatePart::Project);
        });
    }
    state.SetItemsProcessed(state.iterations() * 100);
    bench_link.reset();
    bench_frames.reset();
}
BENCHMARK(BM_ApplyProjectPart100Traces)->Unit(benchmark::kMicrosecond);

void BM_TraceListEquality100(benchmark::State& state) {
    const std::vector<project::Trace> a = hundred_traces();
    const std::vector<project::Trace> b = a;
    for (auto _ : state) {
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
        bool equal = a == b;
        benchmark::DoNotOptimize(equal);
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_TraceListEquality100)->Unit(benchmark::kMicrosecond);

}  // namespace
