#include "util/job_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace kv {

JobPool::JobPool(std::string thread_name, std::size_t max_threads)
    : thread_name_(std::move(thread_name).substr(0, 15)),
      max_threads_(std::max<std::size_t>(max_threads, 1)) {}

JobPool::~JobPool() {
    stop();
}

void JobPool::submit(std::unique_ptr<Job> job) {
    std::string why;
    {
        std::lock_guard lock(mu_);
        if (stopped_) {
            why = kStopped;
        } else {
            queue_.push_back(std::move(job));
            if (idle_ >= queue_.size() || threads_.size() >= max_threads_) {
                cv_.notify_one();
                return;
            }
            try {
                // Started under the lock: the new thread waits for it before taking work.
                threads_.emplace_back([this] { work(); });
                return;
            } catch (const std::system_error& e) {
                // A running thread gets to the job in its turn; with none, nobody would.
                if (!threads_.empty()) {
                    cv_.notify_one();
                    return;
                }
                job = std::move(queue_.back());
                queue_.pop_back();
                why = e.code().message();
            }
        }
    }
    job->drop(why);
}

void JobPool::work() {
    ::pthread_setname_np(::pthread_self(), thread_name_.c_str());
    std::unique_lock lock(mu_);
    for (;;) {
        ++idle_;
        cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
        --idle_;
        if (stopped_) return;  // what is still queued is stop's to drop
        std::unique_ptr<Job> job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job->run();
        job.reset();  // what the job holds goes now, not when the next one arrives
        lock.lock();
    }
}

void JobPool::stop() {
    std::lock_guard stopping(stop_mu_);
    std::deque<std::unique_ptr<Job>> queued;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
        queued.swap(queue_);
        threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& job : queued) {
        job->drop(kStopped);
        job.reset();
    }
    for (auto& t : threads)
        t.join();
}

}  // namespace kv
