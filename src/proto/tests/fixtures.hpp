#pragma once
// Values that the protocol tests write and read: full frames, traces, device lists, a state.
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "project/strip_records.hpp"
#include "proto/command.hpp"
#include "proto/records.hpp"
#include "proto/to_ui.hpp"
#include "tf/grid.hpp"

namespace kv::proto::testing {

inline std::vector<tf::Point> grid_points(float level, float coherence) {
    std::vector<tf::Point> out;
    const auto& f = tf::log_grid();
    for (std::size_t i = 0; i < f.size(); ++i) {
        const float x = static_cast<float>(i);
        out.push_back(
            {f[i], level - 0.173f * x, std::remainder(37.3f * x, 360.0f), coherence - 0.0011f * x});
    }
    return out;
}

// A transfer frame with every list at its full length, as a long run sends it.
inline project::Snapshot full_snapshot() {
    project::Snapshot s;
    s.points = grid_points(-3.25f, 0.99f);
    s.accumulated = grid_points(-4.5f, 0.97f);
    s.accumulating = true;
    s.fill = {0.1f, 0.5f, 0.91f, 0.93f, 0.95f, 0.97f, 0.98f, 0.99f, 0.7f, 0.0f};
    for (int i = 0; i < 600; ++i)
        s.ir.push_back(-60.0f + 0.1f * static_cast<float>(i % 601));
    s.ir_ms = 80.0f;
    s.arrivals = {{-1.5f, -20.0f}, {0.0f, 0.0f},    {3.2f, -6.0f},
                  {7.9f, -12.0f},  {20.1f, -18.0f}, {55.5f, -24.0f}};
    s.spectrum = grid_points(-70.0f, 1.0f);
    for (auto& p : s.spectrum) {
        p.phase_deg = 0.0f;
        p.coherence = 1.0f;
    }
    s.harmonics = {{2, -38.5f}, {3, -51.0f}, {4, -60.0f}, {5, -72.5f}};
    s.frame = 32768;
    s.sample_rate = 48000;
    s.delay_samples = 480;
    s.gate = 0.7f;
    s.found_delay = 481;
    s.found_quality = 12.75f;
    s.frames = 93;
    s.mic_db = -23.4f;
    s.ref_db = -18.0f;
    s.status = "Accumulating 12 s, coh 0.93";
    s.running = true;
    return s;
}

// The record of a run whose streams are not open yet.
inline project::Snapshot fresh_snapshot() {
    project::Snapshot s;
    s.gate = 0.7f;
    s.status = "Opening input";
    s.running = true;
    return s;
}

inline MeterSnapshot full_meter() {
    MeterSnapshot m;
    m.spectrum = grid_points(-50.0f, 1.0f);
    m.spectrum_peak = grid_points(-44.0f, 1.0f);
    for (auto* list : {&m.spectrum, &m.spectrum_peak}) {
        for (auto& p : *list) {
            p.phase_deg = 0.0f;
            p.coherence = 1.0f;
        }
    }
    m.spl_db = {-20.5f, -23.25f, -21.0f};
    m.leq_db = {-24.0f, -25.5f};
    m.leq_secs = 61;
    m.max_db = {-12.0f, -14.5f, -13.0f, -22.0f, -std::numeric_limits<float>::infinity()};
    m.mic_db = -19.75f;
    m.frames = 1234;
    m.status = "Metering";
    m.running = true;
    m.sample_rate = 48000;
    m.hop_secs = 0.04266667f;
    return m;
}

inline project::Trace make_trace(std::uint32_t id, std::string source, std::string position,
                                 bool used = true, std::string name = {}) {
    project::Trace t;
    t.name = name.empty() ? source + " " + std::to_string(id) : std::move(name);
    t.source = std::move(source);
    t.position = std::move(position);
    t.id = id;
    t.used = used;
    t.fs = 48000;
    for (std::size_t i = 0; i < tf::kGridLen; ++i) {
        t.h.push_back({0.5f + 0.001f * static_cast<float>(i), -0.25f});
        t.confidence.push_back(0.9f);
    }
    t.arrivals = {{0.0f, 0.0f}};
    return t;
}

inline project::Source strip(std::string name, std::vector<std::string> zones = {},
                             std::vector<std::string> routes = {}) {
    project::Source s = project::Source::named(std::move(name));
    for (auto& z : zones)
        s.zones.emplace_back().position = z;
    for (auto& r : routes) {
        project::Route& route = s.routes.emplace_back();
        route.zone = r;
        route.dest = project::WingDest{"CH1"};
    }
    return s;
}

inline AudioDevice device(std::string id, std::string name, std::uint16_t channels,
                          std::vector<std::pair<std::uint32_t, std::uint16_t>> by_rate) {
    return AudioDevice{std::move(id), std::move(name), channels, std::move(by_rate)};
}

inline DeviceList two_hosts() {
    return {{"ALSA", {device("alsa:hw:CARD=USB,DEV=0", "USB Audio", 2, {{44100, 2}, {48000, 2}})}},
            {"PulseAudio",
             {device("pulse:alsa_input.usb-0", "Scarlett \"2i2\"", 2, {{48000, 2}, {96000, 2}}),
              device("pulse:monitor", "Monitor", 0, {})}}};
}

inline State sample_state() {
    State s;
    s.settings.device = "pulse:alsa_input.usb-0";
    s.settings.host = "PulseAudio";
    s.inputs = two_hosts();
    s.outputs = {{"PulseAudio", {device("pulse:out", "Speakers", 2, {{48000, 2}})}}};
    s.run.status = "Stopped";
    s.project.sources = {"Main L", "Sub"};
    s.project.traces = {make_trace(1, "Main L", "FOH"), make_trace(2, "Sub", "FOH")};
    s.project.traces[1].flipped = true;
    s.project.design.sources = {strip("Main L", {"FOH"}, {"FOH"}), strip("Sub")};
    s.project.position = "FOH";
    s.file = {"Venue", true};
    s.projects = {"Venue", "Recovered/Old"};
    s.mic_cals = {"ECM8000.txt"};
    return s;
}

// Which alternatives a table of values covers, to show that it holds every variant.
template <class V>
std::set<std::size_t> variants_in(const std::vector<V>& values) {
    std::set<std::size_t> out;
    for (const auto& v : values)
        out.insert(v.index());
    return out;
}
template <class V>
std::set<std::size_t> all_variants() {
    std::set<std::size_t> out;
    for (std::size_t i = 0; i < std::variant_size_v<typename V::variant>; ++i)
        out.insert(i);
    return out;
}

// The line with the contents of its strings taken out, to look at what stands between tokens.
inline std::string outside_strings(std::string_view line) {
    std::string out;
    bool in_string = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
                out.push_back(c);
            }
        } else {
            in_string = c == '"';
            out.push_back(c);
        }
    }
    return out;
}

// An edit's text as it stands inside its command.
inline std::string edit_text(const Edit& e) {
    auto line = Command(cmd::Edit{e}).to_line();
    if (!line) return "(unwritten)";
    return line->substr(5, line->size() - 7);  // Edit( … )\n
}

// The text of a decoding error, or "(decoded)".
inline std::string command_error(std::string_view line) {
    auto r = Command::from_line(line);
    return r ? std::string("(decoded)") : r.error();
}
inline std::string to_ui_error(std::string_view line) {
    auto r = ToUi::from_line(line);
    return r ? std::string("(decoded)") : r.error();
}

}  // namespace kv::proto::testing
