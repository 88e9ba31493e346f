// The left pane and the strip card at the size of a big show: the pane of 20 sources, 10
// positions and 2 traces of each source at each position mounted beside the floor of the same
// rows as plain elements; a tick of one trace of it, counting what renders again; and a card's
// stepper edit through the link to a scripted engine and back.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dravik/testing/counting_sink.hpp"
#include "dravik/testing/fake_document.hpp"
#include "dravik/testing/recording_sink.hpp"
#include "dravik/testing/test_app.hpp"
#include "proto/to_ui.hpp"
#include "ui/link/commands.hpp"
#include "ui/link/hook.hpp"
#include "ui/link/testing/fake_engine.hpp"
#include "ui/panels/sidebar.hpp"
#include "ui/panels/strip_card.hpp"
#include "ui/panels/testing/window_state.hpp"
#include "ui/panels/trace_list.hpp"
#include "util/clock.hpp"

namespace {

using namespace kv;
using namespace std::chrono_literals;
namespace panels = kv::ui::panels;

// 20 sources, 10 positions, two traces of each source at each position; the second ticked.
proto::State show_project() {
    proto::State s;
    s.run.status = "Stopped";
    for (int i = 0; i < 20; ++i) {
        const std::string name = "Source " + std::to_string(i + 1);
        s.project.sources.push_back(name);
        s.project.design.sources.push_back(project::Source::named(name));
    }
    std::uint32_t id = 1;
    for (int p = 0; p < 10; ++p)
        for (int i = 0; i < 20; ++i)
            for (int k = 0; k < 2; ++k) {
                project::Trace t;
                t.id = id++;
                t.name = s.project.sources[i] + (k ? " near" : " far");
                t.source = s.project.sources[i];
                t.position = "Seat " + std::to_string(p + 1);
                t.used = k == 1;
                s.project.traces.push_back(std::move(t));
            }
    s.project.position = "Seat 1";
    s.file = {"Arena", false};
    s.projects = {"Arena"};
    return s;
}

// ---- A window of the pane alone, its link mirroring the show without a connection

struct Pane {
    proto::State state = show_project();
    std::optional<ui::state::WindowState> window;
    std::optional<dravik::Signal<bool>> shown;
    // Component renders by name, counted by the root's wrappers below.
    static inline Pane* current = nullptr;

    static dravik::Node root() {
        // The frames channel is never written: the pane draws no live frame.
        auto& frames = dravik::use_hook<std::optional<ui::link::FramesReceiver>>([] {
            auto [in, out] = dravik::watch<proto::Frames>(proto::Frames{});
            return std::optional<ui::link::FramesReceiver>(std::move(out));
        });
        const ui::link::EngineLink link = ui::link::init_link_state(
            &current->state, ui::link::status::Connected{1, false, false}, *frames);
        auto seats = dravik::use_signal_value(std::optional<ui::state::SeatAverage>());
        const ui::state::WindowState w = panels::test::use_test_window_state(link, seats);
        auto shown = dravik::use_signal_value(true);
        bool& provided = dravik::use_hook<bool>([] { return false; });
        if (!provided) {
            dravik::provide_context(w);
            provided = true;
        }
        current->window = w;
        current->shown = shown;
        return shown.read() ? panels::left_pane(w, {}) : dravik::placeholder();
    }
};

const dravik::test::RecordedTree* g_recorded = nullptr;

// The floor: the same rows as plain elements, mounted and taken out as the pane is.
dravik::Node floor_root() {
    auto shown = dravik::use_signal_value(true);
    Pane::current->shown = shown;
    if (!shown.read()) return dravik::placeholder();
    // Listeners that do nothing: the rows' own handlers are what the pane adds.
    return g_recorded->plain_fragment(true);
}

dravik::test::RecordedTree record_pane() {
    Pane pane;
    Pane::current = &pane;
    dravik::test::RecordingSink sink;
    dravik::VirtualDom dom(Pane::root);
    dom.set_clock(std::make_shared<dravik::VirtualClock>());
    dom.set_document(std::make_shared<dravik::test::FakeDocument>());
    dom.rebuild(sink);
    dom.render_immediate(sink);
    Pane::current = nullptr;
    return sink.tree;
}

// Mounts the pane (or the floor) and takes it out again, timing the mount only: the tree built,
// diffed and written to a page that only counts what it is sent.
void mount_and_unmount(benchmark::State& bench, dravik::Node (*root)()) {
    Pane pane;
    Pane::current = &pane;
    dravik::VirtualDom dom(root);
    dom.set_clock(std::make_shared<dravik::VirtualClock>());
    dom.set_document(std::make_shared<dravik::test::FakeDocument>());
    dravik::test::CountingSink sink;
    dom.rebuild(sink);
    std::size_t mounted = 0;
    for (auto _ : bench) {
        bench.PauseTiming();
        dom.in_scope(dom.root_scope(), [&] { pane.shown->set(false); });
        dom.render_immediate(sink);
        const std::size_t before = sink.count;
        bench.ResumeTiming();
        dom.in_scope(dom.root_scope(), [&] { pane.shown->set(true); });
        dom.render_immediate(sink);
        mounted = sink.count - before;
    }
    bench.counters["mutations"] = static_cast<double>(mounted);
    bench.SetItemsProcessed(bench.iterations() *
                            static_cast<std::int64_t>(pane.state.project.traces.size()));
    Pane::current = nullptr;
}

void BM_SidebarRender(benchmark::State& bench) {
    mount_and_unmount(bench, Pane::root);
}
BENCHMARK(BM_SidebarRender)->Unit(benchmark::kMillisecond);

void BM_SidebarRenderFloor(benchmark::State& bench) {
    static const dravik::test::RecordedTree recorded = record_pane();
    g_recorded = &recorded;
    mount_and_unmount(bench, floor_root);
    bench.counters["nodes"] = static_cast<double>(recorded.nodes.size());
}
BENCHMARK(BM_SidebarRenderFloor)->Unit(benchmark::kMillisecond);

// ---- Counting renders: every mounted component's renders so far, by its name

void count_renders(const dravik::VirtualDom& dom, const dravik::Node& node,
                   std::map<std::string, std::uint64_t>& out) {
    if (node.kind() == dravik::Node::Kind::Component) {
        if (const auto* scope = dom.scope_state(node.scope())) {
            out[scope->name] += scope->renders;
            if (scope->output) count_renders(dom, *scope->output, out);
        }
        return;
    }
    for (const dravik::Node& child : node.child_nodes())
        count_renders(dom, child, out);
}

std::map<std::string, std::uint64_t> render_counts(const dravik::VirtualDom& dom) {
    std::map<std::string, std::uint64_t> out;
    if (const auto* root = dom.scope_state(dom.root_scope()); root && root->output)
        count_renders(dom, *root->output, out);
    return out;
}

// ---- One tick: the engine's echo of a Used edit, applied as the link applies it

void BM_TraceTickRerender(benchmark::State& bench) {
    Pane pane;
    Pane::current = &pane;
    dravik::test::TestApp app(Pane::root);
    const auto& s = *pane.window;
    // Seat 4's second trace of Source 8: its folder and its row, among 400.
    const std::size_t index = 3 * 40 + 7 * 2 + 1;
    std::map<std::string, std::uint64_t> renders;
    std::size_t mutations = 0;
    bool used = true;
    for (auto _ : bench) {
        used = !used;
        app.dom.in_scope(app.dom.root_scope(), [&] {
            const proto::Delta echo = proto::delta::Edit{
                proto::edit::Trace{s.link.traces.peek()[index].id, proto::trace_set::Used{used}}};
            ui::link::apply_held_delta(s.link, echo);
            ui::link::apply_engine_state(s.link, ui::link::StatePart::Project);
        });
        const std::size_t logged = app.page.log().size();
        const auto before = render_counts(app.dom);
        app.update();
        for (const auto& [name, count] : render_counts(app.dom))
            renders[name] += count - (before.count(name) ? before.at(name) : 0);
        mutations += app.page.log().size() - logged;
    }
    for (const auto& [name, count] : renders)
        bench.counters[name + "_renders"] =
            benchmark::Counter(static_cast<double>(count), benchmark::Counter::kAvgIterations);
    bench.counters["mutations"] =
        benchmark::Counter(static_cast<double>(mutations), benchmark::Counter::kAvgIterations);
    bench.SetItemsProcessed(bench.iterations());
    Pane::current = nullptr;
}
BENCHMARK(BM_TraceTickRerender)->Unit(benchmark::kMicrosecond);

// ---- A card's stepper edit through the link to a scripted engine and its echo back

struct Linked {
    Linked() {
        ui::link::detail::reset_process_link_for_tests();
        config.run_probe = [this](const ui::link::ProbeOptions&) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(engine.port());
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            return ui::link::Probe{
                ui::link::probe::Connected{"", ui::link::Socket(fd), state, 4242, false, false}};
        };
        config.spawn_supervisor = [] {};
        config.first_render_clock = &clock;
        config.first_render_sleep = [this](std::chrono::milliseconds d) { clock.advance(d); };
    }
    ~Linked() { ui::link::detail::reset_process_link_for_tests(); }

    static dravik::Node root() {
        const ui::link::EngineLink link = ui::link::use_engine_link(current->config);
        auto seats = dravik::use_signal_value(std::optional<ui::state::SeatAverage>());
        const ui::state::WindowState w = panels::test::use_test_window_state(link, seats);
        bool& provided = dravik::use_hook<bool>([] { return false; });
        if (!provided) {
            dravik::provide_context(w);
            provided = true;
        }
        current->window = w;
        return panels::strip_cards(nullptr);
    }
    static inline Linked* current = nullptr;

    proto::State state = show_project();
    ui::link::test::FakeEngine engine;
    ManualClock clock;
    ui::link::LinkConfig config;
    std::optional<ui::state::WindowState> window;
};

void BM_StripEditRoundTrip(benchmark::State& bench) {
    Linked linked;
    Linked::current = &linked;
    dravik::test::TestApp app(Linked::root);
    auto client = linked.engine.next(5s);
    const auto& s = *linked.window;
    for (int i = 0; i < 500 && !ui::link::link_connected.load(); ++i) {
        app.update();
        std::this_thread::sleep_for(1ms);
    }
    if (!client || !ui::link::link_connected.load()) {
        bench.SkipWithError("the link did not come up");
        return;
    }
    // Source 5's delay field: the second input of the fifth card.
    const auto inputs = [&] {
        std::vector<dravik::ElementId> out;
        for (dravik::ElementId id = 1; id < 100000 && out.size() < 4 * 20; ++id)
            if (app.page.attached(id) && app.page.html(id).rfind("<input", 0) == 0)
                out.push_back(id);
        return out;
    }();
    const dravik::ElementId delay = inputs.at(4 * 4 + 1);
    std::map<std::string, std::uint64_t> renders;
    std::uint32_t marker = 0;
    int n = 0;
    for (auto _ : bench) {
        const auto before = render_counts(app.dom);
        dravik::FormData typed;
        typed.value = (++n % 2) ? "2.5" : "3.5";
        app.dispatch("change", delay, std::move(typed));
        // The engine takes the edit and echoes it, then a mark that shows the echo was read.
        std::optional<proto::Command> sent;
        while (!sent) {
            app.update();
            sent = client->read_command(1ms);
        }
        client->send(ui::link::test::delta_line(
            0, proto::delta::Edit{std::get<proto::cmd::Edit>(*sent).edit}));
        const std::string mark = "mark " + std::to_string(++marker);
        client->send(ui::link::test::delta_line(0, proto::delta::Projects{{mark}}));
        while (s.link.projects.peek() != std::vector<std::string>{mark}) {
            app.dom.run_until_idle();
            app.update();
        }
        for (const auto& [name, count] : render_counts(app.dom))
            renders[name] += count - (before.count(name) ? before.at(name) : 0);
    }
    for (const auto& [name, count] : renders)
        bench.counters[name + "_renders"] =
            benchmark::Counter(static_cast<double>(count), benchmark::Counter::kAvgIterations);
    bench.SetItemsProcessed(bench.iterations());
    Linked::current = nullptr;
}
BENCHMARK(BM_StripEditRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
