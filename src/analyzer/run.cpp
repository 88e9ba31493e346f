/*
 * Runs one measurement on its own thread and publishes the result through a record guarded by a
 * mutex. `start` creates the channel, the record and the thread; the thread enters `run`, which
 * wraps `run_body` so that an exception becomes a final state. `run_body` opens the streams,
 * builds the core and then loops: drain the commands, sleep, check for lost devices, take the
 * samples, analyse, publish. The core belongs to that thread alone, so commands reach it through
 * the channel and results leave as values handed to `AnalyzerShared`. Each way out of `run_body`
 * other than an exception sets the final state first.
 */
#include "analyzer/run.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "analyzer/streams.hpp"
#include "audio/devices.hpp"
#include "audio/priority.hpp"
#include "log/log.hpp"
#include "strip/miccal.hpp"

namespace kv::analyzer {

namespace {

constexpr std::string_view kTarget = "Karvelt::engine::analyzer";
// Sets the size of a pass as well as its pace: at 48 kHz about 960 frames gather in 20 ms.
constexpr auto kPassSleep = std::chrono::milliseconds(20);

// The sweep is bounded by what one sweep layer may cost at the faster of the two streams: the
// settings could only bound it at the wanted rate.
void bound_sweep(generator::GeneratorParams& p, std::uint32_t top_rate) {
    // Shortens and never lengthens: with a bound of 10 s, a 12 s sweep becomes 10 s and a 4 s
    // sweep stays as it is.
    const float longest = settings::max_sweep_secs(top_rate);
    if (p.sweep_secs > longest) p.sweep_secs = longest;
}

// Carries out one command on the run's thread. It is built anew for each command, so `now` is the
// time at which that command was taken from the queue. The commands come as mutable references
// because the sweep is bounded in place and a capture's name is moved out.
struct Visitor {
    RunCore& core;
    RunStreams& streams;
    Clock::Mono now;
    std::uint32_t top_rate;

    void operator()(command::FindDelay&) const { core.find_delay(); }
    void operator()(command::CancelFind&) const { core.cancel_find(); }
    void operator()(command::SetGenerator& c) const {
        bound_sweep(c.params, top_rate);
        // The generator's parameters and the core get the same bounded values. With different ones
        // the layers would be built for another period than the one being played.
        streams.params->store(c.params);
        core.set_generator(c.params, now);
    }
    void operator()(command::SetDelay& c) const { core.set_delay(c.samples, now, c.typed); }
    void operator()(command::SetAccumulate& c) const { core.set_accumulate(c.on, now); }
    void operator()(command::ClearAccumulated&) const { core.clear_accumulated(now); }
    void operator()(command::SetCycles& c) const { core.set_cycles(c.cycles); }
    void operator()(command::Capture& c) const {
        // An owner that stopped waiting has dropped its receiver: the trace goes unseen.
        c.reply.send(core.capture(std::move(c.name)));
    }
    // The loop returns on a Stop before it visits; the overload is here because `std::visit` needs
    // one for each alternative.
    void operator()(command::Stop&) const {}
};

// The run from its set-up to the end of its last pass; the streams close (input first) when it
// returns or throws.
void run_body(const AnalyzerSettings& s, Receiver<AnalyzerCommand>& commands,
              AnalyzerShared& shared, const RunContext& context) {
    Clock& clock = context.clock ? *context.clock : system_clock();
    audio::Layer& layer = context.layer ? *context.layer : audio::audio_layer();

    RunStreamSettings rs;
    rs.host = s.host;
    rs.device = s.device;
    rs.out_device = s.out_device;
    rs.out_channels = s.out_channels;
    rs.sine_hz = s.sine_hz;
    rs.sweep_secs = s.sweep_secs;
    rs.gen_db = s.gen_db;
    rs.signal = s.signal;
    rs.mic_channel = s.mic_channel;
    rs.ref_channel = s.ref_channel;
    rs.sample_rate = s.sample_rate;
    rs.ref_internal = s.ref_internal;
    auto opened = open_run_streams(rs, layer);
    // A failed open is a final state of its own: no core is built and no pass runs.
    if (!opened) {
        report_open_failure(shared, opened.error().what, opened.error().error);
        return;
    }
    // Held as a local, so that a return or an exception further down destroys the streams. The
    // core is declared later and therefore goes first.
    RunStreams streams = std::move(*opened);
    if (context.opened) context.opened(streams);

    // Without an output the 0 loses to the input's rate; with an input at 48000 and an output at
    // 96000 the sweep is bounded for 96000.
    const std::uint32_t top_rate =
        std::max(streams.input.sample_rate, streams.output ? streams.output->sample_rate : 0u);
    CoreSettings cs;
    cs.generator = {
        .sine_hz = s.sine_hz, .sweep_secs = s.sweep_secs, .gen_db = s.gen_db, .signal = s.signal};
    bound_sweep(cs.generator, top_rate);
    // The streams were opened with the wanted sweep length, since the real rates were not known
    // before. When the bound changed it, the generator must be told, or it would play a longer
    // sweep than the layers expect.
    if (cs.generator.sweep_secs != s.sweep_secs) streams.params->store(cs.generator);
    cs.average_secs = s.average_secs;
    cs.coherence_threshold = s.coherence_threshold;
    cs.cycles = s.cycles;
    cs.delay_ms = s.delay_ms;
    cs.delay_typed = s.delay_typed;
    cs.mic_invert = s.mic_invert;
    cs.ref_internal = s.ref_internal;
    cs.accumulate = s.accumulate;
    cs.calibration = s.calibration;
    cs.asked_rate = s.sample_rate;
    // The device name is passed only when an output stream really exists; an empty one makes
    // `Auto` answer one clock.
    cs.one_clock =
        on_one_clock(s.clocks, s.ref_internal, s.device, streams.output ? s.out_device : "");
    log::log_target(kTarget).info(log::with_fields(
        "run clocks", {{"clocks", cs.one_clock ? "one" : "two"},
                       {"from", s.clocks == settings::Clocks::Auto ? "set-up" : "setting"}}));
    RunCore core(std::move(cs), streams.fs, streams.output.has_value(), streams.rate_mismatch,
                 clock.now());
    // Publishes the rate the input really runs at, which may differ from the wanted one, before
    // the first pass.
    shared.set_input(streams.input.sample_rate, core.path_delay());

    std::vector<float> mic;
    std::vector<float> ref;
    for (;;) {
        // Empties the queue before the sleep, so that several commands queued together take effect
        // in their order before the next samples are analysed.
        for (;;) {
            auto m = commands.try_recv();
            if (!m) {
                // A closed channel leaves nobody to send a Stop, so the run ends as if one had
                // come.
                if (m.error() == RecvError::closed) {
                    shared.mark_stopped();
                    return;
                }
                break;
            }
            // Whatever was queued behind a Stop is never carried out.
            if (std::holds_alternative<command::Stop>(*m)) {
                shared.mark_stopped();
                return;
            }
            std::visit(Visitor{core, streams, clock.now(), top_rate}, *m);
        }

        // Nothing wakes the thread earlier: commands wait for the next pass.
        if (context.sleep) {
            context.sleep(kPassSleep);
        } else {
            std::this_thread::sleep_for(kPassSleep);
        }

        // The output's loss matters only when it is the reference.
        if (streams.output && s.ref_internal && streams.output->output_lost->load()) {
            shared.end("Output device lost", true, true);
            return;
        }
        // Checked after the sleep and before the samples are taken: a loss during the sleep ends
        // the run without another pass.
        if (streams.input.buffer->lost.load()) {
            shared.end("Input device lost", true, true);
            return;
        }
        // With the internal reference no reference is asked of the input buffer; `ref` is filled
        // from the output tap below.
        const auto taken = streams.input.buffer->take(mic, s.ref_internal ? nullptr : &ref);
        if (taken.failed) {
            report_stream_failure(shared, "Input");
            return;
        }
        std::uint64_t xruns = taken.xruns;
        // `exchange` reads and clears in one atomic step, so an xrun counted by the callback
        // meanwhile falls into this pass or the next, never both or neither. Two on the input and
        // one on the output make 3 here.
        if (streams.output) xruns += streams.output->xruns->exchange(0);
        // Stays empty with an external reference, which the core can tell from a tap that dropped
        // 0 samples.
        std::optional<std::uint64_t> tap_dropped;
        if (s.ref_internal && streams.tap) {
            if (!streams.tap->take(ref)) {
                report_stream_failure(shared, "Output");
                return;
            }
            if (streams.output) tap_dropped = streams.output->tap_dropped->exchange(0);
        }
        PassOutput out = core.pass({.mic = &mic,
                                    .ref = &ref,
                                    .dropped = taken.dropped,
                                    .tap_dropped = tap_dropped,
                                    .xruns = xruns,
                                    .mic_peak = taken.mic_peak,
                                    .ref_peak = taken.ref_peak},
                                   clock.now());
        // The core fills `full` only when there is something new to draw, such as a new frame in
        // the first layer or changed cycles; otherwise the curves of the last store stay. Store
        // and update lock separately, so a reader in between sees new curves beside the previous
        // status.
        if (out.full) shared.store(std::move(*out.full), out.accumulate);
        shared.update(std::move(out.status));
        if (context.passed) context.passed(core);
    }
}

}  // namespace

AnalyzerSettings AnalyzerSettings::from(const settings::EngineSettings& s) {
    AnalyzerSettings a;
    a.host = s.host;
    a.device = s.device;
    a.out_device = s.out_device;
    a.out_channels = s.out_channels;
    // The calibration is loaded here, on the caller's thread, and the run keeps this copy until it
    // ends.
    a.calibration = strip::miccal::load(s.mic_cal_path);
    a.sine_hz = s.sine_hz;
    a.sweep_secs = s.sweep_secs;
    a.gen_db = s.gen_db;
    a.signal = s.signal;
    a.mic_channel = s.mic_channel;
    a.ref_channel = s.ref_channel;
    a.average_secs = s.average_secs;
    a.coherence_threshold = s.coherence_threshold;
    a.cycles = s.cycles;
    a.sample_rate = s.sample_rate;
    a.delay_ms = s.delay_ms;
    a.mic_invert = s.mic_invert;
    a.ref_internal = s.ref_internal;
    a.accumulate = s.accumulate;
    a.clocks = s.clocks;
    return a;
}

bool on_one_clock(settings::Clocks clocks, bool ref_internal, std::string_view device,
                  std::string_view out_device) {
    switch (clocks) {
        case settings::Clocks::One:
            return true;
        case settings::Clocks::Two:
            return false;
        case settings::Clocks::Auto:
            break;
    }
    // An external reference settles it whatever the output is, as both compared channels then come
    // from one device. The cards are compared only for an internal reference with an output.
    return !ref_internal || out_device.empty() || audio::capture::same_card(device, out_device);
}

// Needs no lock, as no other thread can know the object yet. `running` is true from the start, so
// an owner reading before the thread gets going does not take the run for ended.
AnalyzerShared::AnalyzerShared(float gate) {
    snap_.gate = gate;
    snap_.status = "Opening input";
    snap_.running = true;
}

// The returned copy is made before the guard is destroyed, so it never mixes two writes.
project::Snapshot AnalyzerShared::latest() const {
    std::lock_guard lock(mu_);
    return snap_;
}

void AnalyzerShared::set_input(std::uint32_t sample_rate, std::uint64_t delay_samples) {
    std::lock_guard lock(mu_);
    snap_.sample_rate = sample_rate;
    // With the rate alone the owner would read a delay of 0 until the first pass.
    snap_.delay_samples = delay_samples;
}

void AnalyzerShared::store(SnapshotParts parts, bool accumulate) {
    // The replaced vectors leave with `parts`, after the lock is let go.
    std::lock_guard lock(mu_);
    // Swapping exchanges buffers instead of copying elements, which keeps the lock short however
    // long the curves are.
    snap_.points.swap(parts.points);
    snap_.ir.swap(parts.ir);
    snap_.ir_ms = parts.ir_ms;
    snap_.arrivals.swap(parts.arrivals);
    snap_.spectrum.swap(parts.spectrum);
    snap_.harmonics.swap(parts.harmonics);
    // With accumulation off, the accumulated curve and its fill keep what they held before.
    if (accumulate) {
        snap_.accumulated.swap(parts.accumulated);
        snap_.fill = parts.fill;
    }
}

// Leaves `running` and `lost` alone: those change through `end`.
void AnalyzerShared::update(StatusUpdate u) {
    std::lock_guard lock(mu_);
    snap_.accumulating = u.accumulating;
    snap_.frame = u.frame;
    snap_.delay_samples = u.delay_samples;
    snap_.found_delay = u.found_delay;
    snap_.found_quality = u.found_quality;
    snap_.frames = u.frames;
    snap_.mic_db = u.mic_db;
    snap_.ref_db = u.ref_db;
    snap_.status.swap(u.status);
    snap_.warning = u.warning;
    snap_.dropouts = u.dropouts;
    snap_.recent_dropouts = u.recent_dropouts;
    snap_.no_input_ms = u.no_input_ms;
}

// Touches no curves, so the last measurement stays readable after the run has ended.
void AnalyzerShared::end(std::string status, bool warning, bool lost) {
    std::lock_guard lock(mu_);
    snap_.status.swap(status);
    snap_.warning = warning;
    snap_.running = false;
    snap_.lost = lost;
}

void AnalyzerShared::mark_stopped() {
    end("Stopped", false, false);
}

void report_open_failure(AnalyzerShared& shared, std::string_view what, std::string_view error) {
    log::log_target(kTarget).error("{} open failed: {}", what, log::escape_control(error));
    shared.end("Cannot open " + std::string(what) + ": " + std::string(error), true, false);
}

void report_stream_failure(AnalyzerShared& shared, std::string_view what) {
    log::log_target(kTarget).error("{} callback panicked", what);
    shared.end(std::string(what) + " stream failed, start again", true, false);
}

project::Snapshot AnalyzerHandle::latest() const {
    // A handle that holds no record gives an empty snapshot instead of following a null pointer.
    return shared_ ? shared_->latest() : project::Snapshot{};
}

AnalyzerHandle start(AnalyzerSettings settings, RunContext context) {
    auto [tx, rx] = channel<AnalyzerCommand>();
    AnalyzerHandle handle;
    handle.tx_ = std::move(tx);
    // The threshold must be read before `settings` is moved into the body below. Creating the
    // record first lets `latest` answer before the thread has run.
    handle.shared_ = std::make_shared<AnalyzerShared>(settings.coherence_threshold);

    // Held by pointer: the receiver cannot be copied, and a thread that never starts must let
    // go of it (so that sends fail and a Capture's reply closes).
    struct Body {
        AnalyzerSettings settings;
        Receiver<AnalyzerCommand> rx;
        std::shared_ptr<AnalyzerShared> shared;
        RunContext context;
    };
    // `context` is copied, not moved, because its `spawn` is still needed below.
    auto body =
        std::make_shared<Body>(Body{std::move(settings), std::move(rx), handle.shared_, context});
    std::function<void()> main = [body]() mutable {
        // Taking the pointer out of the closure frees the body when this call ends, not when the
        // function object is destroyed.
        auto b = std::move(body);
        run(std::move(b->settings), std::move(b->rx), b->shared, b->context);
    };
    try {
        handle.thread_ =
            context.spawn ? context.spawn(std::move(main)) : std::thread(std::move(main));
    } catch (const std::exception& e) {
        log::log_target(kTarget).error("analyzer thread: {}", e.what());
        // The handle is still returned, without a running thread; the owner learns of the failure
        // from the snapshot.
        handle.shared_->end(std::string("Cannot start the analyzer: ") + e.what(), true, false);
    }
    return handle;
}

AnalyzerHandle start(const settings::EngineSettings& s, RunContext context) {
    return start(AnalyzerSettings::from(s), std::move(context));
}

void run(AnalyzerSettings settings, Receiver<AnalyzerCommand> commands,
         std::shared_ptr<AnalyzerShared> shared, RunContext context) {
    ::pthread_setname_np(::pthread_self(), "analyzer");
    // Keeps up with the streams beside a busy machine; the streams buffer seconds, not more.
    audio::raise_thread_priority(audio::ThreadUrgency::Analysis);
    std::string failure;
    // An exception that left a thread's function would terminate the whole process, so both
    // handlers turn it into text.
    try {
        run_body(settings, commands, *shared, context);
        return;
    } catch (const std::exception& e) {
        // Copied, because the text belongs to the exception, which is gone once the handler ends.
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    // The streams have closed on the way out.
    log::log_target(kTarget).error("analyzer failed: {}", log::escape_control(failure));
    // The snapshot gets a fixed sentence; the reason goes to the log.
    shared->end("Analyzer failed, start again", true, false);
}

}  // namespace kv::analyzer
