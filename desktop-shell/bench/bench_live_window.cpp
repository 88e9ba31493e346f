// The live window under a real measurement: the engine on the private PulseAudio daemon measuring
// its pink noise through a null sink, the window's root in this process's shell, 20 s of a live
// run. Measured: the CPU of this process (the window, without the thread that reads the engine's
// frames for the benchmark) and of its web content process, each as a share of one core (from
// /proc), and the share of the engine's frames with a new curve whose batch reached the page
// within 50 ms. The engine sends a frame every 33 ms, but its transfer curve changes only when
// its longest layer has a new hop (about three times a second with pink noise at 48 kHz); the
// frames between repeat it and give the page nothing to draw. A second client on the engine's
// port stamps each frame whose curve differs from the one before as it arrives; the page stamps
// each change of the live magnitude path's value; both on the system clock.
//
// Run it with the daemon and on a private display in a network namespace of its own:
//   tools/pulse-harness start DIR; KARVELT_PULSE_DIR=DIR tools/in-netns.sh tools/with-display.sh
//   build/desktop-shell/bench_live_window; tools/pulse-harness stop DIR
// Targets: window + web process together at most 35 % of one core; at least 95 % of the frames
// with a new curve within 50 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop-shell/testing/live_window.hpp"
#include "desktop-shell/testing/web_view.hpp"
#include "proto/to_ui.hpp"

namespace {

using namespace std::chrono_literals;
using kv::shell::test::LiveWindowRig;

double now_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// User and system time in seconds of a process, or of a thread of this process.
double cpu_seconds_at(const std::string& stat_path) {
    std::ifstream stat(stat_path);
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0.0;
    std::istringstream rest(line.substr(close + 2));
    std::string skip;
    for (int field = 3; field < 14; ++field)
        rest >> skip;
    unsigned long long utime = 0, stime = 0;
    rest >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}
double cpu_seconds(pid_t pid) {
    return cpu_seconds_at("/proc/" + std::to_string(pid) + "/stat");
}
double thread_cpu_seconds(pid_t tid) {
    return cpu_seconds_at("/proc/self/task/" + std::to_string(tid) + "/stat");
}

// The text of a frame line's transfer curve: its points list.
std::string_view curve_text(std::string_view line) {
    const auto transfer = line.find("transfer:Some(");
    if (transfer == std::string_view::npos) return {};
    const auto open = line.find("points:[", transfer);
    if (open == std::string_view::npos) return {};
    const auto close = line.find(']', open);
    if (close == std::string_view::npos) return {};
    return line.substr(open, close - open);
}

// A second client of the engine: the arrival times of the transfer frames, and of those whose
// curve differs from the frame before.
class FrameStamps {
  public:
    FrameStamps() : thread_([this] { run(); }) {
        while (tid_ == 0)
            std::this_thread::yield();
    }
    ~FrameStamps() {
        stop_ = true;
        thread_.join();
    }
    std::vector<double> all() {
        std::lock_guard lock(mu_);
        return times_;
    }
    std::vector<double> new_curves() {
        std::lock_guard lock(mu_);
        return new_curves_;
    }
    // This thread's CPU time so far, in seconds.
    double cpu_seconds() const { return thread_cpu_seconds(tid_); }

  private:
    void run() {
        tid_ = static_cast<pid_t>(::gettid());
        std::string last_curve;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(27430);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        timeval limit{0, 200000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string buffer;
        char chunk[65536];
        while (!stop_) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n == 0) break;
            if (n < 0) continue;
            const double t = now_ms();
            buffer.append(chunk, static_cast<std::size_t>(n));
            for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
                const std::string_view line(buffer.data(), end);
                if (line.starts_with(kv::proto::kFramesLinePrefix) &&
                    line.find("transfer:Some") != std::string_view::npos) {
                    const std::string_view curve = curve_text(line);
                    std::lock_guard lock(mu_);
                    times_.push_back(t);
                    // The first curve seen may be on the page already.
                    if (!curve.empty() && curve != last_curve) {
                        if (!last_curve.empty()) new_curves_.push_back(t);
                        last_curve = curve;
                    }
                }
                buffer.erase(0, end + 1);
            }
        }
        ::close(fd);
    }

    std::atomic<bool> stop_{false};
    std::atomic<pid_t> tid_{0};
    std::mutex mu_;
    std::vector<double> times_;
    std::vector<double> new_curves_;
    std::thread thread_;
};

void BM_LiveWindow20s(benchmark::State& state) {
    for (auto _ : state) {
        LiveWindowRig rig;
        auto fail = [&](const std::string& why) { state.SkipWithError(why.c_str()); };
        if (auto problem = rig.set_up(KV_KARVELT); !problem.empty()) return fail(problem);
        if (auto problem = rig.start_engine(); !problem.empty()) return fail(problem);
        auto& fx = *rig.fixture;
        auto page_true = [&](const std::string& body, std::chrono::milliseconds limit) {
            return fx.wait(
                [&] {
                    auto r = fx.eval(body);
                    return r && *r == true;
                },
                limit);
        };
        if (!page_true("return !document.querySelector('[data-pane=right].offline');", 30s))
            return fail("the window never connected");
        rig.xdotool("mousemove --window %1 300 790 click 1");
        rig.key("space");
        if (!page_true("const d = document.getElementById('tf-mag').getAttribute('d'); "
                       "return !!d && d.length > 100;",
                       10s))
            return fail("no live magnitude");
        fx.wait([] { return false; }, 2s);

        // Only a new value counts: the plot is re-sent unchanged now and then.
        const auto observing = fx.eval(
            "window.__kvTimes = []; new MutationObserver((list) => { const t = "
            "performance.timeOrigin + performance.now(); for (const m of list) if (m.target.id "
            "=== 'tf-mag' && m.oldValue !== m.target.getAttribute('d')) { "
            "window.__kvTimes.push(t); break; } }).observe(document.getElementById('tf-plot'), "
            "{subtree: true, attributes: true, attributeOldValue: true, attributeFilter: ['d']}); "
            "return true;");
        if (!observing || *observing != true) return fail("the page's changes cannot be watched");
        const pid_t web = kv::shell::test::web_process();
        FrameStamps frames;
        const double start = now_ms();
        const double cpu_window0 = cpu_seconds(::getpid()) - frames.cpu_seconds();
        const double cpu_web0 = cpu_seconds(web);
        fx.wait([] { return false; }, 20s);
        const double wall = (now_ms() - start) / 1000.0;
        const double cpu_window =
            (cpu_seconds(::getpid()) - frames.cpu_seconds() - cpu_window0) / wall;
        const double cpu_web = (cpu_seconds(web) - cpu_web0) / wall;
        const std::vector<double> all_frames = frames.all();
        const std::vector<double> arrived = frames.new_curves();
        auto page = fx.eval("return window.__kvTimes;");
        std::vector<double> changed;
        if (page && page->is_array())
            for (const auto& t : *page)
                changed.push_back(t.get<double>());
        std::sort(changed.begin(), changed.end());

        std::size_t counted = 0, within = 0;
        std::vector<double> delays;  // to the first change of the page after the frame
        for (double t : arrived) {
            if (t > start + wall * 1000.0 - 200.0) continue;  // its batch may still be on its way
            ++counted;
            const auto next = std::lower_bound(changed.begin(), changed.end(), t);
            if (next == changed.end()) continue;
            delays.push_back(*next - t);
            if (*next - t <= 50.0) ++within;
        }
        std::sort(delays.begin(), delays.end());
        auto at = [&](double q) {
            return delays.empty() ? 0.0 : delays[static_cast<std::size_t>(q * (delays.size() - 1))];
        };
        state.counters["delay_median_ms"] = at(0.5);
        state.counters["delay_p95_ms"] = at(0.95);
        state.counters["page_changes_per_s"] = static_cast<double>(changed.size()) / wall;
        state.counters["new_curves"] = static_cast<double>(counted);
        state.counters["new_curves_per_s"] = static_cast<double>(counted) / wall;
        state.counters["frames_per_s"] = static_cast<double>(all_frames.size()) / wall;
        state.counters["within_50ms_pct"] =
            counted ? 100.0 * static_cast<double>(within) / static_cast<double>(counted) : 0.0;
        state.counters["window_cpu_pct"] = 100.0 * cpu_window;
        state.counters["web_cpu_pct"] = 100.0 * cpu_web;
        state.counters["together_cpu_pct"] = 100.0 * (cpu_window + cpu_web);
        state.SetItemsProcessed(static_cast<std::int64_t>(counted));
    }
}
BENCHMARK(BM_LiveWindow20s)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
