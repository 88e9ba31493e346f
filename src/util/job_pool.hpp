#pragma once
// A few worker threads for blocking jobs (reading files, decoding), owned and joined.
//
// `post` may be called from any thread and never blocks on the work. Threads are started as
// work arrives, never more than the pool's bound, and kept until `stop`. Every posted job gets
// exactly one of its two calls, once: `run()` on a pool thread, or `drop(why)` when the pool will
// not run it: posted after `stop` (dropped on the posting thread), posted when no thread runs
// and none can be started (on the posting thread, with the system's text), or still queued when
// `stop` is called (on the stopping thread). So a job that owes someone an answer gives it in
// `drop` as well.
//
// `stop` (also run by the destructor) drops what is queued, waits for the jobs already running
// and joins every thread: no pool thread outlives it. It must not be called from a pool thread.
// `run` and `drop` catch what they throw; an exception escaping either ends the process through
// std::terminate, as any thread body's would.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kv {

class JobPool {
  public:
    // The text `drop` gets for a job the pool stopped before it ran.
    static constexpr std::string_view kStopped = "the worker pool has stopped";

    // `thread_name` names every thread (at most 15 bytes are kept); `max_threads` is at least 1.
    explicit JobPool(std::string thread_name, std::size_t max_threads = 4);
    ~JobPool();
    JobPool(const JobPool&) = delete;
    JobPool& operator=(const JobPool&) = delete;

    // `run` is called as `run()`, `drop` as `drop(std::string_view why)`.
    template <class Run, class Drop>
    void post(Run run, Drop drop) {
        submit(std::make_unique<Held<Run, Drop>>(std::move(run), std::move(drop)));
    }

    void stop();

    std::size_t max_threads() const { return max_threads_; }

  private:
    struct Job {
        virtual ~Job() = default;
        virtual void run() noexcept = 0;
        virtual void drop(std::string_view why) noexcept = 0;
    };

    template <class Run, class Drop>
    struct Held final : Job {
        Held(Run r, Drop d) : run_(std::move(r)), drop_(std::move(d)) {}
        void run() noexcept override { run_(); }
        void drop(std::string_view why) noexcept override { drop_(why); }
        Run run_;
        Drop drop_;
    };

    void submit(std::unique_ptr<Job> job);
    void work();

    const std::string thread_name_;
    const std::size_t max_threads_;

    std::mutex stop_mu_;  // held through a whole stop, so a second caller waits for the joins
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<Job>> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;  // threads waiting for work
    bool stopped_ = false;
};

}  // namespace kv
