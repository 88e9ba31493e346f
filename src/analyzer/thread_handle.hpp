#pragma once
// The owner's hold on a thread that takes commands: the sending end of its channel, the record
// it shares, and the thread itself. Moving hands all three over; dropping the handle, assigning
// over it or stop() sends `Stop` and waits for the thread.
//
// Threads: the owner thread's, as the handles built on it.
#include <memory>
#include <thread>
#include <utility>

#include "util/channel.hpp"

namespace kv::analyzer {

template <class Command, class Stop, class Shared>
class ThreadHandle {
  public:
    ThreadHandle(ThreadHandle&&) noexcept = default;
    ThreadHandle& operator=(ThreadHandle&& other) noexcept {
        if (this != &other) {
            stop();
            tx_ = std::move(other.tx_);
            shared_ = std::move(other.shared_);
            thread_ = std::move(other.thread_);
        }
        return *this;
    }
    ~ThreadHandle() { stop(); }

    // Queues a command for the thread. False when the thread has ended (the command is dropped).
    // GCC 12 at -O3 takes the reply end inside a command moved on from one variant to the next
    // for one that may be unmade: a false -Wmaybe-uninitialized, silenced here alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    bool send(Command command) const {
        return tx_.send(std::move(command));
    }
#pragma GCC diagnostic pop

    // Sends Stop and waits for the thread; a second call does nothing.
    void stop() {
        tx_.send(Stop{});
        tx_ = Sender<Command>();
        if (thread_.joinable()) thread_.join();
    }

    const std::shared_ptr<Shared>& shared() const {
        return shared_;
    }

  protected:
    ThreadHandle() = default;

    Sender<Command> tx_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace kv::analyzer
