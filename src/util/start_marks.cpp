#include "util/start_marks.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

namespace kv {

namespace {

double boot_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// When this process started, in ms on the boot clock; read once.
double started_boot_ms() {
    static const double started = [] {
        std::ifstream stat("/proc/self/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) return boot_ms();
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        // The start time is the 22nd field; the rest begins at the 3rd.
        for (int i = 3; i < 22 && rest >> field; ++i) {
        }
        unsigned long long ticks = 0;
        if (!(rest >> ticks)) return boot_ms();
        return static_cast<double>(ticks) * 1e3 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }();
    return started;
}

struct Marks {
    // Once said, the start is over: the marks on every later batch cost a load, not a lock.
    std::atomic<bool> said{false};
    std::mutex mutex;
    std::vector<std::pair<std::string, double>> seen;
};

Marks& marks() {
    static Marks m;
    return m;
}

void note(std::string_view moment, bool again) {
    auto& m = marks();
    if (m.said.load(std::memory_order_relaxed)) return;
    const double at = ms_since_process_start();
    std::lock_guard lock(m.mutex);
    for (auto& [name, ms] : m.seen)
        if (name == moment) {
            if (again) ms = at;
            return;
        }
    m.seen.emplace_back(std::string(moment), at);
}

}  // namespace

double ms_since_process_start() {
    return boot_ms() - started_boot_ms();
}

void mark_start(std::string_view moment) {
    note(moment, false);
}

void mark_start_again(std::string_view moment) {
    note(moment, true);
}

std::string start_marks() {
    auto& m = marks();
    std::vector<std::pair<std::string, double>> seen;
    {
        std::lock_guard lock(m.mutex);
        m.said.store(true, std::memory_order_relaxed);
        seen = m.seen;
    }
    std::stable_sort(seen.begin(), seen.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    std::string out;
    for (const auto& [name, ms] : seen) {
        if (!out.empty()) out += ", ";
        out += name + " " + std::to_string(std::llround(ms));
    }
    return out;
}

}  // namespace kv
