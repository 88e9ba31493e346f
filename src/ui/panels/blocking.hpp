#pragma once
// Blocking work for window tasks: a job goes to the window's pool for blocking work and the task
// waits for its result on a oneshot, so the interface thread never blocks.
//
// Threads: `run_blocking` is awaited by tasks on the interface thread; the job runs on a worker
// of the pool. A job whose task was dropped before a worker took it up never runs, so a dropped
// task starts nothing more; a job already running finishes and its result is dropped.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/thread_pool.hpp>

#include "dravik/channels.hpp"
#include "dravik/task.hpp"
#include "log/log.hpp"

namespace kv::ui::panels {

// Starts a task in the root's scope: it outlives the component whose handler started it (a
// card's button, a dialog, a row of a list) and ends with the window. Interface thread only.
void spawn_at_root(dravik::Task<void> task);

// Hands a job to the pool's workers; callable from any thread. The pool must outlive its jobs.
using BlockingPool = std::function<void(std::function<void()> job)>;

// The pool of a running asio thread pool.
BlockingPool blocking_pool(boost::asio::thread_pool& pool);

// The job's result, or none when it panicked (reported under `what`).
template <class T>
dravik::Task<std::optional<T>> run_blocking(BlockingPool pool, std::string what,
                                            std::function<T()> job) {
    auto [sender, receiver] = dravik::oneshot<T>();
    auto done = std::make_shared<std::optional<dravik::OneshotSender<T>>>(std::move(sender));
    pool([done, job = std::move(job), what = std::move(what)] {
        // The receiver lives in the waiting task's frame: gone means the task was dropped.
        if (!(*done)->receiver_gone()) log::run_guarded(what, [&] { (*done)->send(job()); });
        // Closes the channel, so a task whose job panicked wakes with none.
        done->reset();
    });
    co_return co_await receiver.recv();
}

}  // namespace kv::ui::panels
