#include "ui/link/engine_link.hpp"

#include <set>
#include <string_view>
#include <utility>

namespace kv::ui::link {

namespace {

// Compare before write, without copying a value that turns out equal.
template <class T>
void write_if_changed(const dravik::Signal<T>& signal, const T& value) {
    if (!(signal.peek() == value)) signal.set(value);
}

// Whether the traces the window knew (`old_traces`, of the project file `old_file`) are gone. A
// trace is known by its id and its name.
bool traces_replaced(const std::vector<project::Trace>& old_traces, const std::string& old_file,
                     const proto::State& fresh) {
    if (old_traces.empty()) return false;
    const auto& new_traces = fresh.project.traces;
    if (new_traces.empty()) return true;
    std::set<std::pair<std::uint32_t, std::string_view>> present;
    for (const auto& t : new_traces)
        present.emplace(t.id, t.name);
    std::size_t kept = 0;
    for (const auto& t : old_traces)
        kept += present.contains({t.id, t.name}) ? 1 : 0;
    if (old_file == fresh.file.name) return kept == 0;
    return kept < old_traces.size();
}

// Moves `incoming` into the traces signal when it differs from what the signal holds; `incoming`
// is left empty either way.
void put_traces(const EngineLink& link, std::vector<project::Trace>& incoming) {
    if (!(link.traces.peek() == incoming)) link.traces.set(std::move(incoming));
    incoming.clear();
    incoming.shrink_to_fit();
}

// The link's signals made from `from` (the defaults when none), its traces moved into theirs.
EngineLink make_link(std::optional<proto::State> from, LinkStatus status, FramesReceiver frames) {
    const bool held = from.has_value();
    if (!held) {
        from.emplace();
        from->run.status.clear();  // the run line stays empty until an engine says more
    }
    std::vector<project::Trace> traces = std::move(from->project.traces);
    from->project.traces.clear();
    EngineLink link{
        SettingsStore(from->settings),
        dravik::Signal<proto::Run>(from->run),
        dravik::Signal<proto::DeviceList>(from->inputs),
        dravik::Signal<proto::DeviceList>(from->outputs),
        dravik::Signal<std::vector<std::string>>(from->project.sources),
        dravik::Signal<std::vector<project::Trace>>(std::move(traces)),
        dravik::Signal<std::vector<project::Source>>(from->project.design.sources),
        dravik::Signal<std::string>(from->project.position),
        dravik::Signal<project::ProjectFile>(from->file),
        dravik::Signal<std::vector<std::string>>(from->projects),
        dravik::Signal<std::vector<std::string>>(from->mic_cals),
        dravik::Signal<ExportedReply>(ExportedReply{}),
        dravik::Signal<EngineNotice>(EngineNotice{}),
        dravik::Signal<std::uint64_t>(0),
        dravik::Signal<LinkStatus>(std::move(status)),
        dravik::Signal<std::shared_ptr<proto::State>>(
            held ? std::make_shared<proto::State>(std::move(*from)) : nullptr),
        std::move(frames),
        dravik::Signal<SplHistory>(SplHistory{}),
        dravik::Signal<SplAnswer>(SplAnswer{}),
    };
    return link;
}

}  // namespace

std::uint64_t FramesOut::open() {
    std::lock_guard lock(mu_);
    open_ = ++next_;
    return open_;
}

void FramesOut::publish(std::uint64_t gate, proto::Frames frames) {
    std::lock_guard lock(mu_);
    if (gate == 0 || gate != open_) return;
    sender_.send(std::move(frames));
}

void FramesOut::close(std::uint64_t gate) {
    std::lock_guard lock(mu_);
    if (gate == open_) open_ = 0;
}

void FramesOut::clear() {
    std::lock_guard lock(mu_);
    open_ = 0;
    sender_.send(proto::Frames{});
}

EngineLink init_link_state(const proto::State* state, LinkStatus status, FramesReceiver frames) {
    return dravik::use_hook<EngineLink>([&] {
        return make_link(state ? std::optional<proto::State>(*state) : std::nullopt,
                         std::move(status), std::move(frames));
    });
}

EngineLink init_link_state_from(proto::State* state, LinkStatus status, FramesReceiver frames) {
    return dravik::use_hook<EngineLink>([&] {
        return make_link(state ? std::optional<proto::State>(std::move(*state)) : std::nullopt,
                         std::move(status), std::move(frames));
    });
}

void set_list_if_changed(const dravik::Signal<std::vector<std::string>>& signal,
                         const std::vector<std::string>& value) {
    write_if_changed(signal, value);
}

void set_devices_if_changed(const dravik::Signal<proto::DeviceList>& signal,
                            const proto::DeviceList& value) {
    write_if_changed(signal, value);
}

void apply_engine_state(const EngineLink& link, StatePart part) {
    const std::shared_ptr<proto::State> held = link.state.peek();
    if (!held) return;
    proto::State& s = *held;
    const bool all = part == StatePart::All;
    if (all || part == StatePart::Settings) {
        if (!(link.settings.peek() == s.settings)) link.settings.set(s.settings);
    }
    if (all || part == StatePart::Run) write_if_changed(link.run, s.run);
    if (all || part == StatePart::Devices) {
        set_devices_if_changed(link.inputs, s.inputs);
        set_devices_if_changed(link.outputs, s.outputs);
    }
    if (all || part == StatePart::Project) {
        set_list_if_changed(link.sources, s.project.sources);
        if (!held->project.traces.empty()) put_traces(link, held->project.traces);
        write_if_changed(link.design, s.project.design.sources);
        write_if_changed(link.position, s.project.position);
    }
    if (all || part == StatePart::Files) {
        write_if_changed(link.file, s.file);
        set_list_if_changed(link.projects, s.projects);
        set_list_if_changed(link.mic_cals, s.mic_cals);
    }
}

void adopt_state(const EngineLink& link, proto::State state) {
    const std::shared_ptr<proto::State> old = link.state.peek();
    const bool replaced = old && traces_replaced(link.traces.peek(), old->file.name, state);
    std::vector<project::Trace> traces = std::move(state.project.traces);
    state.project.traces.clear();
    link.state.set(std::make_shared<proto::State>(std::move(state)));
    // Traces held are moved into their signal; a project without any empties it here.
    const bool none = traces.empty();
    link.state.peek()->project.traces = std::move(traces);
    apply_engine_state(link, StatePart::All);
    if (none) put_traces(link, link.state.peek()->project.traces);
    if (replaced) link.trace_generation.set(link.trace_generation.peek() + 1);
}

bool touches_traces(const proto::Edit& edit) {
    // The edits of strips and of the chosen position leave every trace as it was.
    return !(std::holds_alternative<proto::edit::Source>(edit) ||
             std::holds_alternative<proto::edit::AddSource>(edit) ||
             std::holds_alternative<proto::edit::Position>(edit));
}

bool touches_traces(const proto::Delta& delta) {
    if (const auto* e = std::get_if<proto::delta::Edit>(&delta)) return touches_traces(e->edit);
    return std::holds_alternative<proto::delta::TraceAdded>(delta) ||
           std::holds_alternative<proto::delta::Traces>(delta) ||
           std::holds_alternative<proto::delta::Loaded>(delta);
}

bool change_held(const EngineLink& link, bool with_traces,
                 const std::function<bool(proto::State&)>& change) {
    const std::shared_ptr<proto::State> held = link.state.peek();
    if (!held) return false;
    if (!with_traces) return change(*held);
    bool changed = false;
    // The traces are lent to the held State for the change and taken back, never copied.
    link.traces.update([&](std::vector<project::Trace>& traces) {
        held->project.traces.swap(traces);
        changed = change(*held);
        held->project.traces.swap(traces);
        held->project.traces.clear();
    });
    return changed;
}

bool apply_held_delta(const EngineLink& link, const proto::Delta& delta) {
    return change_held(link, touches_traces(delta), [&](proto::State& s) {
        return proto::apply_delta(s, delta, proto::TracePoints::keep);
    });
}

bool apply_held_delta(const EngineLink& link, proto::Delta&& delta) {
    // A loaded project or a new list brings every trace: they are moved into their signal, since
    // a copy of a season's project is hundreds of megabytes.
    const std::shared_ptr<proto::State> held = link.state.peek();
    if (auto* d = std::get_if<proto::delta::Traces>(&delta)) {
        if (!held) return false;
        link.traces.set(std::move(d->traces));
        return true;
    }
    if (auto* d = std::get_if<proto::delta::Loaded>(&delta)) {
        if (!held) return false;
        std::vector<project::Trace> traces = std::move(d->project.traces);
        held->project = std::move(d->project);
        held->project.traces.clear();
        held->file = std::move(d->file);
        link.traces.set(std::move(traces));
        return true;
    }
    return apply_held_delta(link, std::as_const(delta));
}

std::optional<proto::State> whole_state(const EngineLink& link) {
    const std::shared_ptr<proto::State> held = link.state.peek();
    if (!held) return std::nullopt;
    proto::State out = *held;
    out.project.traces = link.traces.peek();
    return out;
}

void set_connection_status(const EngineLink& link, LinkStatus status) {
    link_connected.store(false);
    write_if_changed(link.status, status);
}

void set_link_status(const EngineLink& link, FramesOut& frames, LinkStatus status, bool starting) {
    link_connected.store(false);
    frames.clear();
    std::string_view text;
    if (std::holds_alternative<status::Stopped>(status)) {
        text = "Engine stopped";
    } else if (std::holds_alternative<status::Incompatible>(status)) {
        text = "The engine is another build: restart it (Engine menu)";
    } else if (starting) {
        text = "Starting the engine\u2026";
    } else {
        text = "Engine lost: reconnecting\u2026";
    }
    proto::Run run;
    run.status = std::string(text);
    run.warning = true;
    write_if_changed(link.run, run);
    set_connection_status(link, std::move(status));
}

FramesReceiver read_link_store(const FramesReceiver& frames) {
    return frames;
}

}  // namespace kv::ui::link
