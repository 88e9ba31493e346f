#pragma once
// A busy machine for benchmarks: as many busy-looping processes as the machine has cores, at the
// caller's priority, each ended by its pid when the value goes; none when not asked.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace kv::shell::test {

class Hog {
  public:
    explicit Hog(bool on) {
        if (!on) return;
        const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
        for (long i = 0; i < cores; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                volatile unsigned long spin = 0;
                for (;;)
                    spin = spin + 1;
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~Hog() {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    Hog(const Hog&) = delete;
    Hog& operator=(const Hog&) = delete;

  private:
    std::vector<pid_t> pids_;
};

}  // namespace kv::shell::test
