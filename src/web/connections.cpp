#include "web/connections.hpp"

#include <utility>

namespace kv::web {

namespace {
// Addresses remembered for their slow requests before the forgotten ones are cleared out.
constexpr std::size_t kStrikesKept = 1024;
}  // namespace

void ConnectionLimits::Slot::await_request(Clock::Mono since, std::function<void()> evict) {
    if (owner_) owner_->await_request(id_, since, std::move(evict));
}

bool ConnectionLimits::Slot::request_arrived() {
    return owner_ && owner_->request_arrived(id_);
}

void ConnectionLimits::Slot::request_too_slow(Clock::Mono now) {
    if (owner_) owner_->request_too_slow(id_, now);
}

bool ConnectionLimits::Slot::evicted() const {
    return owner_ && owner_->evicted(id_);
}

void ConnectionLimits::Slot::release() {
    if (owner_) owner_->close(id_);
    owner_.reset();
}

std::variant<ConnectionLimits::Slot, ConnectionLimits::Refused> ConnectionLimits::try_open(
    const boost::asio::ip::address& peer, Clock::Mono now) {
    std::function<void()> evict;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mu_);
        if (auto s = strikes_.find(peer); s != strikes_.end() && s->second.waits_until) {
            if (now < *s->second.waits_until)
                return Refused{Refusal::waits, *s->second.waits_until};
            strikes_.erase(s);
        }
        const auto from = peers_.find(peer);
        const std::size_t held = from == peers_.end() ? 0 : from->second.open;
        if (held >= rules_.max_per_peer) return Refused{};
        if (entries_.size() >= rules_.max_total) {
            const auto given_up = victim(held);
            if (given_up == entries_.end()) return Refused{};
            // A first request still awaited when its place goes counts as a slow one: without
            // this, addresses that keep every place churning would never wait.
            if (!given_up->second.served) strike(given_up->second.peer, now);
            evict = std::move(given_up->second.evict);
            forget(given_up);
        }
        id = next_id_++;
        entries_.emplace(id, Entry{peer, false, false, now, {}});
        ++peers_[peer].open;
    }
    if (evict) evict();
    return Slot(shared_from_this(), id);
}

std::size_t ConnectionLimits::open() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

std::size_t ConnectionLimits::waiting() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [peer, counts] : peers_)
        n += counts.waiting;
    return n;
}

void ConnectionLimits::close(std::uint64_t id) {
    std::lock_guard lock(mu_);
    if (const auto it = entries_.find(id); it != entries_.end()) forget(it);
}

void ConnectionLimits::await_request(std::uint64_t id, Clock::Mono since,
                                     std::function<void()> evict) {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) return;
    Entry& entry = it->second;
    if (!entry.waiting) ++peers_[entry.peer].waiting;
    entry.waiting = true;
    entry.since = since;
    entry.evict = std::move(evict);
}

bool ConnectionLimits::request_arrived(std::uint64_t id) {
    std::function<void()> dropped;
    std::lock_guard lock(mu_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    Entry& entry = it->second;
    if (entry.waiting) --peers_[entry.peer].waiting;
    entry.waiting = false;
    entry.served = true;
    // Destroyed after the lock is dropped: `dropped` was made before the guard.
    dropped = std::move(entry.evict);
    entry.evict = nullptr;
    return true;
}

void ConnectionLimits::request_too_slow(std::uint64_t id, Clock::Mono now) {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.waiting) return;
    strike(it->second.peer, now);
}

void ConnectionLimits::strike(const boost::asio::ip::address& peer, Clock::Mono now) {
    if (strikes_.size() >= kStrikesKept) forget_old_strikes(now);
    Strikes& s = strikes_[peer];
    if (s.count == 0 || now - s.first > rules_.slow_head_memory) {
        s.count = 0;
        s.first = now;
    }
    if (++s.count >= rules_.slow_heads_to_wait) {
        s.waits_until = now + rules_.slow_peer_wait;
        s.count = 0;
    }
}

bool ConnectionLimits::evicted(std::uint64_t id) const {
    std::lock_guard lock(mu_);
    return !entries_.contains(id);
}

void ConnectionLimits::forget(std::map<std::uint64_t, Entry>::iterator entry) {
    const auto peer = peers_.find(entry->second.peer);
    if (peer != peers_.end()) {
        if (entry->second.waiting) --peer->second.waiting;
        if (--peer->second.open == 0) peers_.erase(peer);
    }
    entries_.erase(entry);
}

std::map<std::uint64_t, ConnectionLimits::Entry>::iterator ConnectionLimits::victim(
    std::size_t newcomer_open) {
    const boost::asio::ip::address* heaviest = nullptr;
    std::size_t most = 0;
    for (const auto& [address, counts] : peers_) {
        if (counts.waiting > most) {
            most = counts.waiting;
            heaviest = &address;
        }
    }
    // Only an address holding more waiting requests than the newcomer holds connections gives
    // one up: two addresses alike do not take places from each other.
    if (heaviest == nullptr || most <= newcomer_open) return entries_.end();
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const Entry& e = it->second;
        if (!e.waiting || e.peer != *heaviest) continue;
        if (oldest == entries_.end() || e.since < oldest->second.since) oldest = it;
    }
    return oldest;
}

void ConnectionLimits::forget_old_strikes(Clock::Mono now) {
    std::erase_if(strikes_, [&](const auto& item) {
        const Strikes& s = item.second;
        const bool waiting = s.waits_until && now < *s.waits_until;
        return !waiting && now - s.first > rules_.slow_head_memory;
    });
}

}  // namespace kv::web
