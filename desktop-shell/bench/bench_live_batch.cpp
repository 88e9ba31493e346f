// The journey of a live frame's edit batch through the real shell: every 33 ms the interface
// thread renders what a live frame changes in the window (the status line, the two level
// readouts, the delay and the ten bars of the fill strip) and writes it as one batch; the page in
// WebKitGTK applies it. The render stamps the batch with the system clock in an attribute; the
// page stamps the moment that attribute changes in its document. 10 s, alone and beside as many
// busy-looping processes as the machine has cores.
// Run on a display: tools/with-display.sh build/dravik/bench_page --benchmark_filter=Journey
// Targets: p95 at most 8 ms alone, 25 ms beside the hog.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop-shell/testing/hog.hpp"
#include "desktop-shell/testing/shell_fixture.hpp"
#include "dravik/dravik.hpp"

namespace {

using namespace dravik;
using namespace std::chrono_literals;

double wall_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string fixed1(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

// A new frame every 33 ms.
Task<void> tick(Signal<int> frame) {
    auto next = dravik::now();
    for (int k = 1;; ++k) {
        next += std::chrono::microseconds(33333);
        co_await sleep_until(next);
        frame.set(k);
    }
}

// What a live frame changes, frame `k` of a run.
Node live_frame() {
    auto frame = use_signal([] { return 0; });
    use_task([&] { return tick(frame); });
    const int k = frame.read();
    const double t = static_cast<double>(k);
    std::vector<Node> bars;
    for (int b = 0; b < 10; ++b)
        bars.push_back(
            el("div")
                .attr("class", "fill-bar")
                .attr("style", "width: " + fixed1(std::min(100.0, 40.0 + 0.05 * t + b)) + "%"));
    return el("div")
        .attr("id", "live")
        .attr("data-written", fixed1(wall_ms()))
        .child(el("span")
                   .attr("class", "status")
                   .child(text("Accumulating 0:" + std::to_string(5 + k / 30) +
                               ", conf 0.90, drift +0.00 ms")))
        .child(el("span").attr("class", "level mic").child(text(fixed1(-20.0 + std::sin(t)))))
        .child(el("span").attr("class", "level ref").child(text(fixed1(-12.0 + std::cos(t)))))
        .child(el("span").attr("class", "delay").child(text(fixed1(10.0 + 0.01 * (k % 7)))))
        .child(el("div").attr("class", "fill").children(std::move(bars)));
}

void journey(benchmark::State& state, bool hog_on) {
    if (!kv::shell::test::start_gtk())
        return state.SkipWithError("no display: run through tools/with-display.sh");
    kv::shell::test::ShellFixture fixture(std::make_unique<VirtualDom>(live_frame, "live"), {});
    if (!fixture.page_until("return !!document.getElementById('live');"))
        return state.SkipWithError("the page did not take the first batch");
    const auto watching = fixture.eval(
        "window.__kvJourney = []; const live = document.getElementById('live');"
        "new MutationObserver(() => { const now = performance.timeOrigin + performance.now();"
        "window.__kvJourney.push(now - parseFloat(live.getAttribute('data-written'))); })"
        ".observe(live, {attributes: true, attributeFilter: ['data-written']}); return true;");
    if (!watching || *watching != true) return state.SkipWithError("the page cannot be watched");
    std::vector<double> delays;
    double load[3] = {0.0, 0.0, 0.0};
    for (auto _ : state) {
        const kv::shell::test::Hog hog(hog_on);
        (void)fixture.eval("window.__kvJourney = []; return true;");
        fixture.settle(10s);
        ::getloadavg(load, 3);
    }
    const auto page = fixture.eval("return window.__kvJourney;");
    if (page && page->is_array())
        for (const auto& d : *page)
            delays.push_back(d.get<double>());
    if (delays.size() < 10) return state.SkipWithError("too few batches reached the page");
    std::sort(delays.begin(), delays.end());
    auto at = [&](double q) { return delays[static_cast<std::size_t>(q * (delays.size() - 1))]; };
    state.counters["p95_ms"] = at(0.95);
    state.counters["median_ms"] = at(0.5);
    state.counters["max_ms"] = delays.back();
    state.counters["batches_per_s"] = static_cast<double>(delays.size()) / 10.0;
    state.counters["load_1min"] = load[0];
    state.SetItemsProcessed(static_cast<std::int64_t>(delays.size()));
    state.SetLabel("load average " + std::to_string(load[0]).substr(0, 5) + " on " +
                   std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " cores");
}

void BM_LiveBatchJourney(benchmark::State& state) {
    journey(state, false);
}
void BM_LiveBatchJourneyHog(benchmark::State& state) {
    journey(state, true);
}
BENCHMARK(BM_LiveBatchJourney)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LiveBatchJourneyHog)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
