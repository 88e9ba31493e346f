#pragma once
// The owner's handling of single commands, as the command tests drive it: a command with its
// publishing pass, the notices it left, and a fixture whose run answers a capture.
#include <chrono>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/owner.hpp"
#include "engine/testing/traces.hpp"
#include "engine/tests/fixtures.hpp"

namespace kv::engine::test {

inline constexpr Origin kSender{7, 3};

// Notices published since the last call, as "<client or all>: text".
inline std::vector<std::string> notices(OwnerFixture& f) {
    std::vector<std::string> out;
    for (auto& s : f.sent()) {
        if (auto* n = std::get_if<proto::delta::Notice>(&s.delta)) {
            out.push_back((s.origin ? std::to_string(*s.origin) : std::string("all")) + ": " +
                          n->text);
        }
    }
    return out;
}

// The owner's reaction to one command: the command, then its publishing pass.
inline void command(OwnerFixture& f, proto::Command c, Origin origin = kSender) {
    owner::handle_command(f.state, origin, std::move(c));
    owner::publish_changes(f.state, origin);
}

struct CaptureFixture : OwnerFixture {
    explicit CaptureFixture(bool stop_on_capture = false)
        : OwnerFixture([&] {
              auto s = with_input();
              s.cycles = 8.0f;
              s.stop_on_capture = stop_on_capture;
              return s;
          }()) {
        state.project.sources = {"A", "B"};
        state.timing.capture_wait = std::chrono::milliseconds(50);
    }
    void run_with_capture(bool answers = true) {
        owner::start_run(state);
        if (answers) audio.analyzer()->answer_captures(captured_trace());
    }
};

}  // namespace kv::engine::test
