#pragma once
// The records that the engine sends inside its lines: the greeting, the whole state, the run
// state, the live frames, the level meter's frame and the audio device lists.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "project/records.hpp"
#include "project/snapshot.hpp"
#include "settings/engine.hpp"
#include "tf/grid.hpp"

namespace kv::proto {

// Raised whenever a message changes shape; the window refuses an engine of another version.
inline constexpr std::uint32_t kProtocolVersion = 9;

// The first line of every connection.
struct Hello {
    std::uint32_t version = kProtocolVersion;
    std::uint64_t exe_mtime = 0;  // the engine's build stamp
    std::uint32_t pid = 0;
    bool operator==(const Hello&) const = default;

    // This process's greeting: the current version, its build stamp and its process id.
    static Hello of_this_process();
};

// Whether and how a measurement runs, as far as it outlasts the live frames.
struct Run {
    bool running = false;
    bool finding = false;
    bool lost = false;
    std::string status = "Stopped";
    bool warning = false;
    bool pending = false;
    bool operator==(const Run&) const = default;
};

// One audio device of one direction.
struct AudioDevice {
    std::string id;  // "<host id text>:<backend device name>", compared as an opaque text
    std::string name;
    std::uint16_t channels = 0;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> by_rate;  // (Hz, channels), rising
    bool operator==(const AudioDevice&) const = default;
};

// A host's name with its devices in the host's order; hosts without devices have no group.
using HostGroup = std::pair<std::string, std::vector<AudioDevice>>;
using DeviceList = std::vector<HostGroup>;

// The audio hosts in list order: the name that groups and settings carry, and the lower-case
// text that starts each of its device ids.
struct AudioHost {
    std::string_view name;
    std::string_view id_text;
};
inline constexpr std::array<AudioHost, 2> kAudioHosts{{{"ALSA", "alsa"}, {"PulseAudio", "pulse"}}};

// One frame of the level meter.
struct MeterSnapshot {
    std::vector<tf::Point> spectrum;
    std::vector<tf::Point> spectrum_peak;
    std::array<float, 3> spl_db{};  // Z, A, C
    std::array<float, 2> leq_db{};  // short, long
    std::uint32_t leq_secs = 0;
    std::array<float, 5> max_db{};  // Z, A, C, short LAeq, long LAeq; -inf while unset
    float mic_db = 0.0f;
    std::uint64_t frames = 0;
    bool clipping = false;
    std::string status;
    bool warning = false;
    bool running = false;
    bool lost = false;
    std::uint32_t sample_rate = 0;
    float hop_secs = 0.0f;
    bool operator==(const MeterSnapshot&) const = default;
};

// Everything a client mirrors; sent whole on connecting and after falling behind.
struct State {
    settings::EngineSettings settings;
    DeviceList inputs;
    DeviceList outputs;
    Run run;
    project::Project project;
    project::ProjectFile file;
    std::vector<std::string> projects;
    std::vector<std::string> mic_cals;
    bool operator==(const State&) const = default;
};

// The newest live frames; a part is absent when there is none to send.
struct Frames {
    std::optional<project::Snapshot> transfer;
    std::optional<MeterSnapshot> meter;
    bool operator==(const Frames&) const = default;
};

}  // namespace kv::proto
