// The server and its connections over real sockets, with a scripted owner.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "engine/testing/engine_harness.hpp"
#include "engine/testing/scripted_owner.hpp"
#include "log/testing/log_capture.hpp"

namespace kv::engine::test {
namespace {

using namespace std::chrono_literals;
using proto::delta::Notice;

std::string notice_text(const proto::ToUi& m) {
    const auto* d = std::get_if<proto::to_ui::Delta>(&m);
    if (!d) return "(not a delta)";
    const auto* n = std::get_if<Notice>(&d->delta);
    return n ? n->text + " ack " + std::to_string(d->ack) : "(not a notice)";
}

// Each client sends one command so that the owner learns its id.
std::vector<ClientId> ids_of(ScriptedOwner& owner, std::vector<TestClient*> clients) {
    std::vector<ClientId> ids;
    for (auto* c : clients) {
        c->send("Stop\n");
        EXPECT_TRUE(owner.wait_commands(ids.size() + 1));
        ids.push_back(*owner.commands().back().client);
    }
    return ids;
}

TEST(Server, ANoticeWithAnOriginReachesOnlyItsClient) {
    ScriptedOwner owner;
    TestClient a(owner.port()), b(owner.port());
    ASSERT_TRUE(a.greet());
    ASSERT_TRUE(b.greet());
    const auto ids = ids_of(owner, {&a, &b});
    owner.publish(ids[0], 1, Notice{"for a"});
    owner.publish(ids[1], 1, Notice{"for b"});
    owner.publish(std::nullopt, 0, Notice{"for all"});
    EXPECT_EQ(notice_text(*a.read()), "for a ack 1");
    EXPECT_EQ(notice_text(*a.read()), "for all ack 0");
    EXPECT_EQ(notice_text(*b.read()), "for b ack 1");
    EXPECT_EQ(notice_text(*b.read()), "for all ack 0");
}

TEST(Server, ClientIdsRiseAndLinesCountFromOne) {
    ScriptedOwner owner;
    TestClient a(owner.port());
    ASSERT_TRUE(a.greet());
    a.send("Stop\nStart\n");
    ASSERT_TRUE(owner.wait_commands(2));
    TestClient b(owner.port());
    ASSERT_TRUE(b.greet());
    b.send("Stop\n");
    ASSERT_TRUE(owner.wait_commands(3));
    const auto commands = owner.commands();
    EXPECT_EQ(commands[0].line, 1u);
    EXPECT_EQ(commands[1].line, 2u);
    EXPECT_TRUE(std::holds_alternative<proto::cmd::Start>(commands[1].command));
    EXPECT_EQ(commands[2].line, 1u);
    EXPECT_EQ(*commands[2].client, *commands[0].client + 1);
}

TEST(Server, ABusyOwnerNeverDelaysTheGreeting) {
    ScriptedOwner owner;
    owner.hold_subscriptions(true);
    TestClient a(owner.port());
    auto hello = a.read(2s);
    ASSERT_TRUE(hello);
    EXPECT_TRUE(std::holds_alternative<proto::Hello>(*hello));
    EXPECT_FALSE(a.read(100ms));  // no state while the owner is busy
    owner.hold_subscriptions(false);
    auto state = a.read();
    ASSERT_TRUE(state);
    EXPECT_TRUE(std::holds_alternative<proto::State>(*state));
}

TEST(Server, AnUnansweredSubscriptionDropsTheClient) {
    kv::test::LogCapture log(kServerLogTarget);
    ScriptedOwner owner;
    owner.drop_next_subscription();
    TestClient a(owner.port());
    ASSERT_TRUE(a.read());  // Hello
    EXPECT_TRUE(a.closed_by_engine());
    owner.end();
    bool dropped = false;
    for (const auto& line : log.texts())
        dropped = dropped || line.find("dropped: engine gone") != std::string::npos;
    EXPECT_TRUE(dropped);
}

TEST(Server, AClientThatFellBehindGetsOneFreshStateThenLaterChanges) {
    kv::test::LogCapture log(kServerLogTarget);
    ScriptedOwner owner;
    TestClient slow(owner.port(), 4096);
    ASSERT_TRUE(slow.greet());
    const std::string filler(10000, 'x');
    auto publish = [&](int i) {
        owner.publish(std::nullopt, 0, Notice{std::to_string(i) + " " + filler});
    };
    for (int i = 0; i < 100; ++i)
        publish(i);
    // The rest while the server is held: it falls behind once, however slowly the publishing
    // goes beside it (else it may catch up and fall behind again).
    owner.with_server_paused([&] {
        for (int i = 100; i < 2000; ++i)
            publish(i);
    });

    // Reading again: what was already written, in order, then the state, then what follows.
    int next = 0;
    std::optional<proto::State> state;
    while (!state) {
        auto m = slow.read(10s);
        ASSERT_TRUE(m);
        if (auto* s = std::get_if<proto::State>(&*m)) {
            state = std::move(*s);
            break;
        }
        const auto text = std::get<Notice>(std::get<proto::to_ui::Delta>(*m).delta).text;
        ASSERT_EQ(text.substr(0, text.find(' ')), std::to_string(next));
        ++next;
    }
    EXPECT_LT(next, 2000 - 256);
    EXPECT_EQ(state->run.status, "Subscribed 2");
    ASSERT_TRUE(owner.wait_subscriptions(2));
    owner.publish(std::nullopt, 0, Notice{"after"});
    auto after = slow.read();
    ASSERT_TRUE(after);
    EXPECT_EQ(notice_text(*after), "after ack 0");

    int behind = 0;
    for (const auto& line : log.texts())
        behind += line.find("deltas behind, sending the state again") != std::string::npos;
    EXPECT_EQ(behind, 1);
}

TEST(Server, FramesAreTakenNewestFirstNeverQueued) {
    ScriptedOwner owner;
    TestClient slow(owner.port(), 4096);
    ASSERT_TRUE(slow.greet());
    const std::string status(80000, 'f');
    for (std::uint64_t i = 1; i <= 200; ++i) {
        project::Snapshot s;
        s.frame = i;
        s.status = status;
        owner.frames.set(make_frames(proto::Frames{s, std::nullopt}));
    }
    std::vector<std::uint64_t> seen;
    while (seen.empty() || seen.back() != 200) {
        auto m = slow.read(10s);
        ASSERT_TRUE(m);
        seen.push_back(std::get<proto::Frames>(*m).transfer->frame);
    }
    EXPECT_LT(seen.size(), 200u);
    for (std::size_t i = 1; i < seen.size(); ++i)
        EXPECT_LT(seen[i - 1], seen[i]);
}

TEST(Server, AWaitingChangeGoesOutBeforeTheFrames) {
    ScriptedOwner owner;
    TestClient a(owner.port());
    ASSERT_TRUE(a.greet());
    owner.with_server_paused([&] {
        owner.frames.set(make_frames(proto::Frames{project::Snapshot{}, std::nullopt}));
        owner.publish(std::nullopt, 0, Notice{"first"});
    });
    auto first = a.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(notice_text(*first), "first ack 0");
    auto second = a.read();
    ASSERT_TRUE(second);
    EXPECT_TRUE(std::holds_alternative<proto::Frames>(*second));
}

TEST(Server, WhenTheOwnerGoesClientsGetWhatWaitsThenTheEnd) {
    kv::test::LogCapture log(kServerLogTarget);
    ScriptedOwner owner;
    TestClient a(owner.port());
    ASSERT_TRUE(a.greet());
    owner.publish(std::nullopt, 0, proto::delta::Stopping{});
    EXPECT_TRUE(owner.end());
    auto stopping = a.read();
    ASSERT_TRUE(stopping);
    EXPECT_EQ(std::get<proto::to_ui::Delta>(*stopping).delta,
              proto::Delta(proto::delta::Stopping{}));
    EXPECT_TRUE(a.closed_by_engine());
    // The listener is closed too.
    EXPECT_THROW(TestClient(owner.port()), std::runtime_error);
    int gone = 0, disconnected = 0;
    for (const auto& line : log.texts()) {
        gone += line == "info engine gone, socket closed";
        disconnected += line.find(" disconnected") != std::string::npos;
    }
    EXPECT_EQ(gone, 1);
    EXPECT_EQ(disconnected, 1);
}

TEST(Server, AClientThatNeverReadsIsCutOffAfterTheDrainTime) {
    ScriptedOwner owner(ServeOptions{50ms, 100ms});
    TestClient stuck(owner.port(), 4096);
    ASSERT_TRUE(stuck.greet());
    const std::string filler(100000, 'x');
    for (int i = 0; i < 100; ++i)
        owner.publish(std::nullopt, 0, Notice{filler});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(owner.end());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(stuck.closed_by_engine(10s));
}

}  // namespace
}  // namespace kv::engine::test
