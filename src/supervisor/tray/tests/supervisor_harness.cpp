// The supervisor process as the program's `--engine --supervise` mode sets it up, with another
// program (the fake child) as the engine, web remote and window it starts.
//   supervisor_harness <program>
#include <signal.h>

#include <cstdio>

#include "log/log.hpp"
#include "supervisor/session.hpp"
#include "supervisor/tray/tray.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: supervisor_harness <program>\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    kv::supervisor::block_session_signals();
    auto guard = kv::log::init_logging("karvelt-supervisor");
    kv::log::install_panic_hook();
    kv::log::park_log_guard(std::move(guard));
    const int code = kv::supervisor::tray::run_tray(
        {.exe = argv[1], .page_installed = [] { return true; }, .lan_urls = {}});
    std::fflush(nullptr);
    std::_Exit(code);
}
