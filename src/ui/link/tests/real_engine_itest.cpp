// The link against the program's own engine, run as `--engine --supervise` in a scratch home on
// the fake audio world. Each case runs in a network namespace of its own (the engine's port is
// fixed). The link task's back-offs run on the virtual clock, kept at the pace of real time;
// probes, the supervisor and the engine are real.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "supervisor/stop.hpp"
#include "supervisor/testing/process_fixtures.hpp"
#include "ui/link/commands.hpp"
#include "ui/link/tests/link_harness.hpp"

namespace kv::ui::link {
namespace {

using namespace std::chrono_literals;

bool alive(pid_t pid) {
    return pid > 0 && ::kill(pid, 0) == 0;
}

class RealEngine : public test::LinkHarness {
  protected:
    RealEngine() {
        // The first render waits for the started engine in real time.
        setup.config.first_render_clock = nullptr;
        setup.config.first_render_sleep = nullptr;
        setup.config.run_probe = nullptr;
        // The engine is the program's build, not this test's.
        struct stat program {};
        if (::stat(KV_KARVELT, &program) == 0) {
            setup.config.probe.own_stamp = static_cast<std::uint64_t>(program.st_mtime);
        }
        setup.config.spawn_supervisor = [this] {
            ++spawns;
            supervisor::spawn_engine_supervisor(KV_KARVELT);
        };
    }
    ~RealEngine() override {
        // On failure the link's lines and the processes' logs say what happened.
        if (HasFailure()) {
            for (const auto& t : log.texts())
                std::fprintf(stderr, "link: %s\n", t.c_str());
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(
                     home_.path() / ".config/velmora/karvelt/config/logs", ec)) {
                std::ifstream in(e.path());
                std::fprintf(stderr, "%s:\n%s\n", e.path().filename().c_str(),
                             std::string(std::istreambuf_iterator<char>(in), {}).c_str());
            }
        }
        // Whatever still runs ends with the case: the engine by its port, its supervisor by the
        // pid it was logged with.
        supervisor::stop_engine(3s);
        for (pid_t pid : supervisor_pids()) {
            if (alive(pid)) ::kill(pid, SIGKILL);
        }
    }

    std::vector<pid_t> supervisor_pids() const {
        std::vector<pid_t> out;
        static const std::regex started(R"(info started engine supervisor, pid (\d+))");
        for (const auto& t : log.texts()) {
            std::smatch m;
            if (std::regex_match(t, m, started)) out.push_back(std::stoi(m[1]));
        }
        return out;
    }

    // Runs the interface thread until `done` holds, with the virtual clock kept at the pace of
    // real time (so the 15 s rule means what it says against a real supervisor); false after
    // `limit`.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        auto last = std::chrono::steady_clock::now();
        // `done` is asked once per look: it may take what it looks at.
        for (;;) {
            if (pump_until(done, 20ms)) return true;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            app->advance(now - last);
            last = now;
        }
    }

    std::uint32_t engine_pid() const {
        const auto* c = std::get_if<status::Connected>(&link().status.peek());
        return c ? c->pid : 0;
    }

    kv::test::ScratchDir home_;
    kv::test::ScopedEnv home_env_{"HOME", home_.path().string()};
    kv::test::ScopedEnv config_{"XDG_CONFIG_HOME", std::nullopt};
    kv::test::ScopedEnv data_{"XDG_DATA_HOME", std::nullopt};
    kv::test::ScopedEnv audio_{"KARVELT_AUDIO", "fake"};
    kv::test::ScopedEnv display_{"DISPLAY", std::nullopt};
    kv::test::ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
};

TEST_F(RealEngine, TheLinkStartsTheEngineFollowsItAndStopsIt) {
    start(kEnginePort);
    ASSERT_EQ(spawns, 1) << "nothing listened, so the first render started the supervisor";
    ASSERT_TRUE(run_until([&] { return link_connected.load(); }));
    EXPECT_FALSE(std::get<status::Connected>(link().status.peek()).another_build)
        << "the engine is the program's build";
    ASSERT_NE(link().state.peek(), nullptr);

    // The engine dies: the window says so, and its supervisor's next engine is taken up.
    const std::uint32_t first = engine_pid();
    ASSERT_NE(first, 0u);
    ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
    ASSERT_TRUE(run_until([&] { return run_text() == "Engine lost: reconnecting\u2026"; }));
    EXPECT_FALSE(link_connected.load());
    ASSERT_TRUE(run_until([&] { return link_connected.load(); }, 30s));
    EXPECT_NE(engine_pid(), first);
    EXPECT_EQ(spawns, 1) << "the supervisor restarted it; the window started nothing";

    // Stopped from here: the engine closes its connection and its supervisor ends.
    const std::uint32_t second = engine_pid();
    auto [reply, answer] = dravik::oneshot<bool>();
    queue_command(request::StopEngine{std::move(reply)});
    std::optional<std::optional<bool>> answered;
    ASSERT_TRUE(run_until([&] { return (answered = answer.try_recv()).has_value(); }));
    EXPECT_EQ(*answered, std::optional<bool>(true)) << "the engine closed the connection";
    EXPECT_TRUE(has_status(status::Stopped{}));
    EXPECT_EQ(run_text(), "Engine stopped");
    EXPECT_TRUE(supervisor::test::eventually([&] { return !alive(static_cast<pid_t>(second)); }));
    const auto sups = supervisor_pids();
    ASSERT_EQ(sups.size(), 1u);
    EXPECT_TRUE(supervisor::test::eventually([&] { return !alive(sups[0]); }))
        << "a stopped engine's supervisor ends";
    EXPECT_FALSE(supervisor::test::listening(kEnginePort));
    EXPECT_FALSE(run_until([&] { return spawns > 1; }, 3s))
        << "an engine stopped from here is not started again";
}

// A drag of the temperature: each step is sent while the engine's echoes of the earlier ones are
// still coming back. What the window shows only ever moves forward, and the engine ends on the
// last step.
TEST_F(RealEngine, ASettingsDragRoundTripsWithoutFlicker) {
    std::vector<float> shown;
    setup.after_hook = [&] {
        const SettingsStore store = test::g_root->link->settings;
        dravik::use_effect([store, &shown] {
            shown.push_back(store.read(&settings::EngineSettings::temperature_c));
        });
    };
    start(kEnginePort);
    ASSERT_TRUE(run_until([&] { return link_connected.load(); }));
    ASSERT_TRUE(run_until([&] { return !shown.empty(); }));
    ASSERT_EQ(shown.front(), 20.0f) << "the engine's default";

    // Two steps at a time, then a few milliseconds, as a drag goes: the echo of the first of
    // each pair comes back after the second was shown.
    for (int i = 1; i <= 12; ++i) {
        on_ui([&] { set_temperature(link().settings, 20.0 + 0.5 * i); });
        if (i % 2 == 0) pump_until([] { return false; }, 5ms);
    }
    // The engine's own state (not the window's copy) reaches the last step through its echo.
    ASSERT_TRUE(run_until([&] { return link().state.peek()->settings.temperature_c == 26.0f; }));
    pump_until([] { return false; }, 300ms);

    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), 26.0f);
    std::string seen;
    for (float t : shown)
        seen += fmt::format("{} ", t);
    for (std::size_t i = 1; i < shown.size(); ++i)
        EXPECT_GE(shown[i], shown[i - 1]) << "step " << i << " went back: " << seen;
    EXPECT_EQ(link().settings.peek().temperature_c, 26.0f);
}

}  // namespace
}  // namespace kv::ui::link
