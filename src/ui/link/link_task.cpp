#include "ui/link/link_task.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "log/log.hpp"
#include "proto/to_ui.hpp"
#include "supervisor/stop.hpp"
#include "ui/link/detail/connection.hpp"

namespace kv::ui::link {

namespace {

using namespace std::chrono_literals;
using detail::Connection;
using detail::ReaderEvent;

constexpr dravik::Duration kFirstBackoff = 500ms;
constexpr dravik::Duration kProbeBackoffCap = 2s;
constexpr dravik::Duration kConnectionBackoffCap = 5s;
// A connection that lasted this long was a real one: reconnect at once.
constexpr dravik::Duration kLastingConnection = 1s;
// Another supervisor is started only once no engine has answered for longer than this.
constexpr dravik::Duration kStartAgainAfter = 15s;
// The run line of an engine that came back stopped after the last one went away mid-run.
constexpr std::string_view kStoppedByRestart = "The engine restarted; the measurement was stopped.";

spdlog::logger& link_log() {
    return log::log_target(kLogTarget);
}

// "6s" for whole seconds, else milliseconds ("250ms").
std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

// A probe on the blocking pool. A probe that panicked counts as finding nothing.
dravik::Task<Probe> run_probe(LinkRuntime& runtime) {
    auto [done, result] = dravik::oneshot<Probe>();
    boost::asio::post(runtime.pool(), [done = std::move(done), &runtime]() mutable {
        log::run_guarded("link probe", [&] { done.send(runtime.probe()); });
    });
    auto found = co_await result.recv();
    if (!found) co_return probe::Absent{};
    co_return std::move(*found);
}

// Wakes the reply's receiver with whether the engine closed its connection.
void answer(std::optional<dravik::OneshotSender<bool>>& reply, bool engine_closed) {
    if (reply) reply->send(engine_closed);
    reply.reset();
}

// One connection being served: its socket on the I/O thread, the reader's events, the lines
// written so far.
class Serving {
  public:
    Serving(const EngineLink& link, FramesOut& frames, CommandReceiver& queue, LinkRuntime& runtime,
            std::shared_ptr<Connection> conn, dravik::MpscReceiver<ReaderEvent> events,
            std::uint64_t gate, bool engine_newer)
        : link_(link),
          frames_(frames),
          queue_(queue),
          runtime_(runtime),
          conn_(std::move(conn)),
          events_(std::move(events)),
          gate_(gate),
          engine_newer_(engine_newer) {}
    ~Serving() {
        frames_.close(gate_);
        conn_->close();
    }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

    dravik::Task<ConnectionEnd> read_engine_lines(probe::Connected connected,
                                                  std::optional<PendingAction> pending,
                                                  bool handed_over, bool adopted);
    dravik::Task<ConnectionEnd> hold_incompatible(std::string reason,
                                                  std::optional<PendingAction> pending);

  private:
    dravik::Task<Status<>> send_command(proto::Command command);
    // Writes Shutdown and waits for the engine to close: whether it did, or the write's error.
    dravik::Task<Result<bool>> send_shutdown();
    // True when the stream ended (or reading failed) before the limit.
    dravik::Task<bool> wait_for_close(std::chrono::milliseconds limit);
    // Carries out a stop or a restart: the end of the connection.
    dravik::Task<ConnectionEnd> shut_down(CloseReason reason,
                                          std::optional<dravik::OneshotSender<bool>> reply);
    // Handles one decoded message; an end when it ends the connection.
    dravik::Task<std::optional<ConnectionEnd>> handle(proto::ToUi message);
    void apply(std::uint32_t ack, proto::Delta& delta);

    EngineLink link_;
    FramesOut& frames_;
    CommandReceiver& queue_;
    LinkRuntime& runtime_;
    std::shared_ptr<Connection> conn_;
    dravik::MpscReceiver<ReaderEvent> events_;
    std::uint64_t gate_;
    bool engine_newer_;
    SentLines sent_;
    // The settings the store held when this connection last sent or applied them; the store
    // differs from them while a change made in the window is still queued (the settings
    // writers set the store, then queue the command).
    std::optional<settings::EngineSettings> synced_;
    // The same for each strip this connection sent, against the window's copy in the state.
    std::map<std::string, project::Source> synced_strips_;
    std::uint32_t acked_ = 0;  // the highest line the engine has answered
};

namespace {

// The window's copy of a strip, none when the project has no strip of that name.
const project::Source* held_strip(const proto::State& state, const std::string& name) {
    for (const auto& s : state.project.design.sources)
        if (s.name == name) return &s;
    return nullptr;
}

}  // namespace

dravik::Task<Status<>> Serving::send_command(proto::Command command) {
    const std::uint32_t n = ++sent_.count;
    if (const auto* set = std::get_if<proto::cmd::SetSettings>(&command)) {
        sent_.settings_line = n;
        // Only the newest change matches the store; an older one leaves a newer one queued.
        if (set->settings == link_.settings.peek()) synced_ = set->settings;
    }
    if (const auto* e = std::get_if<proto::cmd::Edit>(&command)) {
        if (const auto* s = std::get_if<proto::edit::Source>(&e->edit)) {
            sent_.source_lines[s->strip.name] = n;
            const std::shared_ptr<proto::State> held = link_.state.peek();
            const project::Source* shown = held ? held_strip(*held, s->strip.name) : nullptr;
            if (shown && *shown == s->strip) synced_strips_[s->strip.name] = s->strip;
        }
    }
    auto line = command.to_line();
    if (!line) co_return Err(std::move(line.error()));
    auto written = co_await conn_->write(std::move(*line)).recv();
    if (!written) co_return Err(std::string("the connection is gone"));
    co_return std::move(*written);
}

dravik::Task<Result<bool>> Serving::send_shutdown() {
    auto line = proto::Command(proto::cmd::Shutdown{}).to_line();
    if (!line) co_return Err(std::move(line.error()));
    // Whatever the engine sends from now on, its Stopping included, is thrown away.
    conn_->discard();
    frames_.close(gate_);
    auto written = co_await conn_->write(std::move(*line)).recv();
    if (!written) co_return Err(std::string("the connection is gone"));
    if (!written->ok()) co_return Err(std::move(written->error()));
    const auto limit = runtime_.config().close_wait;
    const bool closed = co_await wait_for_close(limit);
    if (!closed) link_log().warn("the engine did not shut down within {}", duration_text(limit));
    co_return closed;
}

dravik::Task<bool> Serving::wait_for_close(std::chrono::milliseconds limit) {
    const dravik::TimePoint deadline = dravik::now() + limit;
    for (;;) {
        // Checked here too: a reader that keeps handing over messages must not outlast the limit.
        if (dravik::now() >= deadline) co_return false;
        auto got = co_await dravik::recv_until(events_, deadline);
        if (std::holds_alternative<dravik::TimedOut>(got)) co_return false;
        const auto& event = std::get<0>(got);
        if (!event || std::holds_alternative<detail::reader::Ended>(*event)) co_return true;
    }
}

dravik::Task<ConnectionEnd> Serving::shut_down(CloseReason reason,
                                               std::optional<dravik::OneshotSender<bool>> reply) {
    auto closed = co_await send_shutdown();
    answer(reply, closed.ok() && closed.value());
    if (!closed) co_return Err(std::move(closed.error()));
    co_return reason;
}

void Serving::apply(std::uint32_t ack, proto::Delta& delta) {
    const std::shared_ptr<proto::State> held = link_.state.peek();
    if (!held) return;
    // The engine's echo of a change this window has already overtaken is dropped, so a value
    // the user is still moving does not jump back. The engine answers lines in order: any
    // settings that come before the answer to the newest SetSettings (another client's, with
    // ack 0, too) were made before the engine took that change.
    acked_ = std::max(acked_, ack);
    if (std::holds_alternative<proto::delta::Settings>(delta)) {
        if ((ack != 0 ? ack : acked_) < sent_.settings_line) return;
        // A change shown here whose command still waits in the queue: its own echo brings the
        // engine's settings, and anything sooner would show the old value again.
        if (synced_ && !(link_.settings.peek() == *synced_)) return;
    } else if (const auto* e = std::get_if<proto::delta::Edit>(&delta)) {
        // The same for a strip, one by one.
        if (const auto* s = std::get_if<proto::edit::Source>(&e->edit)) {
            auto line = sent_.source_lines.find(s->strip.name);
            if (line != sent_.source_lines.end() && (ack != 0 ? ack : acked_) < line->second) {
                return;
            }
            auto synced = synced_strips_.find(s->strip.name);
            const project::Source* shown = held_strip(*held, s->strip.name);
            if (synced != synced_strips_.end() && shown && !(*shown == synced->second)) return;
        }
    }
    // What the visit below reads of the delta is its kind and an edit's strip: its traces go.
    apply_held_delta(link_, std::move(delta));
    if (const auto* e = std::get_if<proto::delta::Edit>(&delta)) {
        if (const auto* s = std::get_if<proto::edit::Source>(&e->edit)) {
            auto synced = synced_strips_.find(s->strip.name);
            const project::Source* shown = held_strip(*held, s->strip.name);
            if (synced != synced_strips_.end() && shown) synced->second = *shown;
        }
    }
    std::visit(
        [&](const auto& d) {
            using D = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<D, proto::delta::Settings>) {
                apply_engine_state(link_, StatePart::Settings);
                synced_ = link_.settings.peek();
            } else if constexpr (std::is_same_v<D, proto::delta::Run>) {
                apply_engine_state(link_, StatePart::Run);
            } else if constexpr (std::is_same_v<D, proto::delta::Devices>) {
                apply_engine_state(link_, StatePart::Devices);
            } else if constexpr (std::is_same_v<D, proto::delta::Edit> ||
                                 std::is_same_v<D, proto::delta::TraceAdded> ||
                                 std::is_same_v<D, proto::delta::Traces> ||
                                 std::is_same_v<D, proto::delta::Loaded>) {
                apply_engine_state(link_, StatePart::Project);
                apply_engine_state(link_, StatePart::Files);
                if constexpr (std::is_same_v<D, proto::delta::Loaded>) {
                    link_.trace_generation.set(link_.trace_generation.peek() + 1);
                }
            } else if constexpr (std::is_same_v<D, proto::delta::File> ||
                                 std::is_same_v<D, proto::delta::Projects> ||
                                 std::is_same_v<D, proto::delta::MicCals>) {
                apply_engine_state(link_, StatePart::Files);
            } else if constexpr (std::is_same_v<D, proto::delta::Notice>) {
                link_.notice.set(EngineNotice{link_.notice.peek().counter + 1, d.text});
            }
        },
        static_cast<const proto::Delta::variant&>(delta));
}

dravik::Task<std::optional<ConnectionEnd>> Serving::handle(proto::ToUi message) {
    if (auto* state = std::get_if<proto::State>(&message)) {
        adopt_state(link_, std::move(*state));
    } else if (auto* d = std::get_if<proto::to_ui::Delta>(&message)) {
        if (const auto* second = std::get_if<proto::delta::SplSecond>(&d->delta)) {
            link_.spl_history.update([&](SplHistory& h) { take_second(h, *second); });
            co_return std::nullopt;
        }
        if (std::holds_alternative<proto::delta::Stopping>(d->delta)) {
            set_connection_status(link_, status::Stopped{});
            conn_->discard();
            frames_.close(gate_);
            co_await wait_for_close(runtime_.config().close_wait);
            co_return ConnectionEnd(CloseReason::StoppedElsewhere);
        }
        apply(d->ack, d->delta);
    } else if (auto* frames = std::get_if<proto::Frames>(&message)) {
        frames_.publish(gate_, std::move(*frames));
    } else if (auto* log = std::get_if<proto::to_ui::SplLog>(&message)) {
        if (answers_history(link_.spl_history.peek(), log->series)) {
            link_.spl_history.update([&](SplHistory& h) { take_answer(h, log->series); });
        } else {
            link_.spl_answer.set(
                SplAnswer{link_.spl_answer.peek().counter + 1, std::move(log->series)});
        }
    } else if (auto* exported = std::get_if<proto::to_ui::Exported>(&message)) {
        link_.exported.set(ExportedReply{std::move(exported->name),
                                         link_.exported.peek().counter + 1,
                                         std::move(exported->data)});
    }
    // A Hello in mid-stream is ignored.
    co_return std::nullopt;
}

dravik::Task<ConnectionEnd> Serving::read_engine_lines(probe::Connected connected,
                                                       std::optional<PendingAction> pending,
                                                       bool handed_over, bool adopted) {
    if (pending) {
        if (auto* stop = std::get_if<pending::Stop>(&*pending)) {
            co_return co_await shut_down(CloseReason::StoppedHere, std::move(stop->reply));
        }
        // A restart asked while no engine answered is for an engine of another build; one of
        // this build is simply kept.
        if (connected.another_build) co_return co_await shut_down(CloseReason::Restarting, {});
        pending.reset();
    }

    // What was queued before this connection: commands only when they were queued during the
    // first render, for the engine that render found.
    while (auto message = queue_.try_recv()) {
        if (auto* command = std::get_if<proto::Command>(&*message)) {
            if (!handed_over) continue;
            auto written = co_await send_command(std::move(*command));
            if (!written) co_return Err(std::move(written.error()));
        } else if (auto* stop = std::get_if<request::StopEngine>(&*message)) {
            co_return co_await shut_down(CloseReason::StoppedHere, std::move(stop->reply));
        } else if (std::holds_alternative<request::RestartEngine>(*message)) {
            co_return co_await shut_down(CloseReason::Restarting, {});
        }
    }

    if (!adopted) {
        adopt_state(link_, std::move(connected.state));
    } else if (const std::shared_ptr<proto::State> held = link_.state.peek()) {
        // The first render's probe was taken into the link when the link was made; its readers
        // learn of the connection as of any State adopted (a copy without traces is small).
        link_.state.set(std::make_shared<proto::State>(*held));
    }
    synced_ = link_.settings.peek();
    link_.status.set(
        status::Connected{connected.pid, connected.another_build, connected.engine_newer});
    link_connected.store(true);

    if (runtime_.config().follow_spl_log) {
        const Clock& clock =
            runtime_.config().spl_clock ? *runtime_.config().spl_clock : system_clock();
        const SplAsks asks = spl_history_asks(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  clock.wall_now().time_since_epoch())
                                                  .count());
        // This engine's log replaces what another one sent.
        link_.spl_history.set(spl_history_for(asks));
        for (const proto::cmd::SplLog& ask : {asks.day, asks.seconds}) {
            auto written = co_await send_command(proto::Command(ask));
            if (!written) co_return Err(std::move(written.error()));
        }
    }

    for (;;) {
        auto next = co_await dravik::select(events_, queue_);
        if (next.index() == 0) {
            auto& event = std::get<0>(next);
            if (!event) co_return CloseReason::Closed;
            if (auto* message = std::get_if<proto::ToUi>(&*event)) {
                if (auto end = co_await handle(std::move(*message))) co_return std::move(*end);
            } else if (auto* bad = std::get_if<detail::reader::Unreadable>(&*event)) {
                set_connection_status(link_, status::Connecting{});
                co_return co_await hold_incompatible(
                    fmt::format("an unreadable message ({})", bad->reason), std::nullopt);
            } else {
                auto& ended = std::get<detail::reader::Ended>(*event);
                if (ended.error) co_return Err(std::move(*ended.error));
                co_return CloseReason::Closed;
            }
            continue;
        }
        auto& message = std::get<1>(next);
        if (!message) co_return CloseReason::Closed;
        if (auto* command = std::get_if<proto::Command>(&*message)) {
            auto written = co_await send_command(std::move(*command));
            if (!written) co_return Err(std::move(written.error()));
        } else if (auto* stop = std::get_if<request::StopEngine>(&*message)) {
            set_connection_status(link_, status::Stopped{});
            co_return co_await shut_down(CloseReason::StoppedHere, std::move(stop->reply));
        } else if (std::holds_alternative<request::RestartEngine>(*message)) {
            set_connection_status(link_, status::Connecting{});
            co_return co_await shut_down(CloseReason::Restarting, {});
        }
    }
}

dravik::Task<ConnectionEnd> Serving::hold_incompatible(std::string reason,
                                                       std::optional<PendingAction> pending) {
    link_log().warn("the engine is another build: {}{}", log::escape_control(reason),
                    engine_newer_ ? " (this window is the older one)" : "");
    conn_->discard();
    if (pending) {
        if (auto* stop = std::get_if<pending::Stop>(&*pending)) {
            co_return co_await shut_down(CloseReason::StoppedHere, std::move(stop->reply));
        }
        co_return co_await shut_down(CloseReason::Restarting, {});
    }
    set_link_status(link_, frames_, status::Incompatible{reason, engine_newer_}, false);
    // Nothing is written to this engine but a Shutdown.
    for (;;) {
        auto next = co_await dravik::select(events_, queue_);
        if (next.index() == 0) {
            auto& event = std::get<0>(next);
            if (!event || std::holds_alternative<detail::reader::Ended>(*event)) {
                co_return CloseReason::Closed;
            }
            continue;
        }
        auto& message = std::get<1>(next);
        if (!message) co_return CloseReason::Closed;
        if (auto* stop = std::get_if<request::StopEngine>(&*message)) {
            co_return co_await shut_down(CloseReason::StoppedHere, std::move(stop->reply));
        }
        if (std::holds_alternative<request::RestartEngine>(*message)) {
            co_return co_await shut_down(CloseReason::Restarting, {});
        }
    }
}

// The state the task keeps across connections.
struct TaskState {
    bool wanted = true;
    bool want_when_back = false;
    bool started_here = false;
    std::optional<dravik::TimePoint> last_start;
    dravik::Duration backoff = kFirstBackoff;
    std::optional<PendingAction> pending;
    bool lost_mid_run = false;  // the last connection ended, unasked, while a run was on
};

// Link requests while no connection is served; commands are never kept for a later one.
void drain_while_away(CommandReceiver& queue, TaskState& st) {
    while (auto message = queue.try_recv()) {
        if (std::holds_alternative<request::StartEngine>(*message)) {
            st.wanted = true;
            st.last_start.reset();
            st.pending.reset();
        } else if (auto* stop = std::get_if<request::StopEngine>(&*message)) {
            st.wanted = false;
            st.want_when_back = false;
            st.pending = pending::Stop{std::move(stop->reply)};
        } else if (std::holds_alternative<request::RestartEngine>(*message)) {
            st.wanted = true;
            st.last_start.reset();
            st.pending = pending::Restart{};
        }
    }
}

// Serves one connection to its end.
dravik::Task<ConnectionEnd> serve(const EngineLink& link, const std::shared_ptr<FramesOut>& frames,
                                  CommandReceiver& queue, LinkRuntime& runtime, Probe found,
                                  std::optional<PendingAction> pending, bool handed_over,
                                  bool adopted) {
    auto [events_out, events] = dravik::mpsc<ReaderEvent>();
    const bool usable = std::holds_alternative<probe::Connected>(found);
    Socket& stream = usable ? std::get<probe::Connected>(found).stream
                            : std::get<probe::Incompatible>(found).stream;
    std::string& leftover = usable ? std::get<probe::Connected>(found).leftover
                                   : std::get<probe::Incompatible>(found).leftover;
    const std::uint64_t gate = usable ? frames->open() : 0;
    auto opened = Connection::open(runtime.io(), std::move(stream), std::move(leftover), usable,
                                   std::move(events_out), frames, gate);
    if (!opened) {
        frames->close(gate);
        co_return Err(std::move(opened.error()));
    }
    if (usable) {
        auto& connected = std::get<probe::Connected>(found);
        Serving serving(link, *frames, queue, runtime, std::move(*opened), std::move(events), gate,
                        connected.engine_newer);
        co_return co_await serving.read_engine_lines(std::move(connected), std::move(pending),
                                                     handed_over, adopted);
    }
    auto& incompatible = std::get<probe::Incompatible>(found);
    Serving serving(link, *frames, queue, runtime, std::move(*opened), std::move(events), gate,
                    incompatible.engine_newer);
    co_return co_await serving.hold_incompatible(std::move(incompatible.reason),
                                                 std::move(pending));
}

}  // namespace

LinkRuntime::LinkRuntime(LinkConfig config)
    : config_(std::move(config)),
      work_(boost::asio::make_work_guard(io_)),
      io_thread_([this] { log::run_guarded("link io", [this] { io_.run(); }); }) {}

LinkRuntime::~LinkRuntime() {
    work_.reset();
    io_.stop();
    io_thread_.join();
    pool_.stop();
    pool_.join();
}

void LinkRuntime::spawn_supervisor() const {
    if (config_.spawn_supervisor) {
        config_.spawn_supervisor();
    } else {
        supervisor::spawn_engine_supervisor();
    }
}

Probe LinkRuntime::probe() const {
    return config_.run_probe ? config_.run_probe(config_.probe) : probe_engine(config_.probe);
}

dravik::Task<void> link_task(EngineLink link, std::shared_ptr<LinkSeed> seed,
                             std::shared_ptr<LinkRuntime> runtime) {
    std::optional<Probe> found = std::move(seed->first_probe);
    seed->first_probe.reset();
    std::shared_ptr<FramesOut> frames = seed->frames;
    CommandReceiver queue = std::move(*seed->queue);
    seed->queue.reset();

    TaskState st;
    st.started_here = seed->started_here;
    if (st.started_here) st.last_start = dravik::now();

    const bool seed_adopted = seed->adopted;
    bool handed_over = found && (std::holds_alternative<probe::Connected>(*found) ||
                                 std::holds_alternative<probe::Incompatible>(*found));
    for (;;) {
        if (!handed_over) {
            drain_while_away(queue, st);
            found = co_await run_probe(*runtime);
            const bool absent = std::holds_alternative<probe::Absent>(*found);
            if (absent || std::holds_alternative<probe::Failed>(*found)) {
                if (absent && st.wanted &&
                    (!st.last_start || dravik::now() - *st.last_start > kStartAgainAfter)) {
                    st.last_start = dravik::now();
                    st.started_here = true;
                    runtime->spawn_supervisor();
                }
                set_link_status(
                    link, *frames,
                    st.wanted ? LinkStatus(status::Connecting{}) : LinkStatus(status::Stopped{}),
                    st.started_here);
                co_await dravik::sleep(st.backoff);
                st.backoff = std::min<dravik::Duration>(st.backoff * 2, kProbeBackoffCap);
                continue;
            }
        }

        if (st.want_when_back) {
            st.wanted = true;
            st.want_when_back = false;
        }
        st.started_here = false;
        if (auto* c = std::get_if<probe::Connected>(&*found);
            c && std::exchange(st.lost_mid_run, false) && !c->state.run.running)
            c->state.run.status = std::string(kStoppedByRestart);
        const dravik::TimePoint connected_at = dravik::now();
        ConnectionEnd end = co_await serve(link, frames, queue, *runtime, std::move(*found),
                                           std::exchange(st.pending, std::nullopt), handed_over,
                                           handed_over && seed_adopted);
        found.reset();
        handed_over = false;
        // No newest second without an engine: the view shows no rolling level it cannot know.
        if (link.spl_history.peek().now)
            link.spl_history.update([](SplHistory& h) { h.now.reset(); });

        LinkStatus status = status::Connecting{};
        st.lost_mid_run = link.run.peek().running;
        if (!end) {
            link_log().info("engine connection lost: {}", log::escape_control(end.error()));
            st.last_start = dravik::now();
        } else {
            switch (end.value()) {
                case CloseReason::Closed:
                    link_log().info("engine connection closed");
                    st.last_start = dravik::now();
                    break;
                case CloseReason::StoppedHere:
                    link_log().info("the engine was stopped from here");
                    st.wanted = false;
                    st.lost_mid_run = false;
                    status = status::Stopped{};
                    break;
                case CloseReason::StoppedElsewhere:
                    link_log().info("the engine was stopped elsewhere");
                    st.wanted = false;
                    st.lost_mid_run = false;
                    st.want_when_back = true;
                    status = status::Stopped{};
                    break;
                case CloseReason::Restarting:
                    link_log().info("restarting the engine");
                    st.last_start.reset();
                    st.started_here = true;
                    break;
            }
        }
        set_link_status(link, *frames, std::move(status), st.started_here);

        const bool restarting = end.ok() && end.value() == CloseReason::Restarting;
        if (dravik::now() - connected_at >= kLastingConnection || restarting) {
            st.backoff = kFirstBackoff;
            continue;
        }
        co_await dravik::sleep(st.backoff);
        st.backoff = std::min<dravik::Duration>(st.backoff * 2, kConnectionBackoffCap);
    }
}

}  // namespace kv::ui::link
