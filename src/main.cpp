// The one executable and its four processes: the command line chooses the mode, each mode sets up
// its log and panic reporting and hands over to its body.
#include <signal.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "engine/engine.hpp"
#include "log/log.hpp"
#include "supervisor/association.hpp"
#include "supervisor/modes.hpp"
#include "supervisor/session.hpp"
#include "supervisor/tray/tray.hpp"
#include "supervisor/window_mode.hpp"
#include "util/process.hpp"
#include "util/version.hpp"
#include "web/web_main.hpp"

namespace {

namespace sv = kv::supervisor;

// A mode whose body is not in this build yet says so and fails.
int missing_body(std::string_view what) {
    std::fprintf(stderr, "karvelt: %.*s is not in this build yet\n", static_cast<int>(what.size()),
                 what.data());
    return 1;
}

[[noreturn]] void end_process(int code) {
    std::fflush(nullptr);
    // Threads that live as long as the process (the web child keeper, readers) may still run;
    // nothing is torn down under them.
    std::_Exit(code);
}

int engine_mode(std::string_view prefix) {
    std::optional<kv::log::LogGuard> guard = kv::log::init_logging(prefix);
    kv::log::install_panic_hook();
    const int code = kv::engine::run_engine();
    guard.reset();
    return code;
}

[[noreturn]] void supervisor_mode(std::string_view prefix) {
    // Before the log's writer thread starts, so that no thread but the watcher takes them.
    sv::block_session_signals();
    std::optional<kv::log::LogGuard> guard = kv::log::init_logging(prefix);
    kv::log::install_panic_hook();
    kv::log::park_log_guard(std::move(guard));
    end_process(sv::tray::run_tray({}));
}

[[noreturn]] void web_mode(std::string_view prefix) {
    kv::log::park_log_guard(kv::log::init_logging(prefix));
    kv::log::install_panic_hook();
    const int code = kv::web::web_main();
    kv::log::flush_log_guard();
    end_process(code);
}

[[noreturn]] void window_mode(std::string_view prefix) {
    kv::log::park_log_guard(kv::log::init_logging(prefix));
    kv::log::install_panic_hook();
    sv::queue_opened_files(sv::file_arguments(kv::process_args()));
    std::thread association;
    try {
        association = std::thread(sv::register_file_association);
    } catch (const std::system_error&) {
        kv::log::panic("failed to spawn thread");
    }
    // Until the window itself is in this build, wait for the association instead of cutting it
    // off by ending at once.
    association.join();
    const int code = missing_body("the window");
    kv::log::flush_log_guard();
    end_process(code);
}

}  // namespace

int main() {
    kv::build_stamp();
    // A peer that goes away mid-write is an error return, never the end of the process.
    ::signal(SIGPIPE, SIG_IGN);

    const auto args = kv::process_args();
    if (kv::has_arg("--version")) {
        const std::string_view v = kv::version();
        std::printf("karvelt %.*s\n", static_cast<int>(v.size()), v.data());
        return 0;
    }
    const sv::ModeChoice choice = sv::choose_mode(args);
    switch (choice.mode) {
        case sv::Mode::Supervisor:
            supervisor_mode(choice.log_prefix);
        case sv::Mode::Engine:
            // The device-list thread lives as long as the process, using the audio layer.
            end_process(engine_mode(choice.log_prefix));
        case sv::Mode::Web:
            web_mode(choice.log_prefix);
        case sv::Mode::Window:
            window_mode(choice.log_prefix);
    }
    return 1;
}
