// The supervisor's rules as values: what an engine exit leads to, the back-offs, and the texts of
// exit statuses, durations and the time of day.
#include <gtest/gtest.h>

#include <signal.h>
#include <optional>
#include <vector>

#include "supervisor/child.hpp"
#include "supervisor/supervisor.hpp"
#include "util/testing/scratch.hpp"

namespace kv::supervisor {
namespace {

using namespace std::chrono_literals;

TEST(EngineExit, TheFirstMatchingRowDecides) {
    using O = EngineOutcome;
    struct Case {
        ExitStatus status;
        bool restart;
        bool quit;
        O outcome;
        std::string_view reason;
    };
    const auto code = ExitStatus::code;
    const auto sig = ExitStatus::signal;
    const Case cases[] = {
        {code(0), false, false, O::End, "engine stopped"},
        {code(0), false, true, O::End, "engine stopped"},
        {code(0), true, true, O::End, "engine stopped"},
        {code(0), true, false, O::RestartOnRequest, ""},
        {code(3), false, false, O::End, "another engine owns the port"},
        {code(3), true, false, O::End, "another engine owns the port"},
        {code(3), true, true, O::End, "another engine owns the port"},
        {code(1), false, true, O::End, "quit asked"},
        {code(1), true, true, O::End, "quit asked"},
        {sig(SIGKILL), false, true, O::End, "quit asked"},
        {code(1), false, false, O::Unexpected, ""},
        // A failing exit while a restart was asked is a failure like any other.
        {code(2), true, false, O::Unexpected, ""},
        {sig(SIGSEGV), false, false, O::Unexpected, ""},
        // A signal is never taken for exit code 0 or 3.
        {sig(3), false, false, O::Unexpected, ""},
        {sig(0), true, false, O::Unexpected, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(exit_text(c.status) + (c.restart ? " restart" : "") + (c.quit ? " quit" : ""));
        const EngineDecision d = decide_engine_exit(c.status, c.restart, c.quit);
        EXPECT_EQ(d.outcome, c.outcome);
        EXPECT_EQ(d.reason, c.reason);
    }
}

TEST(EngineBackoff, QuickFailuresDoubleToTenAndALongRunStartsOver) {
    EngineBackoff b;
    std::vector<long> waited;
    auto fail_after = [&](Clock::Mono::duration ran) {
        waited.push_back(b.pause_for(ran).count());
        b.after_pause();
    };
    for (int i = 0; i < 6; ++i)
        fail_after(0s);
    EXPECT_EQ(waited, (std::vector<long>{1, 2, 4, 8, 10, 10}));

    waited.clear();
    b = EngineBackoff();
    for (int i = 0; i < 3; ++i)
        fail_after(1s);
    fail_after(31s);  // more than 30 s: back to 1
    fail_after(0s);   // and doubling from there
    fail_after(30s);  // exactly 30 s does not count
    fail_after(30s + 1ns);
    EXPECT_EQ(waited, (std::vector<long>{1, 2, 4, 1, 2, 4, 1}));

    b.reset();
    EXPECT_EQ(b.pause_for(0s), 1s);
}

TEST(PageBackoff, QuickFailuresDoublePortTakenWaitsThirtyAndLeavesTheBackoff) {
    PageBackoff b;
    const auto code = [](int c) { return std::optional<ExitStatus>(ExitStatus::code(c)); };
    struct Step {
        std::optional<ExitStatus> status;
        Clock::Mono::duration ran;
        long expected;
    };
    const Step steps[] = {
        {code(1), 0s, 1},
        {code(1), 0s, 2},
        {code(1), 0s, 4},
        {code(1), 0s, 8},
        {code(1), 0s, 10},
        {code(1), 0s, 10},
        {code(2), 40s, 1},  // ran more than 30 s
        {code(2), 0s, 2},
        {code(3), 0s, 30},  // port taken: 30 s, the back-off stays where it was
        {code(3), 45s, 30},
        {std::nullopt, 0s, 4},  // no child at all counts as a quick failure
        {ExitStatus::signal(SIGKILL), 0s, 8},
        {code(0), 31s, 1},
        {code(1), 30s, 2},  // exactly 30 s does not reset
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        EXPECT_EQ(b.pause_for(steps[i].status, steps[i].ran).count(), steps[i].expected) << i;
    }
}

TEST(ExitTexts, CodesAndSignalsAsTheLogWritesThem) {
    struct Case {
        std::optional<ExitStatus> status;
        const char* loop;
        const char* keeper;
    };
    const Case cases[] = {
        {ExitStatus::code(0), "exit code: 0", "Some(0)"},
        {ExitStatus::code(3), "exit code: 3", "Some(3)"},
        {ExitStatus::code(255), "exit code: 255", "Some(255)"},
        {ExitStatus::signal(SIGKILL), "signal: 9 (SIGKILL)", "Signal(9)"},
        {ExitStatus::signal(SIGSEGV), "signal: 11 (SIGSEGV)", "Signal(11)"},
        {ExitStatus::signal(SIGTERM), "signal: 15 (SIGTERM)", "Signal(15)"},
        {std::nullopt, nullptr, "None"},
    };
    for (const Case& c : cases) {
        if (c.loop != nullptr) {
            EXPECT_EQ(exit_text(*c.status), c.loop);
        }
        EXPECT_EQ(keeper_exit_text(c.status), c.keeper);
    }
    EXPECT_EQ(seconds_text(1s), "1s");
    EXPECT_EQ(seconds_text(30s), "30s");
}

TEST(EngineOutput, OnlyRunLinesSayAnything) {
    struct Case {
        const char* line;
        std::optional<bool> says;
    };
    const Case cases[] = {
        {"run 1", true},
        {"run 0", false},
        {"  run 1 ", true},
        {"run 0\r", false},
        {"\trun 1\t", true},
        {"\u00a0run 1", true},
        {"run 2", std::nullopt},
        {"Run 1", std::nullopt},
        {"run 1 now", std::nullopt},
        {"run\t1", std::nullopt},
        {"run  1", std::nullopt},
        {"", std::nullopt},
        {"\xffrun 1", std::nullopt},  // the replaced byte is not white space
        {"run 1\xff", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(engine_run_line(c.line), c.says) << c.line;
}

TEST(StatusTexts, TimeOfDayIsLocalTwoDigitHoursAndMinutes) {
    struct Case {
        const char* tz;
        int utc_hour, utc_minute;
        const char* expected;
    };
    const Case cases[] = {
        {"UTC0", 9, 5, "09:05"},  {"UTC0", 0, 0, "00:00"},         {"UTC0", 23, 59, "23:59"},
        {"CET-1", 9, 5, "10:05"}, {"<-0330>3:30", 2, 10, "22:40"},
    };
    for (const Case& c : cases) {
        test::ScopedEnv tz("TZ", c.tz);
        ::tzset();
        const Clock::Wall t = ManualClock::default_wall_start() + std::chrono::hours(c.utc_hour) +
                              std::chrono::minutes(c.utc_minute) + 59s;
        EXPECT_EQ(local_time_of_day(t), c.expected) << c.tz;
    }
    ::tzset();
}

}  // namespace
}  // namespace kv::supervisor
