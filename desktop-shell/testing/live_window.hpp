#pragma once
// The live window as a user runs it, for the end-to-end test and the live benchmark: the private
// PulseAudio daemon of tools/pulse-harness with a null sink, the real engine (`karvelt --engine`)
// chosen to measure its own pink noise through that sink's monitor, and the window's root in this
// process's shell. Run in a network namespace of its own (the engine's fixed port) on a private
// display. Main thread only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "desktop-shell/testing/shell_fixture.hpp"
#include "desktop-shell/window_host.hpp"
#include "project/names.hpp"
#include "settings/engine.hpp"
#include "ui/link/commands.hpp"
#include "ui/link/probe.hpp"
#include "ui/window/app.hpp"
#include "ui/window/head.hpp"
#include "ui/window/root_state.hpp"
#include "util/process.hpp"
#include "util/testing/scratch.hpp"

extern char** environ;

namespace kv::shell::test {

inline std::optional<std::string> pactl(const std::string& args) {
    FILE* p = ::popen(("pactl " + args + " 2>/dev/null").c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[256];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    if (::pclose(p) != 0) return std::nullopt;
    return out;
}

inline bool engine_listening() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(27430);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// `karvelt --engine` from a copy of the program in `folder` stamped like this executable (the
// window in a test is built into it, and an engine of another build would be asked about
// first), with `env` (the process's own when none). 0 when it did not start. Its standard
// output (the "run" lines for a supervisor) goes to this process's standard error: a
// benchmark's own output is its JSON.
inline pid_t start_stamped_engine(const std::string& karvelt, const std::filesystem::path& folder,
                                  char** env = nullptr) {
    const auto copy = folder / "karvelt";
    std::filesystem::copy_file(karvelt, copy, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::last_write_time(copy, std::filesystem::last_write_time("/proc/self/exe"));
    char arg0[] = "karvelt";
    char arg1[] = "--engine";
    char* argv[] = {arg0, arg1, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    pid_t pid = 0;
    const int failed =
        ::posix_spawn(&pid, copy.c_str(), &actions, nullptr, argv, env ? env : environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed != 0 ? 0 : pid;
}

// SIGTERM, as a session's end sends it: the engine saves what it must and goes; SIGKILL when it
// has not gone within `wait`.
inline void end_engine(pid_t pid, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    for (auto waited = std::chrono::milliseconds(0);
         waited < wait && ::waitpid(pid, &status, WNOHANG) == 0;
         waited += std::chrono::milliseconds(50))
        ::usleep(50000);
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
}

// `karvelt --engine` run as built (a window whose probe takes that file's stamp counts it as its
// own build), its output dropped; ended and reaped by `end`, with SIGTERM when the value goes.
class EngineProcess {
  public:
    explicit EngineProcess(const std::string& karvelt) {
        const char* argv[] = {karvelt.c_str(), "--engine", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&pid_, karvelt.c_str(), &actions, nullptr, const_cast<char**>(argv),
                          environ) != 0)
            pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~EngineProcess() { end(SIGTERM); }
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    // 0 when it did not start, or once ended.
    pid_t pid() const { return pid_; }
    void end(int signal) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

  private:
    pid_t pid_ = 0;
};

// The State of the engine on its own port, from a connection of this caller's; none when no
// engine answered within `limit`.
inline std::optional<proto::State> engine_state(
    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        ui::link::Probe p = ui::link::probe_engine({});
        if (auto* c = std::get_if<ui::link::probe::Connected>(&p)) return std::move(c->state);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

// Every line the engines have logged in the configuration folder `config`.
inline std::string engine_log(const std::filesystem::path& config) {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(config / "logs", ec)) {
        if (!e.path().filename().string().starts_with("karvelt-engine")) continue;
        std::ifstream in(e.path());
        std::stringstream s;
        s << in.rdbuf();
        all += s.str();
    }
    return all;
}

// The shell's configuration for the program's window: its title, 1280 x 800 and the window's
// head; without decorations (and so without a menu bar) unless asked.
inline Config window_config(bool decorations = false) {
    Config config;
    WindowAttributes attributes;
    attributes.title = "Karvelt";
    attributes.inner_size = Size{1280, 800};
    attributes.decorations = decorations;
    config.set_window(attributes);
    config.custom_head = ui::window::window_head();
    return config;
}

// A real window against a real engine: `karvelt --engine` run as built on the fake sound world
// with a private configuration folder, and the window's root in this process's shell, whose
// probe counts that engine as its own build. Main thread only.
class EngineWindowRig {
  public:
    EngineWindowRig() = default;
    EngineWindowRig(const EngineWindowRig&) = delete;
    EngineWindowRig& operator=(const EngineWindowRig&) = delete;
    ~EngineWindowRig() { close(); }

    // The window, then the engine, then the process's link; for a test whose own members the
    // window calls into, before they go.
    void close() {
        fixture.reset();
        engine.reset();
        ui::link::detail::reset_process_link_for_tests();
    }

    // Where the engine looks for projects; made when first asked.
    std::filesystem::path projects() const {
        const auto folder =
            project::projects_folder(home.path() / "velmora" / "karvelt" / "config");
        std::filesystem::create_directories(folder);
        return folder;
    }

    // Starts the engine, waits until it answers on its port, then shows the window's root with
    // `shell_config`. Empty when so, else what is wrong.
    std::string open(const std::string& karvelt, Config shell_config) {
        if (accessible)
            ::unsetenv("NO_AT_BRIDGE");
        else
            ::setenv("NO_AT_BRIDGE", "1", 1);
        if (!start_gtk()) return "no display";
        engine = std::make_unique<EngineProcess>(karvelt);
        if (engine->pid() <= 0) return "the engine did not start";
        if (!engine_state()) return "the engine did not come up";

        ui::window::AppOptions options;
        options.link.probe.own_stamp = modification_seconds(karvelt);
        options.link.spawn_supervisor = [this] { ++spawns; };
        options.host = window_host();
        options.on_render = [this](const ui::window::Root& root) {
            if (state) return;
            state = root.state;
            if (first_render) first_render(root);
        };
        auto dom = std::make_unique<dravik::VirtualDom>(ui::window::app);
        dom->provide_root_context(std::move(options));
        fixture = std::make_unique<ShellFixture>(std::move(dom), std::move(shell_config));
        return {};
    }

    // Until the page shows the root and the window's link to the engine is up. Empty when so,
    // else what is wrong.
    std::string wait_linked() {
        // As long as the link is given: on a machine busy several times over, the web process
        // and the page's first batch take far longer than on a quiet one.
        if (!fixture->wait([&] { return state && fixture->page_has(".kv-container"); },
                           std::chrono::seconds(30)))
            return "the window's page never showed the root";
        if (!fixture->wait([] { return ui::link::link_connected.load(); },
                           std::chrono::seconds(30)))
            return "the window never linked to the engine";
        return {};
    }

    // The window on the session's accessibility bus, set before `open` (GTK starts once per
    // process, so the first rig of a process decides); off, it stays off the bus.
    bool accessible = false;
    kv::test::ScratchDir home;
    kv::test::ScopedEnv xdg{"XDG_CONFIG_HOME", home.path().string()};
    kv::test::ScopedEnv audio{"KARVELT_AUDIO", std::string("fake")};
    // Called with the root at its first render (its keys and state to hook).
    std::function<void(const ui::window::Root&)> first_render;
    std::unique_ptr<EngineProcess> engine;
    std::unique_ptr<ShellFixture> fixture;
    std::optional<ui::state::WindowState> state;
    // How often the window asked for the supervisor (the rig starts the engine itself).
    int spawns = 0;
};

// What the window rigs share: a private home whose configuration folder the engine uses, and
// the shell with the window's root.
class WindowRigBase {
  public:
    std::filesystem::path config() const { return home.path() / "velmora" / "karvelt" / "config"; }

    std::string engine_log() const { return test::engine_log(config()); }
    // The engine's whole log, for a failed test: the engine is ended first, so that its last
    // lines have reached the file.
    std::string ended_engine_log() {
        end_engine(std::exchange(engine_pid, 0));
        return engine_log();
    }

    // The engine the rig started; 0 when none runs.
    pid_t engine_pid = 0;

    kv::test::ScratchDir home;
    std::unique_ptr<ShellFixture> fixture;
    WebviewInstance* window = nullptr;

  protected:
    // The shell on `dom`, once its page shows the root and the window is on screen. Empty when
    // so, else what is wrong.
    std::string show(std::unique_ptr<dravik::VirtualDom> dom, Config shell_config) {
        fixture = std::make_unique<ShellFixture>(std::move(dom), std::move(shell_config));
        if (!fixture->wait(
                [&] { return fixture->page_html().find("kv-container") != std::string::npos; },
                std::chrono::seconds(30)))
            return "the window's page never showed the root";
        window = fixture->window();
        if (!fixture->wait([&] { return window->native.window->visible(); }))
            return "the window never showed";
        return {};
    }
};

class LiveWindowRig : public WindowRigBase {
  public:
    // `karvelt`: the program's path; `average_secs` the engine's averaging time. Empty when all
    // is set up, else what is wrong.
    std::string set_up(const std::string& karvelt, float average_secs = 0.5f) {
        karvelt_ = karvelt;
        const char* dir = std::getenv("KARVELT_PULSE_DIR");
        if (!dir || !*dir) return "KARVELT_PULSE_DIR is not set: tools/pulse-harness gives it";
        const std::string d = dir;
        // Inherited by the engine.
        ::setenv("PULSE_SERVER", ("unix:" + d + "/runtime/native").c_str(), 1);
        ::setenv("PULSE_COOKIE", (d + "/cookie").c_str(), 1);
        ::unsetenv("PULSE_RUNTIME_PATH");
        if (!pactl("info")) return "the private PulseAudio daemon in " + d + " does not answer";
        const auto module = pactl(
            "load-module module-null-sink sink_name=kv_live format=float32le channels=2 "
            "rate=48000 norewinds=1 sink_properties=device.description=kv_live");
        if (!module) return "no null sink";
        sink_module_ = std::stoul(*module);

        // The input chosen: the sink's monitor as the microphone, the generator's own signal
        // as the reference, pink noise played into the sink.
        auto s = settings::EngineSettings::defaults();
        s.host = "PulseAudio";
        s.device = "pulse:kv_live.monitor";
        s.out_device = "pulse:kv_live";
        s.out_channels = {0};
        s.mic_channel = 0;
        s.ref_internal = true;
        s.signal = tf::Signal::Pink;
        s.gen_db = -12.0f;
        s.average_secs = average_secs;
        std::filesystem::create_directories(config());
        settings::EngineSettings::save(config() / "engine.ron", s);
        return set_up_window();
    }

    // The window alone, for an engine that the caller serves on the engine's port. Empty when
    // it shows, else what is wrong.
    std::string set_up_window() {
        ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        if (!start_gtk()) return "no display";
        auto dom = std::make_unique<dravik::VirtualDom>(ui::window::app);
        ui::window::AppOptions options;
        options.link.spawn_supervisor = [] {};  // the rig starts the engine itself
        options.link.start_wait = std::chrono::milliseconds(0);
        options.host = window_host();
        // A web remote on the longest of LAN addresses: the Config tab shows its card.
        options.remote_probe = [] {
            return std::vector<std::string>{"http://192.168.100.200:27431"};
        };
        dom->provide_root_context(std::move(options));
        return show(std::move(dom), window_config());
    }

    // The engine from a copy of the program stamped like this executable: the window here is
    // built into the test, and an engine of another build would be asked about first.
    std::string start_engine() {
        engine_pid = start_stamped_engine(karvelt_, home.path());
        if (engine_pid == 0) return "the engine did not start";
        if (!fixture->wait(engine_listening, std::chrono::seconds(20)))
            return "the engine does not listen";
        return {};
    }

    // Runs `xdotool` against the window (%1); false when it failed.
    bool xdotool(const std::string& args) {
        const std::string command =
            "xdotool search --sync --onlyvisible --name '^Karvelt' " + args + " >/dev/null";
        const bool ok = std::system(command.c_str()) == 0;
        fixture->wait([] { return false; }, std::chrono::milliseconds(100));
        return ok;
    }
    bool key(const std::string& name) {
        if (!xdotool("windowfocus --sync %1")) return false;
        const bool ok = std::system(("xdotool key " + name).c_str()) == 0;
        fixture->wait([] { return false; }, std::chrono::milliseconds(100));
        return ok;
    }

    ~LiveWindowRig() {
        fixture.reset();
        end_engine(engine_pid);
        if (sink_module_) pactl("unload-module " + std::to_string(*sink_module_));
        // A later rig in this process (the benchmark runs several) starts as a fresh process.
        ui::link::detail::reset_process_link_for_tests();
    }

  private:
    std::string karvelt_;
    std::optional<unsigned long> sink_module_;
};

}  // namespace kv::shell::test
