// The window's root with a 20-source, 100-trace project: its first render beside the floor of
// the same tree built as plain elements, a live frame that arrives through the link (which must
// render nothing), and ticking one trace of the hundred.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dravik/testing/counting_sink.hpp"
#include "dravik/testing/recording_sink.hpp"
#include "dravik/testing/test_app.hpp"
#include "proto/to_ui.hpp"
#include "supervisor/window_mode.hpp"
#include "tf/grid.hpp"
#include "ui/link/commands.hpp"
#include "ui/link/testing/fake_engine.hpp"
#include "ui/window/app.hpp"
#include "ui/window/host.hpp"
#include "ui/window/root_state.hpp"
#include "util/clock.hpp"
#include "util/process.hpp"
#include "util/testing/scratch.hpp"

namespace {

using namespace kv;
using namespace std::chrono_literals;

project::Trace stored_trace(std::uint32_t id, const std::string& source,
                            const std::string& position) {
    std::vector<tf::GridValue> response(tf::kGridLen);
    for (std::size_t i = 0; i < tf::kGridLen; ++i) {
        const float x = static_cast<float>(i) + 0.01f * static_cast<float>(id);
        response[i] = {0.5f + 0.001f * x, -0.25f + 0.0005f * x, 0.95f - 0.001f * (x / 4)};
    }
    project::Trace t = project::Trace::fresh("T" + std::to_string(id), 48000, 480, 0.5f, response);
    t.id = id;
    t.source = source;
    t.position = position;
    t.refresh_ir();
    for (int i = 0; i < 600; ++i)
        t.ir.push_back(-60.0f + 0.1f * static_cast<float>(i));
    t.ir_ms = 80.0f;
    t.arrivals = {{0.0f, 0.0f}, {3.2f, -6.0f}, {7.9f, -12.0f}};
    return t;
}

// 20 sources, 5 positions, one trace of each source at each position.
proto::State big_project() {
    proto::State s;
    s.run.status = "Stopped";
    for (int i = 0; i < 20; ++i) {
        const std::string name = "Source " + std::to_string(i + 1);
        s.project.sources.push_back(name);
        s.project.design.sources.push_back(project::Source::named(name));
    }
    std::uint32_t id = 1;
    for (int p = 0; p < 5; ++p)
        for (int i = 0; i < 20; ++i)
            s.project.traces.push_back(
                stored_trace(id++, s.project.sources[i], "Seat " + std::to_string(p + 1)));
    s.project.position = "Seat 1";
    s.file = {"Arena", false};
    return s;
}

// A window process's start: the probe finds the engine connected on a socket to a scripted
// engine, with the big project as its first state.
struct Window {
    Window() {
        ui::link::detail::reset_process_link_for_tests();
        supervisor::detail::reset_opened_files_for_tests();
        options.link.run_probe = [this](const ui::link::ProbeOptions&) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(engine.port());
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            return ui::link::Probe{
                ui::link::probe::Connected{"", ui::link::Socket(fd), state, 4242, false, false}};
        };
        options.link.spawn_supervisor = [] {};
        options.link.first_render_clock = &clock;
        options.link.first_render_sleep = [this](std::chrono::milliseconds d) { clock.advance(d); };
        options.on_render = [this](const ui::window::Root& r) {
            ++renders;
            if (!root) root = r;
        };
    }
    void start() {
        app = std::make_unique<dravik::test::TestApp>(root_with_options);
        client = engine.next(5s);
    }
    static dravik::Node root_with_options() {
        if (current)
            dravik::use_hook<bool>([] {
                dravik::provide_context(current->options);
                return true;
            });
        return dravik::component(ui::window::app, "app");
    }
    static inline Window* current = nullptr;

    kv::test::ScratchDir home;
    kv::test::ScopedEnv xdg{"XDG_CONFIG_HOME", home.path().string()};
    proto::State state = big_project();
    ui::link::test::FakeEngine engine;
    std::shared_ptr<ui::link::test::FakeClient> client;
    ManualClock clock;
    ui::window::AppOptions options;
    std::optional<ui::window::Root> root;
    int renders = 0;
    std::unique_ptr<dravik::test::TestApp> app;
};

// ---- The same tree as plain elements, recorded from the window's first rebuild.

const dravik::test::RecordedTree* g_recorded = nullptr;

dravik::Node floor_root() {
    return g_recorded->plain_fragment(false);
}

dravik::test::RecordedTree record_first_render() {
    Window w;
    Window::current = &w;
    dravik::test::RecordingSink sink;
    dravik::VirtualDom dom(Window::root_with_options);
    dom.set_clock(std::make_shared<dravik::VirtualClock>());
    dom.set_document(std::make_shared<dravik::test::FakeDocument>());
    dom.rebuild(sink);
    dom.render_immediate(sink);
    Window::current = nullptr;
    return sink.tree;
}

void BM_RootFirstRender(benchmark::State& bench) {
    std::size_t elements = 0;
    for (auto _ : bench) {
        bench.PauseTiming();
        auto w = std::make_unique<Window>();
        Window::current = w.get();
        bench.ResumeTiming();
        w->start();
        bench.PauseTiming();
        elements = w->app->html().size();
        Window::current = nullptr;
        w.reset();
        bench.ResumeTiming();
    }
    bench.counters["html_bytes"] = static_cast<double>(elements);
    bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_RootFirstRender)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RootRenderFloor(benchmark::State& bench) {
    static const dravik::test::RecordedTree recorded = record_first_render();
    g_recorded = &recorded;
    for (auto _ : bench) {
        dravik::test::TestApp app(floor_root);
        benchmark::DoNotOptimize(app.page.log().size());
    }
    bench.counters["nodes"] = static_cast<double>(recorded.nodes.size());
    bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_RootRenderFloor)->Unit(benchmark::kMillisecond);

void BM_RootFrameArrives(benchmark::State& bench) {
    Window w;
    Window::current = &w;
    w.start();
    w.app->update();
    auto frames = ui::link::read_link_store(w.root->state.link.frames);
    proto::Frames frame;
    frame.transfer = w.state.project.traces[0].snapshot();
    std::string line = ui::link::test::line_of(proto::ToUi{frame});
    // The link is up once the first state's connection is served.
    for (int i = 0; i < 200 && !ui::link::link_connected.load(); ++i) {
        w.app->update();
        std::this_thread::sleep_for(1ms);
    }
    const int renders_before = w.renders;
    std::size_t mutations = 0;
    std::chrono::steady_clock::duration interface {};
    (void)frames.borrow_and_update();
    for (auto _ : bench) {
        w.client->send(line);
        // Until the link's reader has published it (it parses the line on a thread of its own).
        // Each look takes the channel's lock: yield between looks, or the wait contends with the
        // reader's publish it waits for.
        while (!frames.has_changed())
            std::this_thread::yield();
        (void)frames.borrow_and_update();
        const auto start = std::chrono::steady_clock::now();
        dravik::test::CountingSink sink;
        w.app->dom.run_tasks();
        if (w.app->dom.has_pending_render()) w.app->dom.render_immediate(sink);
        interface += std::chrono::steady_clock::now() - start;
        mutations += sink.count;
    }
    bench.counters["root_renders"] = static_cast<double>(w.renders - renders_before);
    bench.counters["mutations"] = static_cast<double>(mutations);
    // The interface thread's part of each frame, the rest being the link's reader.
    bench.counters["interface_us"] =
        std::chrono::duration<double, std::micro>(interface).count() /
        static_cast<double>(std::max<benchmark::IterationCount>(bench.iterations(), 1));
    bench.SetItemsProcessed(bench.iterations());
    Window::current = nullptr;
}
BENCHMARK(BM_RootFrameArrives)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TraceTick100(benchmark::State& bench) {
    Window w;
    Window::current = &w;
    w.start();
    const auto& s = w.root->state;
    w.app->dom.in_scope(w.app->dom.root_scope(), [&] {
        s.right_tab.set(ui::state::RightTab::EQ);
        s.selected_source.set("Source 3");
    });
    w.app->update();
    bool used = true;
    for (auto _ : bench) {
        used = !used;
        // As the link applies the engine's echo of a tick: the list with one flag changed.
        w.app->dom.in_scope(w.app->dom.root_scope(), [&] {
            auto traces = s.link.traces.peek();
            traces[42].used = used;
            s.link.traces.set(std::move(traces));
        });
        w.app->update();
    }
    bench.SetItemsProcessed(bench.iterations());
    Window::current = nullptr;
}
BENCHMARK(BM_TraceTick100)->Unit(benchmark::kMillisecond);

}  // namespace
