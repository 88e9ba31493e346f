#pragma once
// Everything the engine owner holds. One `EngineState` per engine process: built by
// `start_engine` on the main thread, then moved whole into the "engine" thread, which is the
// only one ever to read or write it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/audio_runtime.hpp"
#include "engine/owner_msg.hpp"
#include "engine/published.hpp"
#include "engine/spl_log.hpp"
#include "project/disk.hpp"
#include "project/records.hpp"
#include "proto/records.hpp"
#include "settings/engine.hpp"
#include "util/channel.hpp"
#include "util/clock.hpp"
#include "util/job_pool.hpp"

namespace kv::engine {

// What the numbers of a trace (its responses and views, as its client copy writes them) take in
// the state line, by trace id.
using TraceNumberBytes = std::unordered_map<std::uint32_t, std::size_t>;

// The waits of the engine's timed rules that tests shorten; the defaults are the real ones.
struct EngineTiming {
    std::chrono::milliseconds tick{33};            // the owner's periodic pass
    std::chrono::milliseconds flush_wait{3000};    // for the project-disk thread at shutdown
    std::chrono::milliseconds drain{500};          // for connections after the owner is gone
    std::chrono::milliseconds accept_pause{100};   // after a failed accept
    std::chrono::milliseconds capture_wait{2000};  // for the analyzer's answer to `Snap`
};

// Automatic acceptance of the delay that a run finds by itself.
struct FindAccept {
    bool armed = false;
    std::optional<Clock::Mono> since;  // when the found delay was first seen
    bool operator==(const FindAccept&) const = default;
};

struct EngineState {
    settings::EngineSettings settings;
    proto::DeviceList inputs;
    proto::DeviceList outputs;
    proto::Run run;
    project::Project project;
    project::ProjectFile file;
    std::vector<std::string> projects;
    std::vector<std::string> mic_cals;
    // As the clients last received it; its project part is not kept.
    proto::State published;
    // The open project's setup as adopted or last saved.
    project::Setup project_setup;
    std::uint64_t revision = 0;
    std::uint64_t project_generation = 0;
    std::uint64_t load_ticket = 0;
    std::uint64_t window_generation = 0;
    std::uint32_t next_trace_id = 1;
    std::optional<project::Trace> pending_capture;
    // Dropouts in the 10 s before `pending_capture` was taken; written with it.
    std::uint64_t pending_dropouts = 0;
    std::optional<std::pair<std::string, std::string>> last_rename;  // (old, new)
    // A Save As names the open project when it is taken, so that every later command acts on
    // the new name; until its write is answered, the name the project had before (`from`), for a
    // failed write to give back. `to` is the name the write was queued under.
    struct NameTaken {
        std::string from;
        std::string to;
    };
    std::vector<NameTaken> names_in_flight;
    std::unique_ptr<AnalyzerRun> run_handle;
    // The run ended by itself on a failure (its streams would not open, or one failed): when
    // its device then leaves the lists, the failure was the device going, and the run waits.
    bool run_failed = false;
    std::unique_ptr<MeterRun> meter_handle;
    // The SPL log, shared with the connections that read it; none when the engine keeps no log.
    std::shared_ptr<spl_log::SplLog> spl_log;
    // The input and calibration the running meter was started on.
    spl_log::Source spl_meter_source;
    std::optional<Clock::Mono> meter_lost_at;
    FindAccept find_accept;
    // The settings' delay is one the user set, not one a run found: the next run keeps it where
    // it is set, under drift too. A found delay taken, or another measured path, ends it.
    bool delay_typed = false;
    std::optional<Clock::Mono> last_write_at;
    bool autosave_due = false;
    bool settings_due = false;

    Sender<OwnerMsg> owner_tx;
    Sender<project::DiskMsg> disk_jobs;
    DeltaSender deltas_tx;
    FramesSender frames_tx;
    // Runs the load jobs of `New`, `Open` and `Import`; a few threads at most.
    std::unique_ptr<JobPool> jobs;

    // The project's share of the state line a new client reads, kept as the project changes so
    // that the line's limit is held without writing the line out (owner.hpp); and what each
    // trace's numbers take of it, so that a deleted trace need not be written out.
    std::size_t client_project_bytes = 0;
    TraceNumberBytes trace_number_bytes;
    // What the lists of projects and calibrations, as last published, take in that line
    // (without their brackets), kept as they change: with tens of thousands of names, writing
    // them out at every settings change held the owner for seconds.
    std::size_t projects_list_bytes = 0;
    std::size_t mic_cals_list_bytes = 0;
    // The lists (1 project names, 2 calibrations, 4 devices) cut to keep the state within a line
    // and the clients told of it; told again only once the lists have fitted whole.
    unsigned lists_cut_told = 0;

    // The store found an unreadable autosave it could not move aside: no autosave this run.
    bool hold_autosave = false;
    // Notices of the start (a file set aside, what it is kept as), when no client is there to
    // hear them: sent after each new client's state until one client has been given them.
    struct StartNotice {
        std::string text;
        SeenFlag seen = std::make_shared<std::atomic<bool>>(false);
    };
    std::vector<StartNotice> start_notices;
    // Not owned; outlives the state.
    AudioRuntime* audio = nullptr;
    const Clock* clock = &system_clock();
    EngineTiming timing;
    // Where "run 1" and "run 0" go for the supervisor.
    int run_line_fd = 1;
};

// The state `start_engine` makes from the loaded settings: "Stopped", "Position 1", no file
// name, empty lists, and the published copy to match.
EngineState initial_state(settings::EngineSettings settings);

}  // namespace kv::engine
