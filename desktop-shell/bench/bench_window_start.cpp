// From `karvelt` started to the first paint of its styled page with the engine's state on it,
// with an engine already serving: the median of five cold starts, each a new process with fresh
// web data and cache folders. The window logs when its page painted the engine's state first
// (the page stamps that paint) counted from its process's start, with the moments it passed on
// the way (gtk ready, web view made, index asked, page styled, ...); this reads that line and
// prints each start's moments, so that a slow phase shows.
//
// Beside the logged time, each start is watched from outside: the screen is read a few times a
// second, and `seen_s` is when the window first showed what it shows once settled (after the
// logged paint and more). A logged time far before the seen one is a stamp that lies.
//
// BM_WindowStart keeps one settings folder over its starts (the first of the five is a first
// start, the others find what it kept); BM_WindowFirstStart gives every start a fresh home
// folder, as a new user's first start has.
//
// Run it on a private display in a network namespace of its own (the engine's fixed port):
//   tools/in-netns.sh tools/with-display.sh build/desktop-shell/bench_window_start
// Target: at most 1.5 s on an idle machine, the first start as fast as the others.
#include <benchmark/benchmark.h>
#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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

// What the screen shows, in blocks of 16 × 16 pixels averaged: enough to tell an empty or
// unstyled page from the interface, cheap enough to take several times a second.
using Picture = std::vector<std::uint8_t>;

Picture screen_picture() {
    GdkWindow* root = gdk_get_default_root_window();
    const int width = gdk_window_get_width(root);
    const int height = gdk_window_get_height(root);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
    Picture out;
    if (!shot) return out;
    constexpr int kBlock = 16;
    const int channels = gdk_pixbuf_get_n_channels(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* pixels = gdk_pixbuf_read_pixels(shot);
    for (int by = 0; by + kBlock <= height; by += kBlock) {
        for (int bx = 0; bx + kBlock <= width; bx += kBlock) {
            unsigned sum[3] = {0, 0, 0};
            for (int y = by; y < by + kBlock; ++y)
                for (int x = bx; x < bx + kBlock; ++x)
                    for (int c = 0; c < 3; ++c)
                        sum[c] += pixels[y * stride + x * channels + c];
            for (int c = 0; c < 3; ++c)
                out.push_back(static_cast<std::uint8_t>(sum[c] / (kBlock * kBlock)));
        }
    }
    g_object_unref(shot);
    return out;
}

// Whether two pictures show the same: at most 3 % of the blocks differ by more than a small step
// of colour (a status line's changing figures or a caret change a few).
bool same_picture(const Picture& a, const Picture& b) {
    if (a.size() != b.size() || a.empty()) return false;
    const std::size_t blocks = a.size() / 3;
    std::size_t differ = 0;
    for (std::size_t i = 0; i < a.size(); i += 3)
        for (std::size_t c = 0; c < 3; ++c)
            if (std::abs(int(a[i + c]) - int(b[i + c])) > 24) {
                ++differ;
                break;
            }
    return differ * 100 <= blocks * 3;
}

struct StartFigures {
    double logged_s = 0;  // the window's own line
    double seen_s = 0;    // the screen's
    std::string marks;
};

// One start of the window, with its settings in `config`, `start` being how many the log there
// will then have told of. Empty with the reason when it failed.
std::optional<StartFigures> one_start(const fs::path& config, int start, std::string& why) {
    struct Look {
        double s;
        Picture picture;
    };
    std::vector<Look> looks;
    const auto spawned = std::chrono::steady_clock::now();
    auto since = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - spawned).count();
    };
    const pid_t window = start_window(KV_KARVELT);
    if (window == 0) {
        why = "the window did not start";
        return std::nullopt;
    }
    std::optional<Painted> logged;
    std::optional<double> logged_at;
    const auto limit = std::chrono::steady_clock::now() + 90s;
    // Looks go on for 3 s past the line (the settled picture) and at least 2 s past the logged
    // paint.
    while (std::chrono::steady_clock::now() < limit && ::waitpid(window, nullptr, WNOHANG) == 0) {
        looks.push_back({since(), screen_picture()});
        if (!logged) {
            logged = painted(window_log(config), start);
            if (logged) logged_at = since();
        }
        if (logged && since() > std::max(*logged_at + 3.0, logged->ms / 1000.0 + 2.0)) break;
        std::this_thread::sleep_for(100ms);
    }
    kv::shell::test::end_engine(window);
    if (!logged) {
        why = "the window never said it painted the state";
        return std::nullopt;
    }
    // The first look from which on the screen showed what it settled to.
    const Picture& settled = looks.back().picture;
    double seen = looks.back().s;
    for (auto it = looks.rbegin(); it != looks.rend() && same_picture(it->picture, settled); ++it)
        seen = it->s;
    return StartFigures{logged->ms / 1000.0, seen, logged->marks};
}

void set_home(const fs::path& home) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
}

// Five starts; `fresh_home`: each in a home folder of its own, as a first start.
void window_starts(benchmark::State& state, bool fresh_home) {
    constexpr int kStarts = 5;
    if (!gtk_init_check(nullptr, nullptr))
        return state.SkipWithError("no display: run through tools/with-display.sh");
    kv::test::ScratchDir engine_home;
    ::setenv("NO_AT_BRIDGE", "1", 1);
    set_home(engine_home.path());
    kv::shell::test::EngineProcess engine(KV_KARVELT);
    if (engine.pid() == 0) return state.SkipWithError("the engine did not start");
    if (!kv::shell::test::engine_state(30s)) return state.SkipWithError("the engine never served");

    kv::test::ScratchDir kept_home;
    std::vector<double> logged;
    std::vector<double> seen;
    for (auto _ : state) {
        for (int start = 1; start <= kStarts; ++start) {
            kv::test::ScratchDir fresh;
            const fs::path home = fresh_home ? fresh.path() : kept_home.path();
            set_home(home);
            // Cold: no web data or cache from an earlier start.
            if (!fresh_home) {
                ::setenv("XDG_DATA_HOME", (home / ("data" + std::to_string(start))).c_str(), 1);
                ::setenv("XDG_CACHE_HOME", (home / ("cache" + std::to_string(start))).c_str(), 1);
            }
            const fs::path config = home / "velmora" / "karvelt" / "config";
            std::string why;
            const auto figures = one_start(config, fresh_home ? 1 : start, why);
            if (!figures) return state.SkipWithError(why.c_str());
            logged.push_back(figures->logged_s);
            seen.push_back(figures->seen_s);
            std::fprintf(stderr, "start %d: logged %.0f ms, seen %.0f ms; %s\n", start,
                         figures->logged_s * 1000.0, figures->seen_s * 1000.0,
                         figures->marks.c_str());
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    double load[3] = {0.0, 0.0, 0.0};
    ::getloadavg(load, 3);
    state.counters["first_paint_s"] = median(logged);
    state.counters["slowest_s"] = *std::max_element(logged.begin(), logged.end());
    state.counters["fastest_s"] = *std::min_element(logged.begin(), logged.end());
    state.counters["seen_s"] = median(seen);
    state.counters["load_1min"] = load[0];
    state.SetLabel("load average " + std::to_string(load[0]).substr(0, 5) + " on " +
                   std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " cores");
}

void BM_WindowStart(benchmark::State& state) {
    window_starts(state, false);
}
BENCHMARK(BM_WindowStart)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_WindowFirstStart(benchmark::State& state) {
    window_starts(state, true);
}
BENCHMARK(BM_WindowFirstStart)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
