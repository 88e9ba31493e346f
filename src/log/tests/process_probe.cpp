// A small program the process tests start, so that set-up done once per process (logging, the
// terminate handler, the write counter, the command line) is seen fresh each time.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <spdlog/spdlog.h>

#include "log/log.hpp"
#include "util/files.hpp"
#include "util/process.hpp"

namespace {

int log_scenario(std::string_view prefix, std::string_view scenario) {
    auto guard = kv::log::init_logging(prefix);
    std::printf("%s\n", guard ? "guard" : "no guard");
    std::fflush(stdout);
    kv::log::install_panic_hook();
    auto& root = kv::log::log_target(kv::log::kLogRootTarget);

    if (scenario == "lines") {
        kv::log::log_target("Karvelt::engine::owner")
            .info("{}", kv::log::with_fields("engine started", {{"port", "27430"}}));
        kv::log::log_target("Karvelt::engine::owner").debug("hidden debug");
        kv::log::log_target("Karvelt::engine::owner").trace("hidden trace");
        kv::log::log_target("Karvelt::engine::server")
            .warn("bad line from peer: {}", kv::log::escape_control("peer\nsent \x1b[2J"));
        spdlog::info("from the default logger");
        spdlog::debug("hidden default debug");
        root.error("last");
        return 0;
    }
    if (scenario == "panic") {
        root.info("before");
        kv::log::panic("engine thread failed");
    }
    if (scenario == "uncaught-in-thread") {
        root.info("before");
        std::thread([] { throw std::runtime_error("stream lost"); }).join();
        return 0;
    }
    if (scenario == "guarded-thread") {
        bool returned = true;
        std::thread([&] {
            returned =
                kv::log::run_guarded("engine", [] { throw std::runtime_error("stream lost"); });
        }).join();
        std::printf("returned=%d\n", returned ? 1 : 0);
        root.info("after");
        return 0;
    }
    if (scenario == "twice") {
        auto second = kv::log::init_logging(prefix);
        return 0;
    }
    if (scenario == "flush-twice") {
        kv::log::park_log_guard(std::move(guard));
        root.info("parked");
        kv::log::flush_log_guard();
        root.info("after flush");
        kv::log::flush_log_guard();
        std::printf("done\n");
        return 0;
    }
    std::fprintf(stderr, "unknown scenario\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "log" && argc == 4) return log_scenario(argv[2], argv[3]);
    if (mode == "write-atomic" && argc == 3) {
        for (const char* bytes : {"first", "second"}) {
            auto written = kv::write_atomic(argv[2], bytes);
            if (!written) {
                std::fprintf(stderr, "%s\n", written.error().c_str());
                return 1;
            }
        }
        return 0;
    }
    if (mode == "has-arg") {
        for (const char* flag : {"--engine", "--supervise", "--web", "--child"}) {
            std::printf("%s=%d\n", flag, kv::has_arg(flag) ? 1 : 0);
        }
        return 0;
    }
    std::fprintf(stderr,
                 "usage: process_probe log <prefix> <scenario> | write-atomic <path> | "
                 "has-arg ...\n");
    return 2;
}
