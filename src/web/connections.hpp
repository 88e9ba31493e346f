#pragma once
// The open HTTP connections of the web remote and who may open the next one: at most so many in
// all and from one peer address, upgraded ones included. A connection still waiting for a
// request (its head or its body) may lose its place to a newcomer whose address holds fewer
// connections than the address with the most waiting requests holds waiting: a few addresses
// that open many connections and send little then cannot keep a new browser out. An address
// whose requests are cut for slowness, or whose first requests lose their places while still
// awaited, again and again waits a while before it is let in again.
//
// Thread rules: every member may be used from any thread; one mutex, held for the bookkeeping
// only. An eviction's callback runs after the lock is dropped, on the thread of the opening
// call. Instants come from the caller, so tests drive time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/ip/address.hpp>

#include "util/clock.hpp"

namespace kv::web {

struct ConnectionRules {
    std::size_t max_total = 64;
    std::size_t max_per_peer = 16;
    // Requests cut for slowness (or first requests whose places went to newcomers), from one
    // address within `slow_head_memory` of the first of them, that make the address wait
    // `slow_peer_wait` before it may connect again.
    std::size_t slow_heads_to_wait = 8;
    std::chrono::milliseconds slow_head_memory{30'000};
    std::chrono::milliseconds slow_peer_wait{30'000};
};

class ConnectionLimits : public std::enable_shared_from_this<ConnectionLimits> {
  public:
    explicit ConnectionLimits(ConnectionRules rules) : rules_(rules) {}

    // One open connection; its place is given back when the slot goes.
    class Slot {
      public:
        Slot() = default;
        Slot(std::shared_ptr<ConnectionLimits> owner, std::uint64_t id)
            : owner_(std::move(owner)), id_(id) {}
        Slot(Slot&& other) noexcept : owner_(std::move(other.owner_)), id_(other.id_) {}
        Slot& operator=(Slot&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::move(other.owner_);
                id_ = other.id_;
            }
            return *this;
        }
        ~Slot() { release(); }

        // The connection waits for a request, head and body, from `since` on (or only drains
        // what follows an answer before it closes) and may be evicted for a newcomer
        // meanwhile; `evict` is then called once, from any thread, to end it.
        void await_request(Clock::Mono since, std::function<void()> evict);
        // The request is in: the connection is no longer evictable. False when it was evicted
        // before; the connection must end.
        bool request_arrived();
        // The awaited request, its head or its body, came too slowly by `now`: counted against
        // the peer's address, unless the place was given up or the request had arrived.
        void request_too_slow(Clock::Mono now);
        // Whether the place was given to a newcomer.
        bool evicted() const;

      private:
        void release();
        std::shared_ptr<ConnectionLimits> owner_;
        std::uint64_t id_ = 0;
    };

    enum class Refusal {
        full,   // no place, and no waiting request to give up for this address
        waits,  // the address waits after too many slow requests
    };
    struct Refused {
        Refusal why = Refusal::full;
        Clock::Mono waits_until{};  // `waits`: when the address is let in again
    };

    // A slot for a connection from `peer` accepted at `now`, or why there is none. May evict a
    // waiting connection of another address, whose callback has run when this returns.
    std::variant<Slot, Refused> try_open(const boost::asio::ip::address& peer, Clock::Mono now);

    std::size_t open() const;
    // Connections waiting for a request, in all.
    std::size_t waiting() const;

  private:
    struct Entry {
        boost::asio::ip::address peer;
        bool waiting = false;
        bool served = false;  // a whole request has arrived on it before
        Clock::Mono since{};
        std::function<void()> evict;
    };
    struct Peer {
        std::size_t open = 0;
        std::size_t waiting = 0;
    };
    struct Strikes {
        std::size_t count = 0;
        Clock::Mono first{};
        std::optional<Clock::Mono> waits_until;
    };

    void close(std::uint64_t id);
    void await_request(std::uint64_t id, Clock::Mono since, std::function<void()> evict);
    bool request_arrived(std::uint64_t id);
    void request_too_slow(std::uint64_t id, Clock::Mono now);
    bool evicted(std::uint64_t id) const;
    // Takes the entry out of the counts; the caller holds the lock.
    void forget(std::map<std::uint64_t, Entry>::iterator entry);
    // The waiting entry to give up for a newcomer that holds `newcomer_open` connections, or
    // none. The caller holds the lock.
    std::map<std::uint64_t, Entry>::iterator victim(std::size_t newcomer_open);
    void forget_old_strikes(Clock::Mono now);
    // Counts a slow request against `peer`; the caller holds the lock.
    void strike(const boost::asio::ip::address& peer, Clock::Mono now);

    const ConnectionRules rules_;
    mutable std::mutex mu_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, Entry> entries_;
    std::map<boost::asio::ip::address, Peer> peers_;
    std::map<boost::asio::ip::address, Strikes> strikes_;
};

}  // namespace kv::web
