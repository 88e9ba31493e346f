// Commands that move whole projects, beside the work they are made of: an Open beside the load
// and take-over in process, a SaveAs beside encoding and writing, a re-windowing beside the
// serial recompute, and a capture filed as a trace. The first three also report the longest
// pause between a second client's frames (level view) while they ran.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "engine/testing/engine_harness.hpp"
#include "engine/testing/fake_audio.hpp"
#include "engine/testing/traces.hpp"
#include "project/file.hpp"
#include "proto/to_ui.hpp"
#include "settings/engine.hpp"
#include "strip/design.hpp"
#include "util/files.hpp"
#include "util/testing/scratch.hpp"

namespace {

using namespace kv;
using namespace kv::engine;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Built on the first call and shared by the benchmarks afterwards; const, so whoever needs to
// consume a session has to copy it.
const project::Session& hundred() {
    static const project::Session session = engine::test::many_traces(100);
    return session;
}

// The encoded form of the same session. It is the file content that gets loaded, and its size is
// the byte count behind the throughput figures.
const std::string& hundred_bytes() {
    static const std::string bytes = project::encode_session(hundred()).value();
    return bytes;
}

// Reads a client's lines on a thread of its own and keeps the longest pause between frames.
class FrameWatch {
  public:
    // The greeting is done before the thread starts; from then on only that thread reads the
    // client.
    explicit FrameWatch(std::uint16_t port) : client_(port) {
        client_.greet();
        thread_ = std::thread([this] {
            auto last = std::chrono::steady_clock::now();
            while (!stop_.load()) {
                // The time limit lets the loop look at `stop_` again even when no line comes, so
                // the destructor's join does not hang on a quiet connection.
                auto line = client_.read_line(200ms);
                const auto now = std::chrono::steady_clock::now();
                // Timeouts and lines that are not frames leave `last` alone, so a pause is
                // measured across them. With frames at 0, 33 and 95 ms the gaps are 33 and 62, and
                // 62 is kept.
                if (!line || line->rfind(proto::kFramesLinePrefix, 0) != 0) continue;
                if (armed_.load()) {
                    const double gap =
                        std::chrono::duration<double, std::milli>(now - last).count();
                    double seen = max_gap_.load();
                    // Raises the maximum only. A failed exchange reloads `seen`, and the
                    // comparison is then made again.
                    while (gap > seen && !max_gap_.compare_exchange_weak(seen, gap)) {
                    }
                }
                // Moved on before arming too, so the first counted gap starts at the latest frame
                // and not at the connection's beginning.
                last = now;
            }
        });
    }
    ~FrameWatch() {
        stop_ = true;
        thread_.join();
    }
    void arm() { armed_ = true; }
    // A pause is entered only when the frame that ends it arrives; one still open at this call is
    // not included.
    double max_gap_ms() const { return max_gap_.load(); }

  private:
    engine::test::TestClient client_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> armed_{false};
    std::atomic<double> max_gap_{0.0};
    std::thread thread_;
};

// The engine in process in the level view with a meter running, the 100-trace project stored
// as "P" and open under the name "Venue".
class Bench {
  public:
    explicit Bench(settings::View view = settings::View::Spl) {
        auto s = settings::EngineSettings::defaults();
        s.host = "PulseAudio";
        s.device = "pulse:mic";
        s.device_name = "Mic";
        s.view = view;
        // The window starts at 8 cycles, so the first change to 4 in the re-windowing benchmark is
        // a real one.
        s.cycles = 8.0f;
        const fs::path config = dir_.path() / "velmora" / "karvelt" / "config";
        fs::create_directories(config / "projects");
        // Settings and project must be on disk before the harness is made, since the engine starts
        // from this folder.
        settings::EngineSettings::save(config / "engine.ron", s);
        kv::test::put(config / "projects" / "P.kvproject", hundred_bytes());
        audio.set_devices(engine::test::devices_of("PulseAudio", {"pulse:mic"}), {});
        EngineOptions options;
        options.audio = &audio;
        options.run_line_fd = -1;
        engine_ = std::make_unique<engine::test::EngineHarness>(options);
        client = std::make_unique<engine::test::TestClient>(engine_->port());
        client->greet();
        client->send("Open(\"P\")\n");
        wait_for<proto::delta::Loaded>();
        client->send("SaveAs(\"Venue\")\n");
        wait_for<proto::delta::File>();
    }

    // Reads the first client until the open project is saved; false when it was not.
    bool saved() {
        for (;;) {
            // The limit applies to each delta, not to the whole wait: other deltas start the 30
            // seconds again. File deltas that still say dirty are passed over.
            auto d = client->next_delta(30s);
            if (!d) return false;
            const auto* f = std::get_if<proto::delta::File>(&d->delta);
            if (f && !f->file.dirty) return true;
        }
    }

    // Reads the first client until a delta holding a T; false when none came.
    template <class T>
    bool wait_for() {
        // Deltas of other kinds are read and thrown away, so waits must be made in the order in
        // which the engine answers.
        for (;;) {
            auto d = client->next_delta(30s);
            if (!d) return false;
            if (std::holds_alternative<T>(d->delta)) return true;
        }
    }

    std::uint16_t port() const { return engine_->port(); }

  private:
    // Member order counts here: `xdg_` takes its path from `dir_`, and both must be in place
    // before the engine exists. Destruction runs backwards, so the client goes first, then the
    // engine, and the folder last.
    kv::test::ScratchDir dir_;
    kv::test::ScopedEnv xdg_{"XDG_CONFIG_HOME", dir_.path().string()};

  public:
    // Declared before `engine_` because the engine is given a pointer to it and must be destroyed
    // first.
    engine::test::FakeAudio audio;

  private:
    std::unique_ptr<engine::test::EngineHarness> engine_;

  public:
    std::unique_ptr<engine::test::TestClient> client;
};

void BM_OpenProject100(benchmark::State& state) {
    Bench bench;
    // Declared after `bench`, so its thread is joined while the engine is still running.
    FrameWatch frames(bench.port());
    frames.arm();
    for (auto _ : state) {
        bench.client->send("Open(\"P\")\n");
        if (!bench.wait_for<proto::delta::Loaded>()) return state.SkipWithError("no Loaded");
    }
    state.counters["max_frame_gap_ms"] = frames.max_gap_ms();
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(hundred_bytes().size()));
}
// Real time is used because the work happens on the engine's threads while this one mostly waits;
// its own CPU time would say little.
BENCHMARK(BM_OpenProject100)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor for the Open benchmark: the same bytes read and taken over on this thread, without a
// connection or an engine.
void BM_LoadTakeOver100(benchmark::State& state) {
    kv::test::ScratchDir dir;
    const fs::path path = dir.path() / "P.kvproject";
    kv::test::put(path, hundred_bytes());
    for (auto _ : state) {
        auto loaded = project::Project::from_session(project::load_session_file(path).value(),
                                                     strip::sanitize);
        benchmark::DoNotOptimize(loaded);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(hundred_bytes().size()));
}
BENCHMARK(BM_LoadTakeOver100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveAs100(benchmark::State& state) {
    Bench bench;
    FrameWatch frames(bench.port());
    frames.arm();
    // The first pass adds source A and saves as VENUE, the second deletes A and saves as Venue.
    // Each edit is thus a real change, and every pair of passes leaves the project as it was.
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        // The open project's own name in another letter case: allowed, and the name changes at
        // once; an edit before it leaves the project unsaved until the write is done.
        bench.client->send(flip ? "Edit(AddSource(\"A\"))\nSaveAs(\"VENUE\")\n"
                                : "Edit(DeleteSource(\"A\"))\nSaveAs(\"Venue\")\n");
        if (!bench.saved()) return state.SkipWithError("not saved");
    }
    state.counters["max_frame_gap_ms"] = frames.max_gap_ms();
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(hundred_bytes().size()));
}
BENCHMARK(BM_SaveAs100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteSession100(benchmark::State& state) {
    kv::test::ScratchDir dir;
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        // Encoding is repeated in each pass because it is part of the measured cost, as is the
        // write. From the third pass on, the write replaces a file made earlier.
        auto bytes = project::encode_session(hundred()).value();
        if (!write_atomic(dir.path() / (flip ? "A.kvproject" : "B.kvproject"), bytes))
            return state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(hundred_bytes().size()));
}
BENCHMARK(BM_WriteSession100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Rewindow100(benchmark::State& state) {
    Bench bench;
    FrameWatch frames(bench.port());
    frames.arm();
    // The same device and view as in `Bench`, so that the window length is what changes and no
    // other setting adds work.
    auto s = settings::EngineSettings::defaults();
    s.host = "PulseAudio";
    s.device = "pulse:mic";
    s.device_name = "Mic";
    s.view = settings::View::Spl;
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        s.cycles = flip ? 4.0f : 8.0f;
        bench.client->send(proto::Command(proto::cmd::SetSettings{s}).to_line().value());
        if (!bench.wait_for<proto::delta::Traces>()) return state.SkipWithError("no Traces");
    }
    state.counters["max_frame_gap_ms"] = frames.max_gap_ms();
    // Items are traces, 100 for each pass, which makes the rate comparable with the serial
    // recompute below.
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_Rewindow100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Recompute100(benchmark::State& state) {
    // The shared session is const, so a copy is handed over to be consumed; this happens once,
    // outside the timed loop.
    auto loaded =
        project::Project::from_session(project::Session(hundred()), strip::sanitize).value();
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        // One trace after another on this thread, alternating between the same 4 and 8 cycles as
        // the re-windowing through the engine.
        for (const auto& t : loaded.project.traces)
            benchmark::DoNotOptimize(t.recompute(flip ? 4.0f : 8.0f));
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_Recompute100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SnapStore(benchmark::State& state) {
    Bench bench(settings::View::Transfer);
    bench.client->send("Edit(AddSource(\"Main\"))\nStart\n");
    // Start is handled on the engine's side, so the run appears some time after the send. Up to
    // 1000 waits of 1 ms give it about a second before the benchmark gives up.
    for (int i = 0; i < 1000 && !bench.audio.analyzer(); ++i)
        std::this_thread::sleep_for(1ms);
    if (!bench.audio.analyzer()) return state.SkipWithError("no run");
    // Set before the loop so that the fake run answers each Snap itself; no real measurement is
    // part of the time.
    bench.audio.analyzer()->answer_captures(engine::test::captured_trace(4, 32768, 3));
    for (auto _ : state) {
        // Both commands go out in one send, and the pass ends when the new trace is reported.
        // Traces are not removed again, so the project grows by one in each pass.
        bench.client->send("Snap\nStore(source:\"Main\",name:\"\")\n");
        if (!bench.wait_for<proto::delta::TraceAdded>()) return state.SkipWithError("no trace");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnapStore)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
