#pragma once
// The shutdown sequence against a project-disk thread that never answers, at a given flush wait.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/owner.hpp"
#include "engine/tests/fixtures.hpp"
#include "log/testing/log_capture.hpp"
#include "settings/engine.hpp"

namespace kv::engine::test {

inline owner_msg::Command command(std::optional<ClientId> client, std::uint32_t line,
                                  proto::Command c) {
    return owner_msg::Command{client, line, std::move(c)};
}

// The disk thread never answers: each flush waits its full time and the sequence goes on.
inline void shut_down_against_a_stuck_disk(std::chrono::milliseconds flush_wait) {
    kv::test::LogCapture log("Karvelt::engine::owner");
    OwnerFixture f;
    f.state.timing.flush_wait = flush_wait;
    // Named by a Save As whose write is still in flight.
    f.state.file = {"Venue", true};
    f.state.published.file = f.state.file;
    auto tx = f.state.owner_tx;
    tx.send(command(1, 1, proto::cmd::SetDelay{7.0f}));
    tx.send(command(1, 2, proto::cmd::Shutdown{}));
    // Still queued when the shutdown begins: a save's answer is taken, a command is dropped.
    tx.send(owner_msg::Saved{{"Venue", 0, 0}, ok()});
    tx.send(command(1, 3, proto::cmd::SetDelay{9.0f}));

    const auto started = std::chrono::steady_clock::now();
    std::thread owner_thread([&] { owner::run(std::move(f.state), std::move(f.owner)); });
    owner_thread.join();
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_GE(took, 2 * flush_wait);
    const auto sent = f.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].delta.index(), 0u);  // Settings, line 1
    EXPECT_EQ(sent[1].delta, proto::Delta(proto::delta::Stopping{}));
    EXPECT_EQ(sent[1].line, 2u);
    // The ring closed when the owner ended.
    EXPECT_EQ(f.client.try_recv().error().kind, BroadcastGap::closed);

    std::vector<std::string> disk;
    for (auto m = f.disk.try_recv(); m.ok(); m = f.disk.try_recv()) {
        if (std::holds_alternative<project::disk_msg::Flush>(*m)) {
            disk.push_back("flush");
        } else {
            const auto& w = std::get<project::disk_msg::Write>(*m);
            disk.push_back(w.path.filename().string() + " " + w.session.name);
        }
    }
    EXPECT_EQ(disk, (std::vector<std::string>{"flush", "autosave.kvproject Venue", "flush"}));
    const auto saved = settings::EngineSettings::load(f.config_path("engine.ron"), "engine");
    EXPECT_EQ(saved.delay_ms, 7.0f);

    std::vector<std::string> owner_lines;
    for (const auto& line : log.texts())
        owner_lines.push_back(line);
    EXPECT_EQ(owner_lines,
              (std::vector<std::string>{"info engine started", "info shutdown asked",
                                        "info project saved name=Venue", "info engine stopped"}));
}

}  // namespace kv::engine::test
