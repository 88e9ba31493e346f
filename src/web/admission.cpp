#include "web/admission.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proto/command.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace kv::web {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

bool starts_with(std::string_view text, std::string_view head) {
    return text.substr(0, head.size()) == head;
}

Admission closed(std::string reason) {
    return {Verdict::closed, std::move(reason)};
}

Admission refused(std::string_view payload) {
    return closed(std::string(utf8::truncate(payload, 40)) + " isn't passed on");
}

// f64 of one piece of a pong line; nothing when it is not wholly a number.
std::optional<double> number(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    double value = 0.0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

std::uint64_t saturating_u64(double v) {
    if (std::isnan(v) || v <= 0.0) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

Admission pong_line(std::string_view payload, RelayCounters& relay, AdmitIo& io) {
    if (!relay.command_bucket.take(relay.last_heard, 1.0)) return closed("over the command rate");
    const std::string_view text = utf8::truncate(payload.substr(4), 64);
    if (relay.ping_sent_at) {
        relay.worst_pong = std::max(relay.worst_pong, Duration(io.now() - *relay.ping_sent_at));
        relay.ping_sent_at.reset();
    }
    std::vector<double> numbers;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = i;
        const char32_t c = utf8::next(text, j);
        if (unicode::is_white_space(c)) {
            i = j;
            continue;
        }
        std::size_t end = i;
        while (end < text.size()) {
            std::size_t k = end;
            if (unicode::is_white_space(utf8::next(text, k))) break;
            end = k;
        }
        if (auto n = number(text.substr(i, end - i))) numbers.push_back(*n);
        i = end;
    }
    if (numbers.size() == 3) {
        // A NaN never replaces the value held.
        if (numbers[0] > relay.page_slowest_pass) relay.page_slowest_pass = numbers[0];
        const std::uint64_t passes = saturating_u64(numbers[1]);
        relay.page_passes = passes > std::numeric_limits<std::uint64_t>::max() - relay.page_passes
                                ? std::numeric_limits<std::uint64_t>::max()
                                : relay.page_passes + passes;
        if (numbers[2] > relay.page_slowest_parse) relay.page_slowest_parse = numbers[2];
    }
    return {Verdict::absorbed, {}};
}

enum class Class { rated, start, import, command, refused, settings };

Class classify(std::string_view payload, std::string_view kind) {
    if (kind == "Stop" || kind == "SetDelay") return Class::rated;
    if (kind == "Start") return Class::start;
    if (kind == "Import") return Class::import;
    if (kind == "Shutdown") return Class::refused;
    if (starts_with(payload, "Edit(Source(")) return Class::rated;
    if (kind == "SetSettings") return Class::settings;
    return Class::command;
}

Admission rated(std::string_view payload, RelayCounters& relay) {
    const double cost = static_cast<double>(payload.size() / 4096 + 1);
    if (relay.command_bucket.take(relay.last_heard, cost)) return {Verdict::passed, {}};
    return closed("over the command rate");
}

boost::asio::awaitable<Admission> paced(LockedBucket& bucket, RelayCounters& relay, AdmitIo& io,
                                        Duration slice) {
    const double wait_secs = bucket.reserve(relay.last_heard);
    const Mono deadline =
        io.now() + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(wait_secs));
    while (true) {
        const Mono now = io.now();
        if (now >= deadline) {
            relay.last_heard = now;
            relay.ping_sent_at.reset();
            co_return Admission{Verdict::passed, {}};
        }
        if (!co_await io.sleep_until(now + std::min(Duration(deadline - now), slice))) {
            bucket.give_back();
            co_return Admission{Verdict::abandoned, {}};
        }
        if (io.now() < deadline) {
            if (auto reason = co_await io.send_ping()) {
                bucket.give_back();
                co_return closed(std::move(*reason));
            }
        }
    }
}

}  // namespace

void RelayCounters::reset_period() {
    bytes_down = 0;
    frames_sent = 0;
    lines_up = 0;
    page_slowest_pass = 0.0;
    page_slowest_parse = 0.0;
    page_passes = 0;
    worst_ping = Duration(0);
    worst_pong = Duration(0);
}

std::string_view line_kind(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size()) {
        const char c = text[n];
        const bool word =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!word) break;
        ++n;
    }
    return text.substr(0, n);
}

bool settings_change_is_cheap(const settings::EngineSettings& next,
                              const settings::EngineSettings& previous) {
    const auto c = settings::EngineSettings::changes(previous, next);
    return !(c.view || c.transfer_input || c.cycles || c.spl_input);
}

boost::asio::awaitable<Admission> admit_line(std::string_view payload, RelayCounters& relay,
                                             const WebState& state, AdmitIo& io,
                                             Duration ping_slice) {
    if (payload.find('\n') != std::string_view::npos) co_return closed("a frame of several lines");
    const std::string_view kind = line_kind(payload);
    if (payload.size() >= kMiB && kind != "Import") co_return closed("a line over 1 MiB");
    if (starts_with(payload, "pong")) co_return pong_line(payload, relay, io);
    ++relay.lines_up;
    if (payload.empty() || payload.front() < 'A' || payload.front() > 'Z')
        co_return refused(payload);

    switch (classify(payload, kind)) {
        case Class::rated:
            co_return rated(payload, relay);
        case Class::refused:
            co_return refused(payload);
        case Class::start:
            co_return co_await paced(*state.start_pace, relay, io, ping_slice);
        case Class::import:
            co_return co_await paced(*state.import_pace, relay, io, ping_slice);
        case Class::command:
            co_return co_await paced(*state.command_pace, relay, io, ping_slice);
        case Class::settings:
            break;
    }
    auto command = proto::Command::from_line(payload);
    if (!command || !std::holds_alternative<proto::cmd::SetSettings>(*command))
        co_return co_await paced(*state.command_pace, relay, io, ping_slice);
    const auto& next = std::get<proto::cmd::SetSettings>(*command).settings;
    const auto previous = state.last_settings->exchange(next);
    const bool run_relevant = !previous || !settings_change_is_cheap(next, *previous);
    if (run_relevant) co_return co_await paced(*state.start_pace, relay, io, ping_slice);
    co_return rated(payload, relay);
}

}  // namespace kv::web
