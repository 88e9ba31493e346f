// The live window under a real measurement: the engine on the private PulseAudio daemon measuring
// its pink noise through a null sink, the window's root in this process's shell, 20 s of a live
// run. Measured: the CPU of this process (the window, without the threads that feed or read the
// engine's frames for the benchmark) and of its web content process, each as a share of one core
// (from /proc), and the share of the frames with a new curve whose batch reached the page within
// 50 ms. The engine sends a frame every 33 ms, but its transfer curve changes only when its
// longest layer has a new hop (about three times a second with pink noise at 48 kHz); the frames
// between repeat it and give the page nothing to draw. A second client on the engine's port
// stamps each frame whose curve differs from the one before as it arrives; the page stamps each
// change of the main magnitude path's value; both on the system clock. Before that, from Space,
// the seconds until the page first draws the live curve and the main one.
//
// The EveryFrame runs put a scripted engine on the engine's port in place of the real one: it
// sends a frame every 33 ms, each with new live and accumulated curves, as a run with averaging
// on does once every layer is busy. The Hog runs keep as many busy-looping processes as the
// machine has cores beside the window, at its priority. Each run reports the machine's load, and
// how often a draw of the view covered all of it: a live frame changes the plot and the status
// line, so such a draw is repaint work that no change on the page asked for.
//
// Run it with the daemon and on a private display in a network namespace of its own:
//   tools/pulse-harness start DIR; KARVELT_PULSE_DIR=DIR tools/in-netns.sh tools/with-display.sh
//   build/desktop-shell/bench_live_window; tools/pulse-harness stop DIR
// Targets: window + web process together at most 35 % of one core (15 % with every frame new on
// an idle machine); at least 95 % of the frames with a new curve within 50 ms, p95 at most 50 ms.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop-shell/testing/hog.hpp"
#include "desktop-shell/testing/live_window.hpp"
#include "desktop-shell/testing/web_view.hpp"
#include "proto/to_ui.hpp"
#include "settings/engine.hpp"
#include "tf/grid.hpp"
#include "tf/ir.hpp"
#include "ui/link/testing/fake_engine.hpp"
#include "util/process.hpp"

namespace {

using namespace std::chrono_literals;
using kv::shell::test::Hog;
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

// Frame `k` of a run with averaging on in which every frame brings new curves: the live and the
// accumulated responses move a little each frame, as a measurement's do.
kv::project::Snapshot moving_frame(std::uint64_t k) {
    using kv::tf::Point;
    kv::project::Snapshot s;
    const auto& grid = kv::tf::log_grid();
    const float t = static_cast<float>(k);
    for (std::size_t i = 0; i < grid.size(); ++i) {
        const float f = grid[i];
        const float x = std::log(f);
        const float wobble = 0.4f * std::sin(13.0f * static_cast<float>(i) + 0.7f * t);
        const float phase = std::remainder(-0.36f * f + 40.0f * std::sin(x + 0.05f * t), 360.0f);
        s.points.push_back(Point{f, -6.0f + 3.0f * std::sin(2.0f * x) + wobble, phase,
                                 0.85f + 0.1f * std::sin(x + 0.3f * t)});
        s.accumulated.push_back(Point{f, -6.0f + 3.0f * std::sin(2.0f * x) + 0.1f * wobble, phase,
                                      std::min(1.0f, 0.5f + 0.002f * t)});
        s.spectrum.push_back(Point{f, -40.0f - 3.0f * x + wobble, 0.0f, 1.0f});
    }
    s.accumulating = true;
    for (std::size_t b = 0; b < s.fill.size(); ++b)
        s.fill[b] = std::min(1.0f, 0.5f + 0.002f * t + 0.01f * static_cast<float>(b));
    for (std::size_t c = 0; c < kv::tf::kIrColumns; ++c)
        s.ir.push_back(
            std::max(-60.0f, -60.0f + 60.0f * std::exp(-std::fabs(static_cast<float>(c) - 90.0f) /
                                                       (20.0f + 0.1f * (k % 7)))));
    s.ir_ms = 40.0f;
    s.arrivals = {{3.2f, 0.0f}, {8.1f, -12.0f}};
    s.frame = 32768;
    s.sample_rate = 48000;
    s.delay_samples = 480;
    s.frames = 100 + k;
    s.mic_db = -20.0f;
    s.ref_db = -12.0f;
    const std::uint64_t secs = 5 + k / 30;
    s.status = "Accumulating 0:" + std::string(secs % 60 < 10 ? "0" : "") +
               std::to_string(secs % 60) + ", conf 0.90, drift +0.00 ms";
    s.subject = "Main";
    s.running = true;
    return s;
}

// A scripted engine on the engine's port: greets the window with a running measurement, then
// sends one frame with new curves every 33 ms, each stamped as it goes.
class FrameFeed {
  public:
    FrameFeed() : engine_(27430), thread_([this] { run(); }) {
        while (tid_ == 0)
            std::this_thread::yield();
    }
    ~FrameFeed() {
        stop_ = true;
        thread_.join();
    }
    std::vector<double> sent() {
        std::lock_guard lock(mu_);
        return times_;
    }
    double cpu_seconds() const { return thread_cpu_seconds(tid_); }

  private:
    void run() {
        tid_ = static_cast<pid_t>(::gettid());
        auto client = engine_.next(std::chrono::seconds(30));
        if (!client) return;
        kv::proto::State state;
        state.settings = kv::settings::EngineSettings::defaults();
        state.run.running = true;
        state.run.status = "Measuring";
        state.project.sources = {"Main"};
        state.project.design.sources = {kv::project::Source::named("Main")};
        state.project.position = "FOH";
        state.file = {"Venue", false};
        state.projects = {"Venue"};
        if (!client->send(kv::ui::link::test::hello_line(kv::build_stamp()) +
                          kv::ui::link::test::line_of(state)))
            return;
        auto next = std::chrono::steady_clock::now();
        for (std::uint64_t k = 0; !stop_; ++k) {
            next += std::chrono::microseconds(33333);
            std::this_thread::sleep_until(next);
            const std::string line =
                kv::ui::link::test::line_of(kv::proto::Frames{moving_frame(k), std::nullopt});
            const double t = now_ms();
            if (!client->send(line)) return;
            std::lock_guard lock(mu_);
            times_.push_back(t);
        }
    }

    kv::ui::link::test::FakeEngine engine_;
    std::atomic<bool> stop_{false};
    std::atomic<pid_t> tid_{0};
    std::mutex mu_;
    std::vector<double> times_;
    std::thread thread_;
};

// The window's repaints of its web view: GTK hands each draw a clip of the area invalidated, which
// is the area the web process painted anew and the window blends again. With KV_REPAINT_LOG set
// to a file, each draw's rectangles go there ("ms x y width height" a line) to see what repaints.
class RepaintMeter {
  public:
    explicit RepaintMeter(GtkWidget* view) : view_(view) {
        if (const char* file = std::getenv("KV_REPAINT_LOG"); file && *file) log_.open(file);
        handler_ = g_signal_connect(view_, "draw", G_CALLBACK(on_draw), this);
    }
    ~RepaintMeter() { g_signal_handler_disconnect(view_, handler_); }
    RepaintMeter(const RepaintMeter&) = delete;
    RepaintMeter& operator=(const RepaintMeter&) = delete;

    long draws() const { return draws_; }
    // Draws that covered (nearly) the whole view: nothing a live frame changes is that big.
    long whole_view_draws() const { return whole_draws_; }
    // The mean share of the view each draw covered, in per cent.
    double mean_area_pct() const {
        const double whole = static_cast<double>(gtk_widget_get_allocated_width(view_)) *
                             gtk_widget_get_allocated_height(view_);
        return draws_ && whole > 0 ? 100.0 * area_ / (static_cast<double>(draws_) * whole) : 0.0;
    }

  private:
    static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
        auto* self = static_cast<RepaintMeter*>(data);
        double area = 0.0;
        cairo_rectangle_list_t* rects = cairo_copy_clip_rectangle_list(cr);
        if (rects->status == CAIRO_STATUS_SUCCESS) {
            for (int i = 0; i < rects->num_rectangles; ++i) {
                const cairo_rectangle_t& r = rects->rectangles[i];
                area += r.width * r.height;
                if (self->log_.is_open())
                    self->log_ << static_cast<long long>(now_ms()) << ' ' << r.x << ' ' << r.y
                               << ' ' << r.width << ' ' << r.height << '\n';
            }
        } else {
            double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
            cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
            area = (x2 - x1) * (y2 - y1);
        }
        cairo_rectangle_list_destroy(rects);
        self->area_ += area;
        const double whole = static_cast<double>(gtk_widget_get_allocated_width(self->view_)) *
                             gtk_widget_get_allocated_height(self->view_);
        if (whole > 0.0 && area >= 0.95 * whole) ++self->whole_draws_;
        ++self->draws_;
        return FALSE;
    }

    GtkWidget* view_;
    gulong handler_ = 0;
    long draws_ = 0;
    long whole_draws_ = 0;
    double area_ = 0.0;
    std::ofstream log_;
};

struct Variant {
    bool every_frame = false;
    bool hog = false;
};

void live_window(benchmark::State& state, Variant variant) {
    for (auto _ : state) {
        LiveWindowRig rig;
        auto fail = [&](const std::string& why) { state.SkipWithError(why.c_str()); };
        std::optional<FrameFeed> feed;
        if (variant.every_frame) {
            if (auto problem = rig.set_up_window(); !problem.empty()) return fail(problem);
            feed.emplace();
        } else {
            // The averaging a user has, which sets how long the main curve takes to show.
            const float average_secs = kv::settings::EngineSettings::defaults().average_secs;
            if (auto problem = rig.set_up(KV_KARVELT, average_secs); !problem.empty())
                return fail(problem);
            if (auto problem = rig.start_engine(); !problem.empty()) return fail(problem);
        }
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
        const Hog hog(variant.hog);
        const std::string main_drawn =
            "const d = document.getElementById('tf-mag').getAttribute('d'); "
            "return !!d && d.length > 100;";
        if (!variant.every_frame) {
            rig.xdotool("mousemove --window %1 300 790 click 1");
            rig.xdotool("windowfocus --sync %1");
            // The page stamps when the live (dim) and the main magnitude curves are first drawn.
            const auto stamping = fx.eval(
                "window.__kvFirst = {}; const o = new MutationObserver(() => { const t = "
                "performance.timeOrigin + performance.now(); for (const id of ['tf-mag-dim', "
                "'tf-mag']) { const e = document.getElementById(id); const d = e && "
                "e.getAttribute('d'); if (!window.__kvFirst[id] && d && d.length > 100) "
                "window.__kvFirst[id] = t; } if (window.__kvFirst['tf-mag']) o.disconnect(); }); "
                "o.observe(document.body, {subtree: true, attributes: true, attributeFilter: "
                "['d']}); return true;");
            if (!stamping || *stamping != true) return fail("the first curves cannot be watched");
            const double pressed = now_ms();
            if (std::system("xdotool key space") != 0) return fail("no key press");
            if (!page_true(main_drawn, 10s)) return fail("no main magnitude");
            const auto first = fx.eval("return window.__kvFirst;");
            if (!first || !first->contains("tf-mag-dim") || !first->contains("tf-mag"))
                return fail("the first curves were not stamped");
            state.counters["first_live_s"] =
                ((*first)["tf-mag-dim"].get<double>() - pressed) / 1000;
            state.counters["first_main_s"] = ((*first)["tf-mag"].get<double>() - pressed) / 1000;
        } else if (!page_true(main_drawn, 10s)) {
            return fail("no main magnitude");
        }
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
        RepaintMeter repaints(GTK_WIDGET(kv::shell::test::webkit_view(*rig.window)));
        if (const char* file = std::getenv("KV_REPAINT_LOG"); file && *file) {
            const auto boxes = fx.eval(
                "return [...document.querySelectorAll('.tf-panel, .kv-status')].map((e) => { "
                "const b = e.getBoundingClientRect(); return [e.className, b.x, b.y, b.width, "
                "b.height]; });");
            std::ofstream(std::string(file) + ".layout") << (boxes ? boxes->dump() : "") << '\n';
            (void)fx.eval(
                "window.__kvMut = []; const plot = document.getElementById('tf-plot'); new "
                "MutationObserver((list) => { const t = Math.round(performance.timeOrigin + "
                "performance.now()); for (const m of list) { let e = m.target.nodeType === 1 ? "
                "m.target : m.target.parentElement; if (!e || plot.contains(e)) continue; "
                "window.__kvMut.push([t, m.type, m.attributeName || '', e.tagName + '.' + "
                "e.className + '#' + e.id + ' < ' + (e.parentElement ? "
                "e.parentElement.className : '')]); } }).observe(document.body, {subtree: true, "
                "attributes: true, characterData: true, childList: true}); return true;");
        }
        std::optional<FrameStamps> frames;
        if (!feed) frames.emplace();
        // The threads that feed or read frames for the benchmark are not the window's.
        auto helper_cpu = [&] { return feed ? feed->cpu_seconds() : frames->cpu_seconds(); };
        const double start = now_ms();
        const double cpu_window0 = cpu_seconds(::getpid()) - helper_cpu();
        const double cpu_web0 = cpu_seconds(web);
        fx.wait([] { return false; }, 20s);
        const double wall = (now_ms() - start) / 1000.0;
        const double cpu_window = (cpu_seconds(::getpid()) - helper_cpu() - cpu_window0) / wall;
        const double cpu_web = (cpu_seconds(web) - cpu_web0) / wall;
        std::vector<double> all_frames;
        std::vector<double> arrived;
        if (feed) {
            for (double t : feed->sent())
                if (t >= start) all_frames.push_back(t);
            arrived = all_frames;
        } else {
            all_frames = frames->all();
            arrived = frames->new_curves();
        }
        if (const char* file = std::getenv("KV_REPAINT_LOG"); file && *file) {
            const auto mutations = fx.eval("return window.__kvMut || [];");
            std::ofstream out(std::string(file) + ".mutations");
            if (mutations)
                for (const auto& m : *mutations)
                    out << m.dump() << '\n';
        }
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
        double load[3] = {0.0, 0.0, 0.0};
        ::getloadavg(load, 3);
        state.counters["load_1min"] = load[0];
        state.counters["cores"] = static_cast<double>(::sysconf(_SC_NPROCESSORS_ONLN));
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
        state.counters["repaints_per_s"] = static_cast<double>(repaints.draws()) / wall;
        state.counters["repaint_area_pct"] = repaints.mean_area_pct();
        state.counters["whole_view_repaints_per_s"] =
            static_cast<double>(repaints.whole_view_draws()) / wall;
        state.SetLabel("load average " + std::to_string(load[0]).substr(0, 5) + " on " +
                       std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " cores");
        state.SetItemsProcessed(static_cast<std::int64_t>(counted));
    }
}

void BM_LiveWindow20s(benchmark::State& state) {
    live_window(state, {});
}
void BM_LiveWindowEveryFrame20s(benchmark::State& state) {
    live_window(state, {.every_frame = true});
}
void BM_LiveWindowHog20s(benchmark::State& state) {
    live_window(state, {.hog = true});
}
void BM_LiveWindowEveryFrameHog20s(benchmark::State& state) {
    live_window(state, {.every_frame = true, .hog = true});
}
BENCHMARK(BM_LiveWindow20s)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LiveWindowEveryFrame20s)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LiveWindowHog20s)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LiveWindowEveryFrameHog20s)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
