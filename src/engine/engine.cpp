#include "engine/engine.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "audio/layer.hpp"
#include "engine/owner.hpp"
#include "log/log.hpp"
#include "settings/file.hpp"

namespace kv::engine {

namespace asio = boost::asio;

namespace {

spdlog::logger& server_log() {
    return log::log_target(kServerLogTarget);
}

AudioRuntime& audio_of(const EngineOptions& options) {
    if (options.audio) return *options.audio;
    static const std::unique_ptr<AudioRuntime> process = layer_audio(audio::audio_layer());
    return *process;
}

// Export jobs of every connection share these; each connection runs one at a time.
constexpr int kBlockingThreads = 2;

}  // namespace

void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        server_log().warn("open file limit not raised: {}",
                          std::error_code(errno, std::system_category()).message());
    }
}

StartedEngine start_engine(const EngineOptions& options) {
    auto [owner_tx, owner_rx] = channel<OwnerMsg>();
    auto [frames_tx, frames_rx] = latest<FramesValue>(make_frames(proto::Frames{}));

    EngineState state = initial_state(settings::load_engine_settings());
    state.audio = &audio_of(options);
    state.clock = options.clock;
    state.timing = options.timing;
    state.run_line_fd = options.run_line_fd;
    state.owner_tx = owner_tx;
    state.frames_tx = std::move(frames_tx);

    auto [disk_tx, disk_rx] = channel<project::DiskMsg>();
    state.disk_jobs = std::move(disk_tx);
    auto disk = project::start_project_disk(
        std::move(disk_rx),
        [owner = owner_tx](project::Saved saved) {
            // Once the owner has gone the report is dropped.
            owner.send(OwnerMsg(std::move(saved)));
        },
        options.disk_io);
    if (!disk) log::panic("spawn project disk thread: " + disk.error());

    std::thread devices;
    try {
        devices = std::thread([audio = state.audio, owner = owner_tx]() mutable {
            log::run_guarded("devices",
                             [&] { owner::watch_audio_devices(*audio, std::move(owner)); });
        });
    } catch (const std::system_error& e) {
        log::panic(std::string("spawn device-list thread: ") + e.what());
    }

    // Connections subscribe through the owner; the ring's first receiver is not needed.
    state.deltas_tx = std::move(broadcast<PublishedDelta>(kDeltaRingSize).first);

    auto panicked = std::make_shared<bool>(false);
    std::thread engine;
    try {
        engine = std::thread(
            [state = std::move(state), messages = std::move(owner_rx), panicked]() mutable {
                ::pthread_setname_np(::pthread_self(), "engine");
                // A panic drops the state while it unwinds, which closes the channels: the server
                // ends as after a normal stop.
                *panicked = !log::run_guarded(
                    "engine", [&] { owner::run(std::move(state), std::move(messages)); });
            });
    } catch (const std::system_error& e) {
        log::panic(std::string("spawn engine thread: ") + e.what());
    }
    return StartedEngine{std::move(owner_tx), std::move(frames_rx), std::move(engine), panicked,
                         std::move(*disk),    std::move(devices)};
}

int run_engine(const EngineOptions& options) {
    server_log().info("engine starting, pid {}", ::getpid());
    raise_open_file_limit();

    auto bound = bind_listener(options.port);
    if (!bound) {
        if (bound.error().in_use) {
            server_log().warn("port {} is taken by another engine, exiting", options.port);
            return 3;
        }
        server_log().error("engine cannot listen on port {}: {}", options.port, bound.error().text);
        return 1;
    }
    const int listener = *bound;
    const int flags = ::fcntl(listener, F_GETFL);
    if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0) {
        server_log().error("engine socket: {}",
                           std::error_code(errno, std::system_category()).message());
        ::close(listener);
        return 1;
    }

    // Destroyed in reverse: the blocking pool (finishing its jobs) before the io_context.
    std::optional<asio::io_context> io;
    std::optional<asio::thread_pool> blocking;
    std::optional<StopSignals> signals;
    try {
        io.emplace(1);
        blocking.emplace(kBlockingThreads);
        // From here to the end of the process the stop signals are caught.
        if (options.stop_signals) signals.emplace(*io);
    } catch (const std::exception& e) {
        server_log().error("engine socket runtime: {}", e.what());
        ::close(listener);
        return 1;
    }

    StartedEngine engine = start_engine(options);
    engine.devices.detach();
    server_log().info("engine listening on 127.0.0.1:{}", listening_port(listener));
    if (signals) signals->watch(engine.owner);
    const Sender<OwnerMsg> owner = engine.owner;

    std::optional<bool> served;
    asio::co_spawn(
        *io,
        serve_engine(listener, std::move(engine.owner), std::move(engine.frames), *blocking,
                     ServeOptions{options.timing.drain, options.timing.accept_pause}),
        [&](std::exception_ptr failure, bool result) {
            served = !failure && result;
            io->stop();
        });
    io->run();
    // A server that failed on its own leaves the owner running: stop it too.
    if (!served.value_or(false))
        owner.send(owner_msg::Command{std::nullopt, 0, proto::cmd::Shutdown{}});

    engine.engine.join();
    // The owner flushed the disk thread before it ended and its channel is closed now, so this
    // returns as soon as the last queued write is done.
    engine.disk.join();
    int code = served.value_or(false) ? 0 : 1;
    if (*engine.panicked) {
        server_log().error("the engine thread panicked");
        code = 1;
    }
    // A late stop signal must not kill the process while the log is flushed: held back while
    // asio puts the default action back, then ignored up to the exit.
    sigset_t stops;
    sigemptyset(&stops);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stops, signal);
    ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    signals.reset();
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        std::signal(signal, SIG_IGN);
    return code;
}

}  // namespace kv::engine
