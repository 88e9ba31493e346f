/*
 * Renders the Readout, Generator, Engine and pinned cards from the signals in their props. A
 * render reads the current settings, builds the options and rows from them, and gives the controls
 * handlers that hold copies of the stores. A handler passes the new value to a setter and does not
 * touch the card, which shows what the stores hold at its next render. Dropdown choices travel as
 * text, so the option values written here must match what the setters and the current-value texts
 * use.
 */
#include "ui/panels/config_cards.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <optional>
#include <utility>

#include "settings/toggles.hpp"
#include "shared-ui/button.hpp"
#include "shared-ui/dropdown.hpp"
#include "shared-ui/stepper.hpp"
#include "ui/link/commands.hpp"
#include "ui/panels/blocking.hpp"
#include "ui/panels/card_rows.hpp"
#include "ui/panels/icons.hpp"
#include "ui/panels/strip_edits.hpp"
#include "ui/state/setters.hpp"
#include "util/number_text.hpp"

namespace kv::ui::panels {

namespace {

using dravik::Node;
using settings::EngineSettings;
using shared_ui::DropdownOption;

// Used both ways: the labels serve as the dropdown's option values, and the handler finds the
// signal again by its label. Labels must therefore be unique, and a signal missing here would
// leave the dropdown without a current value.
constexpr std::array<std::pair<tf::Signal, const char*>, 5> kSignals{{
    {tf::Signal::Off, "Off"},
    {tf::Signal::Sine, "Sine"},
    {tf::Signal::Pink, "Pink"},
    {tf::Signal::Sweep, "Sweep"},
    {tf::Signal::Chirp, "Chirp"},
}};

// Pink noise's crest factor leaves no headroom above this level.
constexpr float kPinkClipDb = -10.0f;

// The returned texts must equal the option values of the Target dropdown. A curve other than Flat
// reads as "Live PA", so a new curve needs its own case here.
std::string target_label(const std::optional<project::Curve>& target) {
    if (!target) return "Off";
    return *target == project::Curve::Flat ? "Flat" : "Live PA";
}

}  // namespace

Node readout_card(const ReadoutCardProps& p) {
    const EngineSettings& engine = p.engine.read();
    const settings::UiSize size = p.settings.read(&settings::Settings::ui_size);
    const link::SettingsStore store = p.engine;

    Node c = card("kv-card", "Readout");
    // Value and label are the same text here, and that text is what the setter receives.
    c.child(choice_row("Target", {{"Off", "Off"}, {"Flat", "Flat"}, {"Live PA", "Live PA"}},
                       target_label(engine.target),
                       [store](DropdownOption o) { link::set_target_label(store, o.value); }));
    // The bass level has a row just while the Live PA curve is the target; the setting itself is
    // not changed by hiding it.
    if (engine.target == project::Curve::LivePa)
        c.child(number_row("Bass dB", engine.bass_db, 1, 1,
                           [store](double v) { link::set_bass(store, v); }));
    c.child(number_row("Latency ms", engine.latency_ms, 0.1, 1,
                       [store](double v) { link::set_latency(store, v); }));
    c.child(number_row("Air °C", engine.temperature_c, 1, 1,
                       [store](double v) { link::set_temperature(store, v); }));
    c.child(number_row("Air %RH", engine.humidity_pct, 5, 0,
                       [store](double v) { link::set_humidity(store, v); }));
    std::vector<Node> sizes;
    for (const auto& [s, label] :
         {std::pair{settings::UiSize::Tiny, "Tiny"}, std::pair{settings::UiSize::Small, "Small"},
          std::pair{settings::UiSize::Normal, "Normal"}})
        sizes.push_back(switch_button(
            size == s, label, "", [prefs = p.settings, s] { settings::set_ui_size(prefs, s); },
            false, "UI size", shared_ui::ButtonRole::Radio));
    c.child(choices_row("UI size", std::move(sizes)));
    return c;
}

// Works for ticked channels in any order. With 2 channels and 0 and 5 ticked there are 6 rows: 0
// and 1 are on the device, 2 to 5 are not, and 5 is kept so that its tick can be seen and taken
// off. No channels and no ticks give no rows.
std::vector<ChannelRow> channel_rows(std::uint32_t channels,
                                     const std::vector<std::uint64_t>& ticked) {
    const std::uint64_t device = std::min(channels, state::kMaxChannels);
    std::uint64_t rows = device;
    if (!ticked.empty()) rows = std::max(rows, *std::max_element(ticked.begin(), ticked.end()) + 1);
    // The second cap is needed because a ticked index comes from the settings and can lie beyond
    // the limit; it also bounds the reserve and the loop below. A tick at or past the limit gets
    // no row.
    rows = std::min<std::uint64_t>(rows, state::kMaxChannels);
    std::vector<ChannelRow> out;
    out.reserve(rows);
    for (std::uint64_t i = 0; i < rows; ++i)
        out.push_back({i, std::find(ticked.begin(), ticked.end(), i) != ticked.end(), i < device});
    return out;
}

Node generator_card(const GeneratorCardProps& p) {
    const EngineSettings& engine = p.link.settings.read();
    const proto::DeviceList& outputs = p.link.outputs.read();
    const link::SettingsStore store = p.link.settings;
    // Null when the host has no device list, which leaves "None" and perhaps the unplugged device
    // as the options.
    const auto* devices = state::host_devices(outputs, engine.host);
    const auto* current = state::find_device(outputs, engine.host, engine.out_device);

    std::vector<DropdownOption> signals;
    std::string signal;
    for (const auto& [s, label] : kSignals) {
        signals.push_back({label, label});
        if (s == engine.signal) signal = label;
    }
    std::vector<DropdownOption> output_options{{"", "None"}};
    if (devices)
        for (const auto& d : *devices)
            output_options.push_back({d.id, d.name});
    // Keeps a chosen device in the list while it is away, so the dropdown can still show it. The
    // settings carry a name for the device in engine.device alone, so another output is shown by
    // its id.
    if (!engine.out_device.empty() && !current)
        output_options.push_back(
            {engine.out_device,
             (engine.out_device == engine.device ? engine.device_name : engine.out_device) +
                 " (unplugged)"});

    Node c = card("kv-card", "Generator");
    c.child(choice_row("Signal", std::move(signals), signal, [store](DropdownOption o) {
        for (const auto& [s, label] : kSignals)
            if (o.value == label) state::set_signal(store, s);
    }));
    if (engine.signal == tf::Signal::Sine)
        c.child(number_row("Hz", engine.sine_hz, 10, 1,
                           [store](double v) { state::set_sine_hz(store, v); }));
    if (engine.signal == tf::Signal::Sweep)
        c.child(number_row("Length s", engine.sweep_secs, 0.5, 1,
                           [store](double v) { state::set_sweep_secs(store, v); }));
    c.child(number_row("Level dBFS", engine.gen_db, 1, 1,
                       [store](double v) { state::set_gen_db(store, v); }));
    // The limit itself is still fine: at -10 there is no warning, at -9 there is.
    if (engine.signal == tf::Signal::Pink && engine.gen_db > kPinkClipDb)
        c.child(warn("Pink clips above " + num::fixed(kPinkClipDb, 0) + " dBFS"));
    c.child(choice_row(
        "Output", std::move(output_options), engine.out_device, [link = p.link](DropdownOption o) {
            // Looks up settings and device list at the moment of the choice, since both may have
            // changed after the render. For "None" or a device no longer listed, channels stays
            // empty and the setter is told that the count is unknown.
            const EngineSettings& now = link.settings.peek();
            std::optional<std::uint32_t> channels;
            if (const auto* d = state::find_device(link.outputs.peek(), now.host, o.value))
                channels = state::channel_count(*d, now.sample_rate);
            state::set_out_device(link.settings, o.value, channels);
        }));
    // With "None" chosen there are neither channel rows nor the warning about missing ticks.
    if (!engine.out_device.empty()) {
        // A device that is not listed now shows two channels, and every ticked one.
        const std::uint32_t count =
            current ? state::channel_count(*current, engine.sample_rate) : 2;
        for (const ChannelRow& r : channel_rows(count, engine.out_channels)) {
            const std::string name =
                "Ch " + std::to_string(r.index + 1) + (r.on_device ? "" : " (not on this device)");
            // Shared by the row and its check button, so a click anywhere on the row toggles. The
            // index counts from 0 and the shown number from 1: index 0 is "Ch 1".
            auto toggle = [store, i = r.index] { state::toggle_out_channel(store, i); };
            c.child(dravik::el("div")
                        .attr("class", "trace")
                        .on("click", toggle)
                        // The button's click stops there, so one click toggles once.
                        .child(icon_switch(icons::check, r.ticked,
                                           "Generator on Ch " + std::to_string(r.index + 1),
                                           "Tick: the generator plays on this channel", toggle))
                        .child(dravik::el("span").attr("class", "name").child(dravik::text(name))));
        }
        if (engine.out_channels.empty())
            c.child(warn("No output channel ticked: the generator plays nowhere"));
    }
    return c;
}

Node engine_card(const EngineCardProps& p) {
    const auto& pool = dravik::use_context<BlockingPool>();
    const std::uint8_t state = p.login.read();
    // State 3 means the setting is not known yet. Of the others, 1 is on, 2 is turned off in the
    // system's Startup apps, and the rest show as off.
    if (state == 3) return dravik::placeholder();
    std::vector<DropdownOption> options{{"off", "Off"}, {"on", "On"}};
    // Offered in state 2 alone, where it is also the current value. Picking it opens the system
    // page and leaves the setting as it is.
    if (state == 2) options.push_back({"approve", "Turned off in Startup apps: open…"});
    const char* current = state == 1 ? "on" : state == 2 ? "approve" : "off";
    return card("kv-card live", "Engine")
        .child(choice_row("Start at Login", std::move(options), current,
                          [login = p.login, dialog = p.dialog, pool](DropdownOption o) {
                              if (o.value == "approve") {
                                  open_startup_apps();
                                  return;
                              }
                              // Without a pool in the context the choice has no effect, as the
                              // change needs one to run on.
                              if (!pool) return;
                              dravik::spawn(
                                  set_start_at_login(o.value == "on", login, dialog, *pool));
                          }));
}

// A frequency f fits when cycles / f is at most half / fs seconds, so the limit is cycles * fs /
// half. With 8 cycles, 48000 Hz and a frame of 32768, half is 16384 and the limit is 23.4 Hz,
// shown as "8 · from 23 Hz".
std::string cycles_label(std::uint32_t cycles, const project::Snapshot& snapshot,
                         std::uint32_t rate) {
    if (cycles == 0) return "Off";
    // The snapshot's own rate wins because its frame was measured at that rate; the passed rate
    // stands in while the snapshot has none.
    const double fs = snapshot.sample_rate != 0 ? snapshot.sample_rate : rate;
    std::uint64_t n = snapshot.frame;
    if (n == 0) {
        // Scales the 48 kHz frame up to a power of two, so the limit stays about the same at
        // higher rates: 96000 gives 2 and a frame of 65536, 144000 gives 3, rounded up to 4. Rates
        // below 48000 keep at least 32768.
        const auto ratio = static_cast<std::uint64_t>(std::max(std::round(fs / 48000.0), 1.0));
        n = 32768 * std::bit_ceil(ratio);
    }
    const double half = static_cast<double>(n / 2);
    // A frame of one sample halves to 0 in whole numbers; the check then gives 0 Hz in place of a
    // division by zero.
    const double f = half > 0 ? cycles * fs / half : 0.0;
    return std::to_string(cycles) + " · from " + num::fixed(f, 0) + " Hz";
}

Node pinned_card(const PinnedCardProps& p) {
    const settings::Settings& window = p.settings.read();
    const EngineSettings& engine = p.engine.read();
    const project::Snapshot& snap = p.snapshot.read();
    const std::optional<state::LockedLevel> locked = p.locked_level.read();
    const state::SettingsStore prefs = p.settings;
    const link::SettingsStore store = p.engine;

    std::vector<DropdownOption> cycles;
    // The key is the bare number and the label adds the frequency, so a new frame or rate changes
    // the labels but not the choice.
    for (const std::uint32_t c : {0u, 4u, 6u, 8u, 10u, 16u, 24u})
        cycles.push_back({std::to_string(c), cycles_label(c, snap, engine.sample_rate)});
    std::vector<DropdownOption> smoothings{{"0", "Off"},
                                           {"12", "1/12 octave"},
                                           {"6", "1/6 octave"},
                                           {"3", "1/3 octave"},
                                           {"1", "1 octave"}};

    // Built by hand because card() adds a titled header, which this card does not have.
    Node c = dravik::el("div").attr("class", "kv-card pinned");
    c.child(choice_row("Smoothing", std::move(smoothings), std::to_string(window.smoothing),
                       [prefs](DropdownOption o) { settings::set_smoothing(prefs, o.value); }));
    c.child(switch_row("Reflections", window.show_reflect, window.show_reflect ? "On" : "Off",
                       "The blue band over reflection-shaped stretches and the line with "
                       "the arrivals out",
                       [prefs] { settings::toggle_show_reflect(prefs); }));
    // The current value is matched to the options as text, so num::f32 has to write 8 cycles as
    // "8", just as std::to_string wrote the key.
    c.child(choice_row("Cycles", std::move(cycles), num::f32(engine.cycles, false),
                       [store](DropdownOption o) { link::set_cycles_text(store, o.value); }));
    // While no level is locked the offset field is disabled and gets 0; locking with the button
    // beside it enables the field and shows the lock's own offset.
    c.child(controls_row("Offset dB",
                         {number(
                              "Offset dB", locked ? locked->offset : 0.0, 0.5, 1,
                              [locked_level = p.locked_level](double v) {
                                  state::set_locked_offset(locked_level, v);
                              },
                              !locked),
                          icon_switch(icons::lock, locked.has_value(), "Lock level",
                                      "Lock the level the traces are drawn at (L)",
                                      [locked_level = p.locked_level, level_now = p.level_now] {
                                          // Hands over the signals themselves, not the values seen
                                          // at render, so the level can be taken as it is at the
                                          // click.
                                          toggle_level_lock(locked_level, level_now);
                                      })}));
    return c;
}

}  // namespace kv::ui::panels
