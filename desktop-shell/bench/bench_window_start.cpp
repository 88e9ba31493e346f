// From `karvelt` started to the first paint of its styled page with the engine's state on it,
// with an engine already serving: the median of five cold starts, each a new process with fresh
// web data and cache folders. The window logs when its page painted the engine's state first
// (the page stamps that paint) counted from its process's start, with the moments it passed on
// the way (gtk ready, web view made, index asked, page styled, ...); this reads that line and
// prints each start's moments, so that a slow phase shows.
//
// Run it on a private display in a network namespace of its own (the engine's fixed port):
//   tools/in-netns.sh tools/with-display.sh build/desktop-shell/bench_window_start
// Target: at most 1.5 s on an idle machine.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop-shell/testing/live_window.hpp"
#include "util/testing/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kPainted = "the engine's state was first painted ";

// Every window log line in the configuration folder, in one text.
std::string window_log(const fs::path& config) {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(config / "logs", ec)) {
        if (!e.path().filename().string().starts_with("karvelt-ui")) continue;
        std::ifstream in(e.path());
        std::stringstream s;
        s << in.rdbuf();
        all += s.str();
    }
    return all;
}

struct Painted {
    double ms = 0;
    std::string marks;  // the moments the window noted on its way, "gtk 120, view 141, ..."
};

// What the last start's line gives, once the log holds `starts` such lines.
std::optional<Painted> painted(const std::string& log, int starts) {
    int seen = 0;
    std::optional<Painted> last;
    for (auto at = log.find(kPainted); at != std::string::npos; at = log.find(kPainted, at + 1)) {
        ++seen;
        last = Painted{std::strtod(log.c_str() + at + kPainted.size(), nullptr), {}};
        const auto open = log.find("(on the way: ", at);
        const auto end = log.find('\n', at);
        if (open < end) {
            const auto from = open + std::string_view("(on the way: ").size();
            const auto close = log.find(')', from);
            if (close < end) last->marks = log.substr(from, close - from);
        }
    }
    if (seen < starts) return std::nullopt;
    return last;
}

pid_t start_window(const std::string& karvelt) {
    const char* argv[] = {karvelt.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (::posix_spawn(&pid, karvelt.c_str(), &actions, nullptr, const_cast<char**>(argv),
                      environ) != 0)
        pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void BM_WindowStart(benchmark::State& state) {
    constexpr int kStarts = 5;
    kv::test::ScratchDir home;
    const fs::path config = home.path() / "velmora" / "karvelt" / "config";
    fs::create_directories(config);
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    kv::shell::test::EngineProcess engine(KV_KARVELT);
    if (engine.pid() == 0) return state.SkipWithError("the engine did not start");
    if (!kv::shell::test::engine_state(30s)) return state.SkipWithError("the engine never served");

    std::vector<double> seconds;
    for (auto _ : state) {
        for (int start = 1; start <= kStarts; ++start) {
            // Cold: no web data or cache from an earlier start.
            const fs::path data = home.path() / ("data" + std::to_string(start));
            const fs::path cache = home.path() / ("cache" + std::to_string(start));
            ::setenv("XDG_DATA_HOME", data.c_str(), 1);
            ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
            const pid_t window = start_window(KV_KARVELT);
            if (window == 0) return state.SkipWithError("the window did not start");
            std::optional<Painted> ms;
            const auto limit = std::chrono::steady_clock::now() + 60s;
            while (!ms && std::chrono::steady_clock::now() < limit &&
                   ::waitpid(window, nullptr, WNOHANG) == 0) {
                std::this_thread::sleep_for(20ms);
                ms = painted(window_log(config), start);
            }
            kv::shell::test::end_engine(window);
            if (!ms) return state.SkipWithError("the window never said it painted the state");
            seconds.push_back(ms->ms / 1000.0);
            std::fprintf(stderr, "start %d: %.0f ms; %s\n", start, ms->ms, ms->marks.c_str());
        }
    }
    std::vector<double> sorted = seconds;
    std::sort(sorted.begin(), sorted.end());
    double load[3] = {0.0, 0.0, 0.0};
    ::getloadavg(load, 3);
    state.counters["first_paint_s"] = sorted[sorted.size() / 2];
    state.counters["slowest_s"] = sorted.back();
    state.counters["fastest_s"] = sorted.front();
    state.counters["load_1min"] = load[0];
    state.SetLabel("load average " + std::to_string(load[0]).substr(0, 5) + " on " +
                   std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " cores");
}
BENCHMARK(BM_WindowStart)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
