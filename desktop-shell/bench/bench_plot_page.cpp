// The plot page's share of a frame in the real page. A full-frame batch (every curve, three stored
// traces, two crossovers, the hover rows) sent through the query channel, applied by the plot
// page script with the readout refreshed under a mouse, and acknowledged; beside it its floor,
// the same bytes to a script that only acknowledges; and one spectrogram row on the 960 × 512
// canvas, timed inside the page from the batch's delivery to its acknowledgement.
//
// Budget: a frame every 33 ms. Targets: BM_PageApplyFullFrame under 8 ms and within 3x of
// BM_PageEchoFullFrame; BM_PageSpectrogramRow under 2 ms.
// Run on a display: tools/with-display.sh bench_plot_page
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop-shell/testing/shell_fixture.hpp"
#include "dravik/dravik.hpp"
#include "ui/plot/page.hpp"
#include "ui/plot/spl_view.hpp"
#include "ui/plot/testing/frames.hpp"
#include "ui/plot/tf_plot.hpp"

namespace {

using namespace kv::ui::plot;
using kv::shell::test::ShellFixture;
using namespace std::chrono_literals;

std::optional<PlotSender> sender;
bool level_view = false;

// Lets the sender go before the page it speaks to.
struct SenderGoes {
    ~SenderGoes() { sender.reset(); }
};

dravik::Node plot_root() {
    auto hovered = dravik::use_signal([] { return std::optional<std::size_t>(); });
    sender = use_plot_page();
    if (level_view)
        return dravik::component(spl_view, SplViewProps{.unit = "dB", .bottom_db = -100.0f},
                                 "spl_view");
    // The frame's stored traces are 0, 2 and 5; its crossovers the first two sources.
    return dravik::el("div")
        .attr("style", "position: fixed; inset: 0;")
        .child(dravik::component(tf_plot,
                                 TfPlotProps{.stored_traces = {{0, 0}, {2, 1}, {5, 2}},
                                             .xovers = {3, 4},
                                             .hovered_arrival = hovered,
                                             .show_ir = true,
                                             .show_coh = true,
                                             .show_mag = true,
                                             .show_phase = true,
                                             .show_rta = true,
                                             .show_reflect = true,
                                             .show_fill = true,
                                             .live = true},
                                 "tf_plot"));
}

// The plot page with the view asked for, its script started; null after reporting an error.
std::unique_ptr<ShellFixture> plot_page(benchmark::State& state, bool level) {
    if (!kv::shell::test::start_gtk()) {
        state.SkipWithError("no display: run through tools/with-display.sh");
        return nullptr;
    }
    level_view = level;
    kv::shell::Config config;
    kv::shell::WindowAttributes attributes;
    attributes.inner_size = kv::shell::Size{1280, 800};
    config.set_window(attributes);
    auto fixture = std::make_unique<ShellFixture>(std::make_unique<dravik::VirtualDom>(plot_root),
                                                  std::move(config));
    const std::string mark = level ? "tf-spectrogram" : "tf-mag";
    if (!fixture->wait([&] { return fixture->page_html().find(mark) != std::string::npos; })) {
        state.SkipWithError("the page did not show the plot");
        return nullptr;
    }
    return fixture;
}

// Two frames that differ in every curve, so each batch changes the page.
std::vector<std::vector<PlotUpdate>> two_frames() {
    test::Frame a;
    test::Frame b;
    for (auto* curve : {&b.live, &b.accumulated, &b.sum, &b.average, &b.spectrum})
        for (auto& p : *curve)
            p.mag_db += 1.5f;
    for (auto& s : b.stored)
        for (auto& p : s.points)
            p.mag_db -= 1.0f;
    return {a.full().updates, b.full().updates};
}

std::size_t bytes_of(const std::vector<PlotUpdate>& batch) {
    return encode_updates(batch).size();
}

void BM_PageApplyFullFrame(benchmark::State& state) {
    auto fixture = plot_page(state, false);
    SenderGoes goes;
    if (!fixture) return;
    const auto frames = two_frames();
    // A mouse resting over the magnitude panel: each batch refreshes the readout and the balls.
    sender->send(frames[1]);
    fixture->wait([] { return !sender->in_flight(); });
    auto hovered = fixture->eval(
        "const p = document.querySelector('.tf-panel.mag');\n"
        "const r = p.getBoundingClientRect();\n"
        "p.dispatchEvent(new MouseEvent('mousemove', {clientX: r.left + r.width * 0.4,\n"
        "  clientY: r.top + r.height / 2, bubbles: true}));\n"
        "return p.querySelector('.tf-readout').classList.contains('on');");
    if (!hovered || *hovered != true) {
        state.SkipWithError("no readout under the mouse");
        return;
    }
    std::size_t n = 0, bytes = 0;
    for (auto _ : state) {
        const auto& batch = frames[n++ % 2];
        sender->send(batch);
        if (!fixture->wait([] { return !sender->in_flight(); })) {
            state.SkipWithError("the page did not acknowledge");
            break;
        }
        bytes += bytes_of(batch);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_PageApplyFullFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

dravik::Task<void> count_acknowledgements(dravik::Eval echo, int* count) {
    for (;;) {
        auto answer = co_await echo.recv();
        if (!answer) co_return;
        ++*count;
    }
}

// The floor: the same batches as JSON to a script that takes each and answers at once.
void BM_PageEchoFullFrame(benchmark::State& state) {
    auto fixture = plot_page(state, false);
    SenderGoes goes;
    if (!fixture) return;
    std::vector<dravik::Json> frames;
    std::size_t frame_bytes[2] = {};
    for (const auto& f : two_frames()) {
        auto items = dravik::Json::array();
        for (const auto& u : f)
            items.push_back(dravik::Json::array({u.id, std::string(u.attr), u.value}));
        frame_bytes[frames.size()] = bytes_of(f);
        frames.push_back(std::move(items));
    }
    auto* w = fixture->window();
    std::optional<dravik::Eval> echo;
    int acknowledged = 0;
    w->dom->in_scope(w->dom->root_scope(), [&] {
        echo = dravik::eval("let n = 0; for (;;) { await dravik.recv(); dravik.send(++n); }");
        dravik::spawn(count_acknowledgements(*echo, &acknowledged));
    });
    w->wake();
    std::size_t n = 0, bytes = 0;
    for (auto _ : state) {
        const int want = acknowledged + 1;
        if (!echo->send(frames[n % 2])) {
            state.SkipWithError("the echo script is gone");
            break;
        }
        bytes += frame_bytes[n++ % 2];
        if (!fixture->wait([&] { return acknowledged >= want; })) {
            state.SkipWithError("the echo script did not answer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_PageEchoFullFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// Inside the page, from the batch's delivery to the plot script until its acknowledgement.
constexpr std::string_view kStopwatch =
    "window.__rowTimes = [];\n"
    "for (const q of window.__query_slots) {\n"
    "  if (!q) continue;\n"
    "  const deliver = q.deliver.bind(q), send = q.send.bind(q);\n"
    "  q.deliver = (data) => { q.__t0 = performance.now(); deliver(data); };\n"
    "  q.send = (data) => {\n"
    "    if (q.__t0 !== undefined) window.__rowTimes.push(performance.now() - q.__t0);\n"
    "    q.__t0 = undefined;\n"
    "    send(data);\n"
    "  };\n"
    "}\n"
    "return true;";

void BM_PageSpectrogramRow(benchmark::State& state) {
    auto fixture = plot_page(state, true);
    SenderGoes goes;
    if (!fixture) return;
    if (auto ok = fixture->eval(std::string(kStopwatch)); !ok || *ok != true) {
        state.SkipWithError("the stopwatch did not start");
        return;
    }
    // 128 band levels sweeping the range, shifted every row.
    int tag = 0;
    auto next_row = [&] {
        std::string levels;
        for (int i = 0; i < 128; ++i) {
            if (i) levels += ',';
            levels += std::to_string(-95.0 + ((i * 7 + tag) % 90));
        }
        ++tag;
        return std::vector<PlotUpdate>{{std::string(kSpectrogramId), kRowAttr,
                                        std::to_string(tag) + "|-100|0|0.0333|" + levels}};
    };
    for (auto _ : state) {
        sender->send(next_row());
        if (!fixture->wait([] { return !sender->in_flight(); })) {
            state.SkipWithError("the page did not acknowledge");
            break;
        }
        auto ms = fixture->eval("const t = window.__rowTimes; window.__rowTimes = []; return t;");
        if (!ms || !ms->is_array() || ms->size() != 1) {
            state.SkipWithError("the page timed no row");
            break;
        }
        state.SetIterationTime((*ms)[0].get<double>() / 1000.0);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PageSpectrogramRow)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
