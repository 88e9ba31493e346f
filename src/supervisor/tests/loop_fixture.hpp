#pragma once
// A supervisor loop running on a thread of its own, with the fake child as its program, a manual
// clock and manual pauses; the log lines of the supervisor's target are kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <string>

#include "log/testing/log_capture.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/testing/process_fixtures.hpp"

namespace kv::supervisor {

using namespace std::chrono_literals;
using test::eventually;

inline bool has_line(const kv::test::LogCapture& log, const std::string& text) {
    const auto lines = log.texts();
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

inline std::size_t count_lines(const kv::test::LogCapture& log, const std::string& prefix) {
    const auto lines = log.texts();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

class Loop : public ::testing::Test {
  protected:
    // Runs the loop on a thread of its own with the fake child as the program.
    void start(const std::string& engine_plan, const std::string& web_plan = "stdin-eof",
               std::filesystem::path exe = KV_FAKE_CHILD) {
        engine_env_.emplace("KARVELT_FAKE_ENGINE", engine_plan);
        web_env_.emplace("KARVELT_FAKE_WEB", web_plan);
        sup = std::make_shared<Supervisor>(
            SupervisorConfig{.exe = std::move(exe),
                             .clock = &clock,
                             .sleeper = &sleeper,
                             .page_sleeper = &page_sleeper,
                             .time_of_day = [](Clock::Wall) { return std::string("09:05"); }});
        result = std::async(std::launch::async, [s = sup] { return run_supervisor(s); });
    }

    // Waits for the n-th engine start (1-based) to be the running child; its process id.
    pid_t engine_running(std::size_t n) {
        pid_t pid = 0;
        const bool ok = eventually([&] {
            const auto starts = records.starts("engine");
            if (starts.size() < n) return false;
            pid = starts[n - 1];
            auto child = sup->engine_child();
            return child != nullptr && child->pid() == pid;
        });
        EXPECT_TRUE(ok) << "engine start " << n;
        return pid;
    }

    // The same, and its port accepts connections.
    pid_t engine_serving(std::size_t n) {
        const pid_t pid = engine_running(n);
        EXPECT_TRUE(eventually([] { return test::listening(kEnginePort); }));
        return pid;
    }

    // Waits for the n-th engine start to be recorded (it may have ended since).
    void engine_started(std::size_t n) {
        EXPECT_TRUE(eventually([&] { return records.starts("engine").size() >= n; }))
            << "engine start " << n;
    }

    // Expects the n-th pause of the loop to be `secs` long after `exit`, then ends it.
    void expect_pause(std::size_t n, long secs, const std::string& exit) {
        ASSERT_TRUE(sleeper.wait_for_pauses(n)) << "pause " << n;
        EXPECT_EQ(sleeper.asked()[n - 1], std::chrono::seconds(secs)) << "pause " << n;
        EXPECT_EQ(sup->supervisor_status(),
                  "Engine: stopped unexpectedly, restarting in " + std::to_string(secs) + " s");
        EXPECT_TRUE(has_line(log, "warning engine exited (" + exit + "), respawning in " +
                                      std::to_string(secs) + "s"))
            << "pause " << n;
        sleeper.finish_pause();
    }

    int finish() {
        if (result.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "the loop did not end";
            return -1;
        }
        return result.get();
    }

    void TearDown() override {
        if (HasFailure()) {
            for (const auto& l : log.texts())
                std::fprintf(stderr, "log: %s\n", l.c_str());
            for (const auto& p : sleeper.asked())
                std::fprintf(stderr, "pause: %lld\n", (long long)p.count());
            std::fprintf(stderr, "starts: %s\n", kv::test::get(records.path() / "starts").c_str());
        }
        if (result.valid()) {
            sup->quit_requested.store(true);
            if (auto e = sup->engine_child()) e->kill();
            test::ClockPump pump(clock, 1s);
            (void)finish();
        }
        if (sup) sup->stop_background();
    }

    kv::test::LogCapture log{kSupervisorLogTarget};
    test::FakeRecords records;
    ManualClock clock;
    test::ManualSleeper sleeper{clock};
    test::ManualSleeper page_sleeper{clock};
    std::optional<kv::test::ScopedEnv> engine_env_, web_env_;
    std::shared_ptr<Supervisor> sup;
    std::future<int> result;
};

}  // namespace kv::supervisor
