// Lines at the 64 MiB limit, in the probe and on a served connection: a few lines of that size.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "proto/line.hpp"
#include "ui/link/tests/link_harness.hpp"
#include "util/process.hpp"

namespace kv::ui::link {
namespace {

using namespace std::chrono_literals;
using test::FakeClient;
using test::FakeEngine;

// A greeting padded with blanks to exactly `text_bytes` before its line feed, when it has one.
std::string padded_hello(std::size_t text_bytes, bool line_feed) {
    std::string line = test::hello_line(build_stamp());
    line.pop_back();
    line.resize(text_bytes, ' ');
    if (line_feed) line.push_back('\n');
    return line;
}

Probe probe_against(const std::string& first_bytes, bool with_state) {
    FakeEngine engine;
    auto played = std::async(std::launch::async, [&] {
        auto client = engine.next();
        client->send(first_bytes);
        if (with_state) client->send(test::line_of(test::engine_state()));
        return client;
    });
    ProbeOptions options;
    options.port = engine.port();
    Probe p = probe_engine(options);
    played.get();
    return p;
}

TEST(LineLimit, AGreetingOfExactly64MiBIsTakenAndOneByteMoreIsNot) {
    {
        SCOPED_TRACE("64 MiB and its line feed");
        Probe p = probe_against(padded_hello(proto::kMaxLineText, true), true);
        EXPECT_TRUE(std::holds_alternative<probe::Connected>(p));
    }
    {
        SCOPED_TRACE("one byte more without a line feed in reach");
        Probe p = probe_against(padded_hello(proto::kMaxLineBytes, false) + "\n", false);
        auto* held = std::get_if<probe::Incompatible>(&p);
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(held->reason, "a line over 64 MiB");
        EXPECT_FALSE(held->engine_newer);
    }
    {
        SCOPED_TRACE("cut at the limit inside a character");
        std::string line = padded_hello(proto::kMaxLineBytes - 1, false);
        line += "\xC3\xA9\n";  // the limit falls between the two bytes of é
        Probe p = probe_against(line, false);
        auto* held = std::get_if<probe::Incompatible>(&p);
        ASSERT_NE(held, nullptr) << "the length is judged before the encoding";
        EXPECT_EQ(held->reason, "a line over 64 MiB");
    }
}

class ServedLineLimit : public test::LinkHarness {};

TEST_F(ServedLineLimit, AnOverLongLineHoldsTheEngineAsAnotherBuild) {
    FakeEngine engine;
    std::shared_ptr<FakeClient> client;
    std::thread greet([&] {
        client = engine.next();
        client->send(test::greeting());
    });
    start(engine.port());
    greet.join();
    ASSERT_TRUE(adopted());

    std::string huge(proto::kMaxLineBytes, 'x');
    huge += "\n" + test::delta_line(0, proto::delta::Notice{"after"});
    client->send(huge);
    ASSERT_TRUE(pump_until(
        [&] {
            return has_status(
                status::Incompatible{"an unreadable message (a line over 64 MiB)", false});
        },
        60s));
    EXPECT_TRUE(
        logged("warning the engine is another build: an unreadable message (a line over 64 MiB)"));
    pump_until([] { return false; }, 100ms);
    EXPECT_EQ(link().notice.peek().counter, 0u) << "nothing more is decoded";
    EXPECT_TRUE(client->open_after(50ms)) << "the connection is held open";
}

}  // namespace
}  // namespace kv::ui::link
