#pragma once
// One connection to the PulseAudio server: a threaded mainloop and a context on it. Listing,
// each stream and the device watch own one each, so none waits for another's server round trips.
//
// Every libpulse call on the context or its streams happens either on the loop's own thread (in
// a callback) or under the loop's lock (Connection::Lock). `wait` must be called with the lock
// held; it lets go of the lock while it waits.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "util/result.hpp"

namespace kv::audio::pulse::detail {

class Connection {
  public:
    using Deadline = std::chrono::steady_clock::time_point;

    // Connects without spawning a server; fails with libpulse's text ("Connection refused", or
    // "Timeout" when the server has not answered by the deadline).
    static Result<std::unique_ptr<Connection>> open(const char* client_name, Deadline deadline);

    // Disconnects the context and stops the loop's thread: no callback runs once it returns.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

    class Lock {
      public:
        explicit Lock(const Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        pa_threaded_mainloop* loop_;
    };

    // Waits until `done()` holds or the deadline passes; true when it holds. Callbacks that
    // change what `done` reads call signal().
    bool wait(const std::function<bool()>& done, Deadline deadline);
    // Wakes the waiters; on the loop's thread only.
    void signal() { pa_threaded_mainloop_signal(loop_, 0); }

    // Runs an operation to its end: `start` issues it (under the lock, which the caller holds)
    // and its completion callback sets the flag it is given. False when it could not be issued
    // or did not end by the deadline; it is cancelled then.
    bool run(const std::function<pa_operation*(bool* done)>& start, Deadline deadline);

    // libpulse's text for the context's last error.
    std::string error_text() const;

    // Called on the loop's thread when the context fails or ends while connected, until the
    // destructor starts. Set under the lock.
    void on_lost(std::function<void()> f) { on_lost_ = std::move(f); }

  private:
    Connection() = default;
    static void state_changed(pa_context* c, void* self);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool closing_ = false;
    std::function<void()> on_lost_;
};

// libpulse's text for an error code.
std::string error_text(int code);

}  // namespace kv::audio::pulse::detail
