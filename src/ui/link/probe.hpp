#pragma once
// Finding the engine: one blocking call that connects to the engine's port, reads its greeting
// and its first whole state, and judges whether this window can use it. The connection leaves
// the probe only inside `Connected` or `Incompatible`, together with the bytes the probe had
// read past its last line.
//
// Blocking, no shared state: call it from any thread (the first render, or a worker of the
// link's blocking pool); probes may overlap, each with its own connection.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "proto/records.hpp"
#include "ui/link/detail/socket.hpp"

namespace kv::ui::link {

// Gives the traces of a received project that the plot draws as soon as it shows (the shown ones
// at its chosen position) their display points. The window makes the others' when it first
// draws them: a season's project holds thousands it never draws.
void refresh_drawn_points(project::Project& project);

// The engine's port on 127.0.0.1.
inline constexpr std::uint16_t kEnginePort = 27430;
// Every log line of the link carries this target.
inline constexpr std::string_view kLogTarget = "Karvelt::ui::link";

using Socket = detail::OwnedFd;

namespace probe {
// The handshake is complete; the connection is ready for the link.
struct Connected {
    std::string leftover;  // bytes received past the State line: the next message's start
    Socket stream;
    proto::State state;  // the drawn traces given their display points
    std::uint32_t pid = 0;
    bool another_build = false;
    bool engine_newer = false;
};
// An engine answered, but this window cannot use its greeting or its state; the connection is
// still open.
struct Incompatible {
    std::string leftover;
    std::string reason;
    Socket stream;
    bool engine_newer = false;
};
// Nothing accepted a connection in time: no engine listens.
struct Absent {};
// Something accepted, but the handshake failed; that was logged.
struct Failed {};
}  // namespace probe

struct Probe : std::variant<probe::Connected, probe::Incompatible, probe::Absent, probe::Failed> {
    using variant::variant;
};

// Where and how long the probe looks. Tests shorten the limits and pick the port.
struct ProbeOptions {
    std::uint16_t port = kEnginePort;
    std::chrono::milliseconds connect{1000};
    std::chrono::milliseconds hello_read{2000};  // each read while waiting for the greeting
    std::chrono::milliseconds state_read{5000};  // each read while waiting for the state
    std::optional<std::uint64_t> own_stamp;      // none: this executable's build stamp
};

// The window's build stamp, computed once per process.
std::uint64_t own_exe_mtime();

Probe probe_engine(const ProbeOptions& options = {});

}  // namespace kv::ui::link
