#include "audio/priority.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "log/log.hpp"

namespace kv::audio {

namespace {

constexpr std::string_view kTarget = "Karvelt::audio::priority";

// Below a sound server's own real-time threads (PulseAudio and PipeWire take 5 and up by
// default, rtkit grants up to 20), so that a stream never holds off the server that feeds it.
constexpr int kStreamRtPriority = 4;
constexpr int kStreamNice = -11;
constexpr int kAnalysisNice = -10;

std::atomic<bool> g_rt_refusal_logged{false};
std::atomic<bool> g_nice_refusal_logged{false};

void log_once(std::atomic<bool>& logged, std::string_view what, int error) {
    if (logged.exchange(true)) return;
    log::log_target(kTarget).info(log::with_fields(
        what, {{"err", std::strerror(error)}, {"note", "carrying on at normal priority"}}));
}

bool real_time() {
    sched_param p{};
    p.sched_priority = kStreamRtPriority;
    // Reset on fork: a child process never inherits a real-time thread.
    const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &p);
    if (rc == 0) return true;
    log_once(g_rt_refusal_logged, "real-time priority not granted", rc);
    return false;
}

bool nice_to(int nice) {
    // On Linux a nice value belongs to the thread whose id is given.
    const auto tid = static_cast<id_t>(::gettid());
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, tid);
    if (errno == 0 && now <= nice) return true;
    if (::setpriority(PRIO_PROCESS, tid, nice) == 0) return true;
    log_once(g_nice_refusal_logged, "raised priority not granted", errno);
    return false;
}

}  // namespace

PriorityGranted raise_thread_priority(ThreadUrgency urgency) {
    if (urgency == ThreadUrgency::Stream && real_time()) return PriorityGranted::RealTime;
    const int nice = urgency == ThreadUrgency::Stream ? kStreamNice : kAnalysisNice;
    return nice_to(nice) ? PriorityGranted::Raised : PriorityGranted::None;
}

}  // namespace kv::audio
