// The one executable and its four processes: the command line chooses the mode, each mode sets up
// its log and panic reporting and hands over to its body.
#include <dlfcn.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.hpp"
#include "log/log.hpp"
#include "supervisor/modes.hpp"
#include "supervisor/session.hpp"
#include "supervisor/tray/tray.hpp"
#include "util/process.hpp"
#include "util/version.hpp"
#include "web/addresses.hpp"
#include "web/web_main.hpp"

namespace {

namespace sv = kv::supervisor;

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
    // The menu's page line: where tablets open the remote, found as the web process finds it.
    end_process(sv::tray::run_tray({
        .exe = {},
        .page_installed = [] { return kv::web::find_page_dir().has_value(); },
        .lan_urls = [] { return kv::web::lan_urls(); },
    }));
}

[[noreturn]] void web_mode(std::string_view prefix) {
    kv::log::park_log_guard(kv::log::init_logging(prefix));
    kv::log::install_panic_hook();
    const int code = kv::web::web_main();
    kv::log::flush_log_guard();
    end_process(code);
}

// The window's body is a module beside the program, so that GTK and WebKit load in this mode
// only (see src/window_main.cpp).
[[noreturn]] void window_mode(std::string_view prefix) {
    using Entry = int (*)(const char* log_prefix);
    const std::filesystem::path module =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "karvelt-window.so";
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto entry = handle ? reinterpret_cast<Entry>(::dlsym(handle, "karvelt_window_main")) : nullptr;
    if (!entry) {
        const char* why = ::dlerror();
        kv::log::park_log_guard(kv::log::init_logging(prefix));
        kv::log::log_target("karvelt::window")
            .error("the window cannot start: {}", why ? why : "no entry in its module");
        std::fprintf(stderr, "karvelt: the window cannot start: %s\n",
                     why ? why : "no entry in its module");
        kv::log::flush_log_guard();
        end_process(1);
    }
    end_process(entry(std::string(prefix).c_str()));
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
