#pragma once
// The `--engine --supervise` process body: a tray icon with its menu (GTK and an application
// indicator) on the main thread, the supervisor loop on a thread beside it. Without a display the
// supervisor runs alone on the main thread.
//
// Threads: run_tray must be called on the main thread, after block_session_signals and before any
// other thread of the process starts. All GTK calls stay on the main thread; other threads post
// to it.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kv::supervisor::tray {

struct TrayOptions {
    // The program started as engine, web remote and window; empty: this process's executable.
    std::filesystem::path exe;
    // Whether the web remote has a page folder to serve, and this machine's addresses of that
    // page, for the menu's second line. Asked at each refresh, on the main thread.
    std::function<bool()> page_installed;
    std::function<std::vector<std::string>()> lan_urls;
};

// Returns the supervisor's exit code (0, or 1 when the program to run cannot be found); with a
// tray the process ends inside, with the same code, once the supervisor has ended.
int run_tray(TrayOptions options = {});

}  // namespace kv::supervisor::tray
