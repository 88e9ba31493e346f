#pragma once
// The shell's launch: the edit socket, the GTK main loop with the shell's event handler, the
// process signals that end it, and the first window. `launch_desktop` keeps the main thread
// until the shell ends and then ends the process; `Shell` is the same without the end of the
// process, for tests and benchmarks. Main thread only.
#include <chrono>
#include <functional>
#include <memory>

#include "desktop-shell/app.hpp"
#include "desktop-shell/config.hpp"
#include "desktop-shell/edits.hpp"
#include "dravik/runtime.hpp"

namespace kv::shell {

struct ShellOptions {
    EditSocketOptions edits;
    // SIGTERM, SIGINT and SIGHUP end the loop as a shutdown request.
    bool handle_signals = true;
};

class Shell {
  public:
    // GTK must be initialised. Binds the edit socket (failing to is fatal) and prepares the
    // first window, which the loop makes as it starts.
    Shell(std::unique_ptr<dravik::VirtualDom> dom, Config config, ShellOptions options = {});
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Runs the loop until the shell ends it; its exit code.
    int run();
    // Runs the loop until `done` holds, the shell ends or `limit` passes; whether `done` held.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
    bool ended() const;

    ShellApp& app();
    ShellShared& shared();
    // Posts as any thread would.
    bool post(ShellEvent event);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// Starts GTK and the shell on the main thread, runs it, flushes the log and ends the process
// with the shell's exit code.
[[noreturn]] void launch_desktop(std::unique_ptr<dravik::VirtualDom> dom, Config config);

}  // namespace kv::shell
