#pragma once
// Command admission: what becomes of each text message a browser sends. A message passes to the
// browser's engine connection as one command line, is absorbed (the page's pong line), or ends
// the relay with a close reason. One message is one line; Shutdown never passes; cheap commands
// are charged to the browser's own bucket and the costly ones are spaced out across all
// browsers by the shared pace buckets, which delay and never refuse.
//
// Runs inside one relay's task, one message at a time; the shared buckets and the last settings
// are locked only for their arithmetic. Only SetSettings lines are decoded.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "settings/engine.hpp"
#include "web/state.hpp"
#include "web/token_bucket.hpp"

namespace kv::web {

using Duration = std::chrono::nanoseconds;

// A relay's own state as admission and the relay loop share it.
struct RelayCounters {
    TokenBucket command_bucket;
    Mono last_heard{};                 // the last message of any kind from the browser
    std::optional<Mono> ping_sent_at;  // the oldest unanswered text ping

    // Statistics of the current period.
    std::uint64_t bytes_down = 0;
    std::uint64_t frames_sent = 0;
    std::uint64_t lines_up = 0;
    double page_slowest_pass = 0.0;   // ms, from pong lines
    double page_slowest_parse = 0.0;  // ms, from pong lines
    std::uint64_t page_passes = 0;
    Duration worst_ping{0};
    Duration worst_pong{0};

    // A relay that starts at `started`, its bucket full.
    RelayCounters(const WebState& state, Mono started)
        : command_bucket(state.command_burst, state.command_rate, started), last_heard(started) {}

    // Zeroes the statistics of the period; the bucket and the two instants stay.
    void reset_period();
};

enum class Verdict {
    passed,     // write the line to the engine
    absorbed,   // a pong line: nothing goes to the engine
    closed,     // end the relay with `reason`
    abandoned,  // the browser went away during a pacing wait; the relay sees why next
};

struct Admission {
    Verdict verdict = Verdict::closed;
    std::string reason;
    bool operator==(const Admission&) const = default;
};

// What admission needs of the relay around it.
class AdmitIo {
  public:
    virtual ~AdmitIo() = default;
    virtual Mono now() const = 0;
    // Waits until `until`; false when the browser went away meanwhile.
    virtual boost::asio::awaitable<bool> sleep_until(Mono until) = 0;
    // Sends the text "ping" to the browser within the send limit; a close reason on failure.
    virtual boost::asio::awaitable<std::optional<std::string>> send_ping() = 0;
};

// The longest leading run of ASCII letters, digits and underscores; a prefix of `text`.
std::string_view line_kind(std::string_view text);

// True when `next` against `previous` changes none of view, transfer input, cycles and the SPL
// input or FFT: a settings change that does not disturb a run.
bool settings_change_is_cheap(const settings::EngineSettings& next,
                              const settings::EngineSettings& previous);

// Decides one text message that arrived at `relay.last_heard`. May wait (pacing), sending text
// pings through `io` every `ping_slice`; a pacing wait that is given up returns its token.
boost::asio::awaitable<Admission> admit_line(std::string_view payload, RelayCounters& relay,
                                             const WebState& state, AdmitIo& io,
                                             Duration ping_slice = std::chrono::seconds(3));

}  // namespace kv::web
