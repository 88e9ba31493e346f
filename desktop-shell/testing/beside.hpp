#pragma once
// A program started beside the shell's loop (xdotool, a drag source), which keeps serving the
// display while it runs; ended with SIGTERM if it still runs when the value goes. Main thread
// only.
#include <glib.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop-shell/testing/shell_fixture.hpp"

namespace kv::shell::test {

class Beside {
  public:
    explicit Beside(const std::vector<std::string>& args) {
        std::vector<gchar*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<gchar*>(a.c_str()));
        argv.push_back(nullptr);
        GError* error = nullptr;
        if (!g_spawn_async(nullptr, argv.data(), nullptr,
                           GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                       G_SPAWN_STDOUT_TO_DEV_NULL),
                           nullptr, nullptr, &pid_, &error)) {
            error_ = args.at(0) + ": " + error->message;
            g_error_free(error);
            *ended_ = -1;
            return;
        }
        g_child_watch_add_full(
            G_PRIORITY_DEFAULT, pid_,
            [](GPid pid, gint status, gpointer data) {
                **static_cast<std::shared_ptr<std::optional<int>>*>(data) = status;
                g_spawn_close_pid(pid);
            },
            new std::shared_ptr<std::optional<int>>(ended_),
            [](gpointer data) { delete static_cast<std::shared_ptr<std::optional<int>>*>(data); });
    }
    ~Beside() {
        if (!ended_->has_value() && pid_ > 0) ::kill(pid_, SIGTERM);
    }
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;

    bool ended() const { return ended_->has_value(); }
    // Ended with status 0.
    bool succeeded() const {
        return ended() && **ended_ >= 0 && g_spawn_check_wait_status(**ended_, nullptr);
    }
    // Waits for the end (at most 30 s); true when it exited with 0.
    bool finish(ShellFixture& fixture) {
        fixture.wait([&] { return ended(); }, std::chrono::seconds(30));
        return succeeded();
    }
    // Why it did not start; empty when it did.
    const std::string& error() const { return error_; }

  private:
    GPid pid_ = 0;
    std::shared_ptr<std::optional<int>> ended_ = std::make_shared<std::optional<int>>();
    std::string error_;
};

}  // namespace kv::shell::test
