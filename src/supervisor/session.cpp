#include "supervisor/session.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "log/log.hpp"
#include "supervisor/stop.hpp"

namespace kv::supervisor {

namespace {

sigset_t session_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void block_session_signals() {
    const sigset_t set = session_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watch_session_signals(std::shared_ptr<Supervisor> sup) {
    std::thread([sup = std::move(sup)] {
        const sigset_t set = session_signals();
        bool ending = false;
        for (;;) {
            int sig = 0;
            if (::sigwait(&set, &sig) != 0) continue;
            spdlog::logger& log = log::log_target(kTrayLogTarget);
            if (!ending) {
                ending = true;
                log.info("tray: the session ends");
                sup->quit_requested.store(true);
                start_stop_worker(sup);
                continue;
            }
            log.warn("tray: asked again to end: the engine is killed");
            if (auto engine = sup->engine_child()) kill_process(*engine);
            log::flush_log_guard();
            std::fflush(nullptr);
            // Other threads still run; the process ends here without unwinding anything under
            // them.
            ::_exit(0);
        }
    }).detach();
}

}  // namespace kv::supervisor
