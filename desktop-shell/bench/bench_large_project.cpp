// Generated projects of 20, 1,000 and 16,000 traces in the real window: the window's root in this
// process's shell against a scripted engine on loopback that greets with the project's State.
//
// BM_OpenProject: from the moment the window may reach the engine (its probe is held back until
// the window shows, offline) to the page showing the project's trace rows, the first batch that
// holds them applied (`applied_s`).
// BM_KeyInLargeProject: Ctrl+V (the theme) and Down in the trace list, each from the page's stamp
// of the key to its stamp of the change it makes (the body's class; a row's class in the left
// pane), as the median over the presses (`key_ms`, and each kind apart).
// Both report the window's memory once the project shows and the work that follows the open is
// done: this process (`window_rss_mib`; the stand-in engine has let go of its line by then), the
// web view's processes (`web_rss_mib`), and the size of the State line (`state_mib`).
//
// Run it on a private display:
//   tools/with-display.sh build/src/ui/window/bench_ui_window --benchmark_filter=Large\|Open
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop-shell/testing/flows_window.hpp"
#include "desktop-shell/testing/large_project.hpp"
#include "ui/link/commands.hpp"
#include "ui/link/probe.hpp"
#include "ui/link/testing/fake_engine.hpp"
#include "util/process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kv::shell::test::FlowsWindowRig;

// The State line of a generated project. The generated State is let go of before the window
// starts and the heap it took handed back, so that the window's memory counts none of it.
std::string state_line(std::size_t traces) {
    std::string line = kv::ui::link::test::line_of(kv::shell::test::large_state(traces));
    ::malloc_trim(0);
    return line;
}

// Serves every connection the greeting and the project, then reads what the window sends. The
// line is let go of once it is sent (made again for a later connection): what stays in this
// process is the window's.
class ServingEngine {
  public:
    explicit ServingEngine(std::size_t traces)
        : traces_(traces),
          line_(hello_line() + state_line(traces)),
          size_(line_.size() - hello_line().size()),
          thread_([this] { run(); }) {}
    ~ServingEngine() {
        stop_ = true;
        engine_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return engine_.port(); }
    // The bytes of the State line, as sent.
    std::size_t line_size() const { return size_; }

  private:
    static std::string hello_line() { return kv::ui::link::test::hello_line(kv::build_stamp()); }
    void run() {
        while (!stop_) {
            auto client = engine_.next(200ms);
            if (!client) continue;
            if (line_.empty()) line_ = hello_line() + state_line(traces_);
            client->send(line_);
            std::string().swap(line_);
            while (!stop_ && client->open_after(0ms))
                (void)client->read_line(200ms);
        }
    }
    std::size_t traces_;
    std::string line_;
    std::size_t size_;
    kv::ui::link::test::FakeEngine engine_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Resident memory in MiB of this process and, apart, of every process below it (the web view's).
std::pair<double, double> resident_mib() {
    auto field = [](const std::filesystem::path& dir, const std::string& name) -> double {
        std::ifstream in(dir / "status");
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with(name + ":")) return std::stod(line.substr(name.size() + 1));
        return 0.0;
    };
    std::map<pid_t, pid_t> parent;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        parent[std::stoi(name)] = static_cast<pid_t>(field(e.path(), "PPid"));
    }
    const pid_t self = ::getpid();
    double below = 0.0;
    for (const auto& [pid, ppid] : parent) {
        pid_t p = ppid;
        while (p > 1 && p != self)
            p = parent.contains(p) ? parent[p] : 0;
        if (p == self && pid != self)
            below += field("/proc/" + std::to_string(pid), "VmRSS") / 1024.0;
    }
    return {field("/proc/self", "VmRSS") / 1024.0, below};
}

// This process's processor seconds so far, every thread's.
double cpu_seconds() {
    std::ifstream in("/proc/self/stat");
    std::string stat;
    std::getline(in, stat);
    // The fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skipped;
    for (int i = 0; i < 11; ++i)
        fields >> skipped;
    long user = 0;
    long system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Runs the window until its work after the open is done (the comb deviations of every trace
// among it), when the process uses under a tenth of a core over half a second, at most `limit`:
// its memory is read then, not half-way through that work.
void settle_quiet(FlowsWindowRig& rig, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
        const double before = cpu_seconds();
        rig.settle(500ms);
        if (cpu_seconds() - before < 0.05 || Clock::now() >= end) return;
    }
}

// The window against an engine of a generated project, its first probe held back until `open`.
struct LargeWindow {
    explicit LargeWindow(std::size_t traces) : engine(traces) {
        // The link is the process's: each window here starts it anew.
        kv::ui::link::detail::reset_process_link_for_tests();
    }

    std::string set_up() {
        auto held = go.get_future().share();
        return rig.set_up(engine.port(),
                          [held, first = std::make_shared<bool>(true)](
                              const kv::ui::link::ProbeOptions& options) -> kv::ui::link::Probe {
                              // The first render's probe finds nothing: the window shows offline.
                              if (std::exchange(*first, false))
                                  return kv::ui::link::probe::Absent{};
                              held.wait();
                              return kv::ui::link::probe_engine(options);
                          });
    }
    // Lets the window reach its engine and waits for the project's rows; the seconds it took,
    // to the page's own stamp of the change that brought them: a poll from here would add its
    // round trips to the figure.
    std::optional<double> open(std::chrono::seconds limit) {
        constexpr const char* kRows = "[data-pane=left]:not(.offline) .kv-list .trace";
        if (!rig.fixture->eval(std::string("const rows = ") + kv::shell::Json(kRows).dump() +
                               ";"
                               "window.__kvRowsAt = null;"
                               "const seen = new MutationObserver(() => {"
                               "  if (document.querySelector(rows) === null) return;"
                               "  window.__kvRowsAt = performance.timeOrigin + performance.now();"
                               "  seen.disconnect();"
                               "});"
                               "seen.observe(document.body, {childList: true, subtree: true, "
                               "attributes: true});"
                               "return true;"))
            return std::nullopt;
        const double start = std::chrono::duration<double, std::milli>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        go.set_value();
        if (!rig.page_until("return window.__kvRowsAt !== null;", limit)) return std::nullopt;
        const auto at = rig.fixture->eval("return window.__kvRowsAt;");
        if (!at || !at->is_number()) return std::nullopt;
        return (at->get<double>() - start) / 1000.0;
    }
    void report_memory(benchmark::State& bench) const {
        const auto [own, web] = resident_mib();
        bench.counters["window_rss_mib"] = own;
        bench.counters["web_rss_mib"] = web;
        bench.counters["state_mib"] = static_cast<double>(engine.line_size()) / (1024.0 * 1024.0);
    }

    ServingEngine engine;
    std::promise<void> go;
    FlowsWindowRig rig;
};

void BM_OpenProject(benchmark::State& bench) {
    const auto traces = static_cast<std::size_t>(bench.range(0));
    double applied = 0.0;
    for (auto _ : bench) {
        bench.PauseTiming();
        LargeWindow w(traces);
        if (auto problem = w.set_up(); !problem.empty()) {
            bench.SkipWithError(problem.c_str());
            return;
        }
        bench.ResumeTiming();
        const auto seconds = w.open(600s);
        bench.PauseTiming();
        if (!seconds) {
            bench.SkipWithError("the project's rows never showed");
            return;
        }
        applied = *seconds;
        settle_quiet(w.rig, 120s);
        w.report_memory(bench);
        bench.ResumeTiming();
    }
    bench.counters["applied_s"] = applied;
    bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(traces));
}
BENCHMARK(BM_OpenProject)
    ->Arg(20)
    ->Arg(1000)
    ->Arg(16000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[(v.size() - 1) / 2];
}

void BM_KeyInLargeProject(benchmark::State& bench) {
    const auto traces = static_cast<std::size_t>(bench.range(0));
    for (auto _ : bench) {
        LargeWindow w(traces);
        auto fail = [&](const char* why) { bench.SkipWithError(why); };
        if (auto problem = w.set_up(); !problem.empty()) return fail(problem.c_str());
        if (!w.open(600s)) return fail("the project's rows never showed");
        FlowsWindowRig& rig = w.rig;
        if (!rig.click(".kv-status")) return fail("no click into the page");
        if (!rig.xdotool({"windowfocus", "--sync", "%1"})) return fail("no focus");
        settle_quiet(rig, 120s);
        w.report_memory(bench);
        // Each key's stamp as the document gets it, and each change's as it lands.
        if (!rig.fixture->eval(
                "const k = window.__kvLarge = {keys: [], theme: [], rows: []};"
                "document.addEventListener('keydown', () => k.keys.push(performance.now()), true);"
                "new MutationObserver(() => k.theme.push(performance.now()))"
                "  .observe(document.body, {attributes: true, attributeFilter: ['class']});"
                "new MutationObserver(() => k.rows.push(performance.now()))"
                "  .observe(document.querySelector('[data-pane=left]'),"
                "           {attributes: true, attributeFilter: ['class'], subtree: true});"
                "return true;"))
            return fail("the page's stamps could not be installed");
        struct Kind {
            const char* key;
            const char* changes;  // the stamp list of what it changes
            std::vector<double> ms;
            int lost = 0;
        };
        Kind kinds[] = {{"ctrl+v", "theme", {}, 0}, {"Down", "rows", {}, 0}};
        for (int round = 0; round < 8; ++round) {
            for (Kind& kind : kinds) {
                const std::string list = std::string("window.__kvLarge.") + kind.changes;
                auto count = rig.fixture->eval("return " + list + ".length;");
                if (!count) return fail("the page does not answer");
                const int before = count->get<int>();
                if (!rig.run({"xdotool", "key", "--delay", "0", kind.key}))
                    return fail("xdotool failed");
                // Both stamps of this press: the key's and the first change after it.
                if (!rig.page_until("return " + list + ".length > " + std::to_string(before) + ";",
                                    30s)) {
                    ++kind.lost;
                    continue;
                }
                auto ms = rig.fixture->eval(
                    "const k = window.__kvLarge; const key = k.keys[k.keys.length - 1];"
                    "return " +
                    list + "[" + std::to_string(before) + "] - key;");
                if (ms && ms->is_number()) kind.ms.push_back(ms->get<double>());
                // The page's own work for this press ends before the next one.
                rig.settle(100ms);
            }
        }
        std::vector<double> all;
        for (const Kind& kind : kinds) {
            all.insert(all.end(), kind.ms.begin(), kind.ms.end());
            bench.counters[std::string(kind.changes) + "_ms"] = median(kind.ms);
            bench.counters[std::string(kind.changes) + "_lost"] = kind.lost;
        }
        bench.counters["key_ms"] = median(all);
        bench.counters["key_max_ms"] =
            all.empty() ? 0.0 : *std::max_element(all.begin(), all.end());
    }
    bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_KeyInLargeProject)
    ->Arg(20)
    ->Arg(1000)
    ->Arg(16000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
