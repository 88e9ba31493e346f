#pragma once
// What the owner hands to the connections: each change once, encoded once, on the delta ring;
// the newest live frames, encoded once, in the frames slot. Both are filled on the owner thread
// and read on the server's thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "proto/to_ui.hpp"
#include "util/broadcast.hpp"
#include "util/latest.hpp"

namespace kv::engine {

// Names one accepted connection for the life of the process; the first is 1.
using ClientId = std::uint64_t;

// The client command that caused a change, or none for what the engine does by itself.
struct Origin {
    std::optional<ClientId> client;
    std::uint32_t line = 0;  // that command's line on its connection, counted from 1
    bool operator==(const Origin&) const = default;
};

// Set by a connection once it has written the delta that carries it to its client: a notice of
// the start is sent to each new client until one has been given it.
using SeenFlag = std::shared_ptr<std::atomic<bool>>;

struct PublishedDelta {
    std::optional<ClientId> origin;
    std::uint32_t line = 0;
    proto::SharedDelta delta;
    SeenFlag seen;
};

// How many changes a connection may fall behind before it is sent the whole state again.
inline constexpr std::size_t kDeltaRingSize = 256;

using DeltaSender = BroadcastSender<PublishedDelta>;
using DeltaReceiver = BroadcastReceiver<PublishedDelta>;

struct PublishedFrames {
    proto::Frames frames;
    proto::SharedLine line;  // the `Frames` line of `frames`
};
using FramesValue = std::shared_ptr<const PublishedFrames>;
using FramesSender = LatestSender<FramesValue>;
using FramesReceiver = LatestReceiver<FramesValue>;

// Encodes the frames once for every connection.
FramesValue make_frames(proto::Frames frames);

}  // namespace kv::engine
