// Real key presses in the real window, to the command line each one makes at the engine: the
// window's root in this process's shell with the program's menu bar, an engine of the link's
// tests on loopback that reports a running measurement and records every line with its arrival
// time, and 200 presses from xdotool in cycles of Space (Stop), S (the level view), S (back),
// Enter (Snap, which opens the capture prompt) and Escape (Discard). One xdotool reads its
// commands from a pipe, so a press costs no process start (about 25 ms here). Measured: the time
// from handing each press to xdotool to its line at the engine, as median and 95th percentile,
// and the share of presses whose line never came (within 2 s).
//
// Run it on a private display:
//   tools/with-display.sh build/desktop-shell/bench_window_keys
// Targets: median at most 30 ms, 95th percentile at most 100 ms, none lost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop-shell/testing/flows_window.hpp"
#include "proto/to_ui.hpp"
#include "ui/link/testing/fake_engine.hpp"
#include "util/process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kv::shell::test::FlowsWindowRig;

// One xdotool reading commands from its standard input, each carried out as its line comes.
class XdotoolPipe {
  public:
    XdotoolPipe() {
        gchar* argv[] = {const_cast<gchar*>("xdotool"), const_cast<gchar*>("-"), nullptr};
        GError* error = nullptr;
        if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                      &pid_, &in_, nullptr, nullptr, &error)) {
            g_error_free(error);
            in_ = -1;
        }
    }
    ~XdotoolPipe() {
        if (in_ >= 0) ::close(in_);  // its end of input ends it
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    bool ok() const { return in_ >= 0; }
    bool send(const std::string& command) {
        const std::string line = command + "\n";
        return ::write(in_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

  private:
    GPid pid_ = 0;
    int in_ = -1;
};

// The engine's side: greets with a project whose measurement runs, then records lines.
class RecordingEngine {
  public:
    RecordingEngine() : thread_([this] { run(); }) {}
    ~RecordingEngine() {
        stop_ = true;
        engine_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return engine_.port(); }
    bool connected() const { return connected_; }
    // The lines that arrived after `since`, with their times.
    std::vector<std::pair<Clock::time_point, std::string>> lines_after(Clock::time_point since) {
        std::lock_guard lock(mu_);
        std::vector<std::pair<Clock::time_point, std::string>> out;
        for (const auto& l : lines_)
            if (l.first >= since) out.push_back(l);
        return out;
    }

  private:
    void run() {
        // The first connection is the window's probe; the link keeps the next one.
        while (!stop_) {
            auto client = engine_.next(500ms);
            if (!client) continue;
            kv::proto::State state;
            state.run.running = true;
            state.run.status = "Measuring";
            state.project.sources = {"Main"};
            state.project.position = "FOH";
            state.file = {"Bench", false};
            client->send(kv::ui::link::test::hello_line(kv::build_stamp()) +
                         kv::ui::link::test::line_of(state));
            kv::project::Snapshot running;
            running.running = true;
            client->send(kv::proto::ToUi(kv::proto::Frames{running, std::nullopt}));
            connected_ = true;
            while (!stop_) {
                auto line = client->read_line(200ms);
                if (!line) {
                    if (!client->open_after(0ms)) break;
                    continue;
                }
                std::lock_guard lock(mu_);
                lines_.emplace_back(Clock::now(), std::move(*line));
            }
        }
    }

    kv::ui::link::test::FakeEngine engine_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};
    std::mutex mu_;
    std::deque<std::pair<Clock::time_point, std::string>> lines_;
    std::thread thread_;
};

void BM_WindowKeys200(benchmark::State& state) {
    for (auto _ : state) {
        RecordingEngine engine;
        FlowsWindowRig rig;
        auto fail = [&](const std::string& why) { state.SkipWithError(why.c_str()); };
        if (auto problem = rig.set_up(engine.port()); !problem.empty()) return fail(problem);
        if (!rig.page_until("return !document.querySelector('[data-pane=right].offline');", 30s))
            return fail("the window never connected");
        if (!rig.click(".kv-status")) return fail("no click into the page");
        if (!rig.xdotool({"windowfocus", "--sync", "%1"})) return fail("no focus");
        rig.settle(500ms);
        // The page stamps each key as it reaches the document (on the system clock).
        if (!rig.fixture->eval(
                "window.__kvKeys = []; document.addEventListener('keydown', () => "
                "window.__kvKeys.push(performance.timeOrigin + performance.now()), true); "
                "return true;"))
            return fail("the page's key stamps could not be installed");
        std::vector<double> pressed_wall;
        XdotoolPipe keys;
        if (!keys.ok()) return fail("xdotool did not start");

        struct Press {
            const char* key;
            const char* line;  // how its command line starts
        };
        const Press cycle[] = {{"space", "Stop"},
                               {"s", "SetSettings("},
                               {"s", "SetSettings("},
                               {"Return", "Snap"},
                               {"Escape", "Discard"}};
        std::vector<double> delays;
        int lost = 0;
        int presses = 0;
        for (int round = 0; round < 40; ++round) {
            for (const Press& p : cycle) {
                ++presses;
                const auto pressed = Clock::now();
                pressed_wall.push_back(std::chrono::duration<double, std::milli>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
                if (!keys.send(std::string("key --delay 0 ") + p.key)) return fail("xdotool ended");
                std::optional<Clock::time_point> arrived;
                rig.fixture->wait(
                    [&] {
                        for (const auto& [at, line] : engine.lines_after(pressed))
                            if (line.starts_with(p.line)) {
                                arrived = at;
                                return true;
                            }
                        return false;
                    },
                    2s);
                if (!arrived) {
                    ++lost;
                    continue;
                }
                delays.push_back(
                    std::chrono::duration<double, std::milli>(*arrived - pressed).count());
                // The page has handled the key and its release before the next press.
                rig.settle(30ms);
            }
        }
        // How much of it is the way to the page (display server, web view) and how much the
        // window's own (page listener, root, link).
        std::vector<double> to_page;
        if (auto page = rig.fixture->eval("return window.__kvKeys;"); page && page->is_array()) {
            std::vector<double> seen;
            for (const auto& t : *page)
                seen.push_back(t.get<double>());
            for (double p : pressed_wall) {
                const auto next = std::lower_bound(seen.begin(), seen.end(), p);
                if (next != seen.end()) to_page.push_back(*next - p);
            }
        }
        std::sort(to_page.begin(), to_page.end());
        std::sort(delays.begin(), delays.end());
        auto at = [&](double q) {
            return delays.empty() ? 0.0 : delays[static_cast<std::size_t>(q * (delays.size() - 1))];
        };
        state.counters["presses"] = presses;
        state.counters["median_ms"] = at(0.5);
        state.counters["p95_ms"] = at(0.95);
        state.counters["max_ms"] = delays.empty() ? 0.0 : delays.back();
        state.counters["to_page_median_ms"] =
            to_page.empty() ? 0.0 : to_page[(to_page.size() - 1) / 2];
        state.counters["lost_pct"] = 100.0 * lost / presses;
        state.SetItemsProcessed(presses);
    }
}
BENCHMARK(BM_WindowKeys200)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
