#include "ui/link/hook.hpp"

#include <thread>

#include "dravik/runtime.hpp"
#include "log/log.hpp"
#include "util/start_marks.hpp"

namespace kv::ui::link {

namespace {

// What the first render made, kept for the later ones.
struct Boot {
    std::shared_ptr<LinkRuntime> runtime;
    std::shared_ptr<LinkSeed> seed;
    std::optional<FramesReceiver> frames;
    LinkStatus status;
};

bool answered(const Probe& p) {
    return std::holds_alternative<probe::Connected>(p) ||
           std::holds_alternative<probe::Incompatible>(p);
}

// Probes; when nothing listens, starts the supervisor and probes every `start_poll` until an
// engine answers, a handshake fails or `start_wait` has passed.
Probe find_or_start(LinkRuntime& runtime, bool& started_here) {
    const LinkConfig& config = runtime.config();
    Probe found = runtime.probe();
    if (!std::holds_alternative<probe::Absent>(found)) return found;

    Clock& clock = config.first_render_clock ? *config.first_render_clock : system_clock();
    auto sleep = [&](std::chrono::milliseconds d) {
        if (config.first_render_sleep) {
            config.first_render_sleep(d);
        } else {
            std::this_thread::sleep_for(d);
        }
    };
    runtime.spawn_supervisor();
    started_here = true;
    const Clock::Mono started = clock.now();
    while (clock.now() - started < config.start_wait) {
        sleep(config.start_poll);
        found = runtime.probe();
        if (answered(found)) {
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started);
            log::log_target(kLogTarget)
                .info("{}", log::with_fields("engine started and connected",
                                             {{"ms", std::to_string(ms.count())}}));
            return found;
        }
        if (std::holds_alternative<probe::Failed>(found)) break;
    }
    log::log_target(kLogTarget).warn("the engine did not answer within 5 s; going on connecting");
    return found;
}

std::shared_ptr<Boot> first_render(const LinkConfig& config) {
    auto boot = std::make_shared<Boot>();
    boot->runtime = std::make_shared<LinkRuntime>(config);

    auto [queue_in, queue_out] = dravik::mpsc<LinkMessage>();
    install_command_queue(std::move(queue_in));

    bool started_here = false;
    mark_start("probe");
    Probe found = find_or_start(*boot->runtime, started_here);
    mark_start("probed");
    if (auto* c = std::get_if<probe::Connected>(&found)) {
        link_connected.store(true);
        boot->status = status::Connected{c->pid, c->another_build, c->engine_newer};
    } else {
        boot->status = status::Connecting{};
    }

    auto [frames_in, frames_out] = dravik::watch<proto::Frames>(proto::Frames{});
    boot->frames = std::move(frames_out);
    boot->seed = std::make_shared<LinkSeed>();
    boot->seed->first_probe = std::move(found);
    boot->seed->frames = std::make_shared<FramesOut>(std::move(frames_in));
    boot->seed->queue = std::move(queue_out);
    boot->seed->started_here = started_here;
    return boot;
}

}  // namespace

EngineLink use_engine_link(const LinkConfig& config) {
    const std::shared_ptr<Boot>& boot =
        dravik::use_hook<std::shared_ptr<Boot>>([&] { return first_render(config); });
    // The probed State is taken, not copied: the link task then does not adopt it again. Later
    // renders find it taken already and the link made.
    proto::State* probed = nullptr;
    if (boot->seed->first_probe && !boot->seed->adopted) {
        if (auto* c = std::get_if<probe::Connected>(&*boot->seed->first_probe)) {
            probed = &c->state;
            boot->seed->adopted = true;
        }
    }
    EngineLink link = init_link_state_from(probed, boot->status, *boot->frames);
    dravik::use_task([&] { return link_task(link, boot->seed, boot->runtime); });
    return link;
}

}  // namespace kv::ui::link
