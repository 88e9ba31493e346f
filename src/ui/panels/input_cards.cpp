/*
 * Builds the input card, which serves both the measurement input and the SPL input, and the card
 * of meter settings. Each draw turns the current settings and device lists into dropdown options
 * whose values are plain text. A handler parses the chosen text, looks up the device again where
 * it needs one, and passes the result to a setter. Handlers hold copies of the stores and look at
 * the values of the moment, so a device unplugged or a setting changed after the draw is taken
 * into account. Stored choices that are no longer available remain in their lists, marked as such.
 */
#include "ui/panels/input_cards.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "settings/toggles.hpp"
#include "shared-ui/button.hpp"
#include "shared-ui/dropdown.hpp"
#include "shared-ui/stepper.hpp"
#include "ui/link/commands.hpp"
#include "ui/panels/card_rows.hpp"
#include "ui/state/setters.hpp"
#include "util/number_text.hpp"

namespace kv::ui::panels {

namespace {

using dravik::Node;
using settings::EngineSettings;
using shared_ui::DropdownOption;

// Channels are stored from zero and shown from one: index 0 reads "Ch 1".
std::string ch(std::uint64_t index) {
    return "Ch " + std::to_string(index + 1);
}

// Channels 0 … n − 1, and the stored one too when the device lacks it: shown as unavailable,
// never taken away.
std::vector<DropdownOption> channel_options(std::uint32_t n, std::optional<std::uint64_t> stored) {
    // With n = 2 and a stored index of 5 the list is "Ch 1", "Ch 2" and "Ch 6 (not on this
    // device)", the last with the value "5". Without that entry the dropdown would have no option
    // for the stored value.
    std::vector<DropdownOption> out;
    // Room for the unavailable channel and for the "Generator" entry that the Ref row appends.
    out.reserve(n + 2);
    for (std::uint32_t i = 0; i < n; ++i)
        out.push_back({std::to_string(i), ch(i)});
    if (stored && *stored >= n)
        out.push_back({std::to_string(*stored), ch(*stored) + " (not on this device)"});
    return out;
}

// The file-name part of a calibration path; the whole text when it has none.
std::string file_part(const std::string& path) {
    // A path that ends in a separator has an empty filename, hence the fallback to the whole text.
    std::string name = std::filesystem::path(path).filename().string();
    return name.empty() ? path : name;
}

// Mixes real choices with two action entries, whose special values `choose_calibration` must test
// before it treats a value as a calibration. The empty value stands for no calibration.
std::vector<DropdownOption> calibration_options(const std::vector<std::string>& library,
                                                const std::string& current) {
    std::vector<DropdownOption> out{{"", "None"}};
    bool in_library = false;
    for (const auto& name : library) {
        out.push_back({name, name});
        in_library = in_library || name == current;
    }
    // A calibration in use but absent from the library stays listed, so the row still shows what
    // is set. Only the file part is displayed, while the value keeps the full stored text.
    if (!current.empty() && !in_library)
        out.push_back({current, file_part(current) + " (missing)"});
    out.push_back({kAddCalibration, "Add file…"});
    // Removal is offered only for a current calibration that the library really holds, not for
    // "None" or a missing one.
    if (in_library) out.push_back({kRemoveCalibration, "Remove “" + current + "”…"});
    return out;
}

constexpr std::array<std::uint32_t, 6> kRates{44100, 48000, 88200, 96000, 176400, 192000};

// The label is also the option's value, so the labels must differ from each other; their order
// here is the order in the list.
constexpr std::array<std::pair<settings::Clocks, const char*>, 3> kClocks{{
    {settings::Clocks::Auto, "Auto"},
    {settings::Clocks::One, "One clock"},
    {settings::Clocks::Two, "Two clocks"},
}};

// On one clock a slow move of the arrival is the path's; on two it may be the clocks' drift.
constexpr const char* kClocksHint =
    "Whether input and output share one sample clock (two interfaces do not). Auto: one clock "
    "for a Ref channel or an output on the input's own card; restarts a running measurement";

// The Clocks choice, with what it means in its tooltip.
Node clocks_row(const link::SettingsStore& store, settings::Clocks now) {
    shared_ui::DropdownProps p;
    p.name = "Clocks";
    for (const auto& [clocks, label] : kClocks) {
        p.options.push_back({label, label});
        if (clocks == now) p.value = label;
    }
    // Translates the label back to its enum value through the same table. A label that matches no
    // row changes nothing.
    p.on_select = [store](DropdownOption o) {
        for (const auto& [clocks, label] : kClocks)
            if (o.value == label)
                link::update_engine_settings(store,
                                             [c = clocks](EngineSettings& s) { s.clocks = c; });
    };
    p.fill = true;
    p.hint = kClocksHint;
    return row("Clocks", shared_ui::dropdown_trigger(std::move(p)));
}

// The input's device as the link lists it now, none when unplugged.
const proto::AudioDevice* device_now(const link::EngineLink& link, bool spl) {
    // Uses the settings and device list of the moment, not those of the draw. The result is a
    // pointer to a listed device, so callers use it at once and do not store it.
    const settings::Input in = link.settings.peek().input(spl);
    return state::find_device(link.inputs.peek(), in.host, in.device);
}

// A device belongs to a driver, so a change of driver also proposes the new driver's first device.
// `first` stays empty when the driver is not listed or has no devices, and the setter is called
// all the same.
void choose_driver(const link::EngineLink& link, bool spl, const std::string& host) {
    std::optional<state::DeviceChoice> first;
    if (const auto* devices = state::host_devices(link.inputs.peek(), host);
        devices && !devices->empty())
        first = state::DeviceChoice{devices->front().id, devices->front().name};
    state::set_input_host(link.settings, spl, host, first);
}

void choose_device(const link::EngineLink& link, bool spl, const std::string& id) {
    const settings::Input in = link.settings.peek().input(spl);
    const auto* device = state::find_device(link.inputs.peek(), in.host, id);
    if (!device) return;  // the unplugged entry
    // The name is stored beside the id because it is all the card has left to show once the device
    // is unplugged. The channel count is taken at the input's present rate.
    state::set_input_device(link.settings, spl, {device->id, device->name},
                            state::channel_count(*device, in.sample_rate));
}

// A device's channel count can depend on the rate, so the limits passed on are worked out for the
// new rate, not the one still in the settings. Text that is not a number gives 48000.
void choose_rate(const link::EngineLink& link, bool spl, const std::string& value) {
    const std::uint32_t rate = link::read_u32(value).value_or(48000);
    // Stays empty when the input device is unplugged, which tells the setter that no channel limit
    // is known.
    std::optional<std::uint64_t> in_last;
    if (const auto* device = device_now(link, spl))
        in_last = state::last_channel(state::channel_count(*device, rate));
    std::optional<std::uint32_t> out_count;
    const settings::EngineSettings& now = link.settings.peek();
    // The output is considered only for the measurement input; for the SPL input the count stays
    // empty even when an output device is found.
    if (const auto* out = state::find_device(link.outputs.peek(), now.host, now.out_device);
        out && !spl)
        out_count = state::channel_count(*out, rate);
    state::set_sample_rate(link.settings, spl, rate, in_last, out_count);
}

void choose_calibration(const InputCardProps& p, const std::string& value) {
    if (value == kAddCalibration) {
        p.add_calibration();
    } else if (value == kRemoveCalibration) {
        // The calibration in use when the choice is made, not when the card was drawn.
        p.remove_calibration(p.link.settings.peek().input(p.spl).mic_cal_path);
    } else {
        // "None" arrives here as empty text and goes the same way as a library name.
        state::set_mic_calibration(p.link.settings, p.spl, value);
    }
}

}  // namespace

// `spl` selects which input's settings are shown and changed, and it is captured by the handlers
// so that they address the same input. The rows for polarity, reference and clocks exist only for
// the measurement input.
Node input_card(const InputCardProps& p) {
    const bool spl = p.spl;
    const EngineSettings& engine = p.link.settings.read();
    const proto::DeviceList& inputs = p.link.inputs.read();
    const std::vector<std::string>& library = p.link.mic_cals.read();
    const settings::Input in = engine.input(spl);
    // Both pointers refer to entries of the device list and serve this draw only. They are null
    // when the driver or device is not listed, so each use below checks them first.
    const auto* devices = state::host_devices(inputs, in.host);
    const auto* current = state::find_device(inputs, in.host, in.device);
    // An unplugged device keeps two channels on offer.
    const std::uint32_t n = current ? state::channel_count(*current, in.sample_rate) : 2;
    // A copy for the handlers, which run after this function has returned and must not refer to
    // `p`.
    const link::EngineLink link = p.link;

    std::vector<DropdownOption> hosts;
    for (const auto& [host, list] : inputs)
        hosts.push_back({host, host});
    std::vector<DropdownOption> device_options;
    if (devices)
        for (const auto& d : *devices)
            device_options.push_back({d.id, d.name});
    // Keeps the stored device visible while it is away. Choosing this entry does nothing, as
    // `choose_device` finds no such id. With no device stored there is nothing to add.
    if (!current && !in.device.empty())
        device_options.push_back({in.device, in.device_name + " (unplugged)"});
    std::vector<DropdownOption> rates;
    for (const std::uint32_t r : kRates)
        rates.push_back({std::to_string(r), std::to_string(r) + " Hz"});

    Node c = card(spl ? "kv-card wide" : "kv-card", spl ? "SPL Input" : "Input");
    c.child(choice_row("Driver", std::move(hosts), in.host,
                       [link, spl](DropdownOption o) { choose_driver(link, spl, o.value); }));
    c.child(choice_row("Device", std::move(device_options), in.device,
                       [link, spl](DropdownOption o) { choose_device(link, spl, o.value); }));
    c.child(choice_row("Mic", channel_options(n, in.mic_channel), std::to_string(in.mic_channel),
                       [link, spl](DropdownOption o) {
                           // Text that cannot be parsed selects the first channel.
                           state::set_mic_channel(link.settings, spl,
                                                  link::read_u64(o.value).value_or(0));
                       }));
    if (!spl) {
        c.child(switch_row("Mic polarity", engine.mic_invert,
                           engine.mic_invert ? "Inverted" : "Normal",
                           "Flip the mic's polarity, for a mic or cable wired in "
                           "reverse; restarts a running measurement",
                           [store = link.settings] { state::toggle_mic_invert(store); }));
        // While the generator is the reference, the stored channel is left out of the call.
        // Otherwise a reference channel beyond the device's count would be listed as unavailable
        // although it is not in use.
        auto refs = channel_options(
            n, engine.ref_internal ? std::nullopt : std::optional(engine.ref_channel));
        // The other values in this list are decimal numbers, so "gen" cannot be mistaken for a
        // channel.
        refs.push_back({"gen", "Generator"});
        c.child(choice_row("Ref", std::move(refs),
                           engine.ref_internal ? "gen" : std::to_string(engine.ref_channel),
                           [store = link.settings](DropdownOption o) {
                               // The generator needs no channel, so 0 is passed as a filler. For a
                               // channel, unreadable text falls back to index 1, shown as "Ch 2".
                               if (o.value == "gen")
                                   state::set_ref_input(store, true, 0);
                               else
                                   state::set_ref_input(store, false,
                                                        link::read_u64(o.value).value_or(1));
                           }));
        c.child(clocks_row(link.settings, engine.clocks));
    }
    c.child(choice_row("Rate", std::move(rates), std::to_string(in.sample_rate),
                       [link, spl](DropdownOption o) { choose_rate(link, spl, o.value); }));
    // All of `p` is captured because the choice may call its add or remove callbacks as well as
    // the link's settings.
    c.child(choice_row("Mic cal", calibration_options(library, in.mic_cal_path), in.mic_cal_path,
                       [p](DropdownOption o) { choose_calibration(p, o.value); }));
    return c;
}

// Shows the size, the spacing of the bins (rate / size) and the length of the block (size / rate).
// For 16384 at 48000 that is 2.9 Hz and 341 ms: a larger size gives finer bins but needs a longer
// stretch of signal.
std::string fft_label(std::uint64_t n, std::uint32_t rate) {
    const double fs = rate;
    const double size = static_cast<double>(n);
    return std::to_string(n) + " · " + num::fixed(fs / size, 1) + " Hz · " +
           num::fixed(1000.0 * size / fs, 0) + " ms";
}

// Works with two stores: the engine's settings through `store`, and the window's own through
// `prefs`. Weighting, range and smoothing go to the window; response, FFT size, peak decay,
// averaging times and offset go to the engine.
Node spl_card(const SplCardProps& p) {
    const EngineSettings& engine = p.link.settings.read();
    const settings::Settings& window = p.settings.read();
    const bool metering = p.meter.read().running;
    const link::SettingsStore store = p.link.settings;
    const state::SettingsStore prefs = p.settings;

    std::vector<DropdownOption> weightings;
    for (const auto w : {settings::Weighting::Z, settings::Weighting::A, settings::Weighting::C}) {
        const std::string label(settings::edit::weighting_label(w));
        weightings.push_back({label, label});
    }
    static constexpr std::array<std::pair<settings::Response, const char*>, 3> kResponses{{
        {settings::Response::Fast, "Fast (~125 ms)"},
        {settings::Response::Medium, "Medium (~500 ms)"},
        {settings::Response::Slow, "Slow (~1 s)"},
    }};
    std::vector<DropdownOption> responses;
    // Picks up the label of the engine's current response during the same pass that lists the
    // options, since the dropdown identifies its choice by label.
    std::string response;
    for (const auto& [r, label] : kResponses) {
        responses.push_back({label, label});
        if (r == engine.spl_response) response = label;
    }
    std::vector<DropdownOption> ffts;
    // The labels depend on the SPL input's sample rate, so the same size reads differently after a
    // change of rate; the value is the size alone.
    for (const std::uint64_t n : {8192u, 16384u, 32768u})
        ffts.push_back({std::to_string(n), fft_label(n, engine.spl_input.sample_rate)});
    std::vector<DropdownOption> decays;
    // Values are written without decimals, and the current decay is formatted the same way further
    // down, so 12.0 matches the option "12". A decay of zero is offered as "Hold".
    for (const double d : {0.0, 3.0, 6.0, 12.0, 24.0})
        decays.push_back({num::fixed(d, 0), d == 0.0 ? "Hold" : num::fixed(d, 0) + " dB/s"});
    std::vector<DropdownOption> leq_times;
    // From 60 seconds on the label is in minutes, so 300 reads "5 min", but the value remains in
    // seconds.
    for (const std::uint32_t secs : {15u, 30u, 60u, 300u, 900u, 3600u})
        leq_times.push_back({std::to_string(secs), secs < 60 ? std::to_string(secs) + " s"
                                                             : std::to_string(secs / 60) + " min"});
    // The values are the divisors of an octave, except "0", which is the entry for 1/24 octave.
    std::vector<DropdownOption> smoothings{{"0", "1/24 octave"},
                                           {"12", "1/12 octave"},
                                           {"6", "1/6 octave"},
                                           {"3", "1/3 octave"},
                                           {"1", "1 octave"}};
    // The range limits are kept without the offset and shown with it: a stored top of -10 and an
    // offset of 110 display as 100.
    const float offset = engine.spl_offset_db;

    Node c = card("kv-card wide", "SPL");
    c.child(choice_row("Weighting", std::move(weightings),
                       std::string(settings::edit::weighting_label(window.weighting)),
                       [prefs](DropdownOption o) { settings::set_weighting(prefs, o.value); }));
    c.child(choice_row("RTA response", std::move(responses), response,
                       [store](DropdownOption o) { link::set_response_label(store, o.value); }));
    c.child(choice_row("FFT", std::move(ffts), std::to_string(engine.spl_fft),
                       [store](DropdownOption o) {
                           state::set_spl_fft(store, link::read_u64(o.value).value_or(8192));
                       }));
    c.child(choice_row("Peak decay", std::move(decays), num::fixed(engine.spl_peak_decay, 0),
                       [store](DropdownOption o) { link::set_peak_decay_text(store, o.value); }));
    c.child(
        number_row("Range top", window.spl_range_top_db + offset, 5, 1, [prefs, store](double v) {
            // The typed value includes the offset, so the setter gets both. The offset is looked
            // up at the edit, since it may have changed after the card was drawn.
            settings::set_spl_range_top(prefs, v, store.peek().spl_offset_db);
        }));
    c.child(number_row("Range bottom", window.spl_range_bottom_db + offset, 5, 1,
                       [prefs, store](double v) {
                           settings::set_spl_range_bottom(prefs, v, store.peek().spl_offset_db);
                       }));
    // `leq_times` is copied here because the next row offers the same list; only that last use may
    // move it.
    c.child(choice_row("LAeq short", leq_times, std::to_string(engine.spl_leq_short_secs),
                       [store](DropdownOption o) { link::set_leq_short_text(store, o.value); }));
    c.child(choice_row("LAeq long", std::move(leq_times), std::to_string(engine.spl_leq_long_secs),
                       [store](DropdownOption o) { link::set_leq_long_text(store, o.value); }));
    c.child(choice_row("Smoothing", std::move(smoothings), std::to_string(window.spl_smoothing),
                       [prefs](DropdownOption o) { settings::set_spl_smoothing(prefs, o.value); }));
    // Places the manual offset and the calibration button in one row. The button depends on
    // `metering`, because calibration needs a level from the running meter.
    c.child(controls_row("SPL offset",
                         {number("SPL offset", offset, 0.1, 1,
                                 [store](double v) { link::set_spl_offset(store, v); }),
                          switch_button(
                              false, num::fixed(94.0, 0) + " dB",
                              "With a 94 dB calibrator on the mic: set the offset so the meter "
                              "reads 94 dB SPL",
                              [link = p.link] { link::calibrate_spl_offset(link); }, !metering,
                              "SPL offset", shared_ui::ButtonRole::Push)}));
    return c;
}

}  // namespace kv::ui::panels
