#pragma once
// The messages other threads post to the engine owner. Each is a plain value that owns what it
// carries; the owner is their only reader.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/published.hpp"
#include "project/disk.hpp"
#include "project/jobs.hpp"
#include "project/records.hpp"
#include "proto/command.hpp"
#include "proto/records.hpp"
#include "util/result.hpp"

namespace kv::engine {

using SaveNotice = project::SaveNotice;

// What a new connection gets from the owner: the whole state, a receiver of every change
// published after it, and the length of the state's line as the owner counts it (without its
// line feed; 0 when not known), so that the line is written into room made for it at once.
struct Subscription {
    proto::State state;
    DeltaReceiver deltas;
    std::size_t line_bytes = 0;
};

// Answers one subscription exactly once: with the subscription, or with nothing when the
// request is dropped unanswered (the owner has gone). The answer runs on whichever thread
// answers or drops, so it only hands the value over (for example, posts it to the server).
class SubscribeReply {
  public:
    using Answer = std::function<void(std::optional<Subscription>)>;

    explicit SubscribeReply(Answer answer) : answer_(std::move(answer)) {}
    SubscribeReply(SubscribeReply&& other) noexcept : answer_(std::exchange(other.answer_, {})) {}
    SubscribeReply& operator=(SubscribeReply&& other) noexcept {
        if (this != &other) {
            drop();
            answer_ = std::exchange(other.answer_, {});
        }
        return *this;
    }
    SubscribeReply(const SubscribeReply&) = delete;
    SubscribeReply& operator=(const SubscribeReply&) = delete;
    ~SubscribeReply() { drop(); }

    void send(Subscription subscription) {
        if (auto answer = std::exchange(answer_, {})) answer(std::move(subscription));
    }

  private:
    void drop() noexcept {
        if (auto answer = std::exchange(answer_, {})) {
            try {
                answer(std::nullopt);
            } catch (...) {
                // Nothing can be told to an asker whose answer fails.
            }
        }
    }

    Answer answer_;
};

namespace owner_msg {

// A client's command with its line number, or one the engine posts itself (no client).
struct Command {
    std::optional<ClientId> client;
    std::uint32_t line = 0;
    proto::Command command;
};

// Both device lists, whole, from the device-list thread.
struct Devices {
    proto::DeviceList inputs;
    proto::DeviceList outputs;
};

struct Subscribe {
    SubscribeReply reply;
    std::optional<ClientId> client;  // the connection asking
};

// A stored trace's response computed again for a new cycles setting.
struct WindowedTrace {
    std::uint32_t id = 0;
    bool flipped = false;  // as the trace was when the job copied it
    std::vector<project::Pair> response;
};

// From a windowing job; applied only while `generation` is still the owner's.
struct Windowed {
    std::uint64_t generation = 0;
    std::vector<WindowedTrace> traces;
};

// From the project-disk thread, for a write that asked to be told.
using Saved = project::Saved;

// From a load job: the project made from a loaded session, or the text that says why not.
using Loaded = project::Loaded;

}  // namespace owner_msg

using OwnerMsg = std::variant<owner_msg::Command, owner_msg::Devices, owner_msg::Subscribe,
                              owner_msg::Windowed, owner_msg::Saved, owner_msg::Loaded>;

}  // namespace kv::engine
