#pragma once
// Test support for tests labelled `audio`: the private PulseAudio daemon that tools/pulse-harness
// starts as their CTest fixture, and null sinks that a test loads and unloads itself.
//
// CTest gives such a test KARVELT_PULSE_DIR, the harness's folder; use_pulse_harness() points
// this process at that daemon (PULSE_SERVER, PULSE_COOKIE, and HOME for the .asoundrc with the
// ALSA `pulse` PCMs) and checks that it answers. Call it before anything in the process talks to
// PulseAudio or ALSA (ALSA reads its configuration once). A test whose daemon is not there must
// fail, never skip. A test that stops the daemon runs one of its own (PrivateDaemon).
#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace kv::test {

// Runs pactl with `args` (already quoted for the shell); its standard output, or nothing when
// it fails.
inline std::optional<std::string> pactl(const std::string& args) {
    const std::string command = "pactl " + args + " 2>/dev/null";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[256];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int status = ::pclose(p);
    if (status != 0) return std::nullopt;
    return out;
}

// Points this process (and the processes it starts) at the daemon tools/pulse-harness runs in
// `dir`.
inline void point_at_daemon(const std::string& dir) {
    ::setenv("PULSE_SERVER", ("unix:" + dir + "/runtime/native").c_str(), 1);
    ::setenv("PULSE_COOKIE", (dir + "/cookie").c_str(), 1);
    ::setenv("HOME", (dir + "/home").c_str(), 1);
    ::unsetenv("PULSE_RUNTIME_PATH");
}

// Empty when this process now talks to the harness's daemon; else what is wrong.
inline std::string use_pulse_harness() {
    const char* dir = std::getenv("KARVELT_PULSE_DIR");
    if (!dir || !*dir) {
        return "KARVELT_PULSE_DIR is not set: run this test through CTest, whose fixture "
               "tools/pulse-harness starts the private PulseAudio daemon";
    }
    const std::string d = dir;
    point_at_daemon(d);
    if (!pactl("info")) return "the private PulseAudio daemon in " + d + " does not answer";
    return {};
}

// A daemon of one test's own, for a test that stops and restarts it: the shared one serves the
// other tests. `harness` is tools/pulse-harness (its path comes from the build), which runs it
// in `dir` with the shared daemon's sinks. Stopped when the object goes; this process is then
// still pointed at the stopped daemon (a fixture's use_pulse_harness points it back).
class PrivateDaemon {
  public:
    PrivateDaemon(std::string harness, const std::filesystem::path& dir)
        : harness_(std::move(harness)), dir_(dir.string()) {}
    ~PrivateDaemon() { stop(); }
    PrivateDaemon(const PrivateDaemon&) = delete;
    PrivateDaemon& operator=(const PrivateDaemon&) = delete;

    // Starts it (a fresh daemon with the same sinks, when it ran) and points this process at
    // it; empty once it answers, else what is wrong.
    std::string start() {
        if (!harness("start")) return "tools/pulse-harness could not start a daemon in " + dir_;
        point_at_daemon(dir_);
        if (!pactl("info")) return "the daemon in " + dir_ + " does not answer";
        return {};
    }

    // Stops it and waits until it has ended; false when the harness failed.
    bool stop() { return harness("stop"); }

  private:
    bool harness(const char* action) {
        const std::string command = "'" + harness_ + "' " + action + " '" + dir_ + "' >/dev/null";
        return std::system(command.c_str()) == 0;
    }

    std::string harness_;
    std::string dir_;
};

// A float32 stereo null sink (norewinds=1) loaded for one test and unloaded when it ends; only
// the module this object loaded is ever unloaded.
class LoadedSink {
  public:
    LoadedSink(std::string name, std::uint32_t rate) : name_(std::move(name)) {
        const auto out = pactl("load-module module-null-sink sink_name=" + name_ +
                               " format=float32le channels=2 rate=" + std::to_string(rate) +
                               " norewinds=1 sink_properties=device.description=" + name_);
        if (out) module_ = std::stoul(*out);
    }
    ~LoadedSink() { unload(); }
    LoadedSink(const LoadedSink&) = delete;
    LoadedSink& operator=(const LoadedSink&) = delete;

    bool loaded() const { return module_.has_value(); }
    const std::string& name() const { return name_; }

    // Unloads the sink now; true when it was loaded and is gone.
    bool unload() {
        if (!module_) return false;
        const bool ok = pactl("unload-module " + std::to_string(*module_)).has_value();
        module_.reset();
        return ok;
    }

  private:
    std::string name_;
    std::optional<unsigned long> module_;
};

}  // namespace kv::test
