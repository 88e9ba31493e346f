/*
 * Builds two cards from signals read while rendering: one edits engine settings, the other shows
 * the remote page's address and its QR code. Each control gets its present value and a callback
 * that hands the user's choice to a setter, a command or a signal, so the cards keep no state of
 * their own. Dropdown values travel as text both ways: numbers are printed to make the options and
 * parsed again when one is picked.
 */
#include "ui/panels/measurement_cards.hpp"

#include <utility>

#include "shared-ui/button.hpp"
#include "shared-ui/dropdown.hpp"
#include "shared-ui/stepper.hpp"
#include "ui/link/commands.hpp"
#include "ui/panels/card_rows.hpp"
#include "ui/state/setters.hpp"
#include "util/base64.hpp"
#include "util/number_text.hpp"

namespace kv::ui::panels {

namespace {

using dravik::Node;
using shared_ui::DropdownOption;

}  // namespace

Node measurement_card(const MeasurementCardProps& p) {
    const settings::EngineSettings& engine = p.engine.read();
    const project::Snapshot& snap = p.snapshot.read();
    // The callbacks outlive this render, so they capture this handle by value and not the
    // references above.
    const link::SettingsStore store = p.engine;

    // Values as their shortest text, so that a value set elsewhere (a project, another client)
    // that is none of the choices still shows as itself, never as a rounded neighbour.
    std::vector<DropdownOption> averaging;
    for (const float secs : {1.0f, 2.0f, 3.0f, 5.0f, 10.0f})
        averaging.push_back({num::f32(secs, false), num::f32(secs, false) + " s"});
    // Printed by the same call as the option values, because the dropdown compares text: a
    // different format here would leave no option matching the current value.
    const std::string average = num::f32(engine.average_secs, false);
    std::vector<DropdownOption> gates;
    for (const float gate : {0.3f, 0.4f, 0.5f, 0.7f, 0.9f})
        gates.push_back({num::f32(gate, false), num::f32(gate, false)});
    const std::string gate = num::f32(engine.coherence_threshold, false);
    // The live delay while a run is live, else the stored one.
    double delay = engine.delay_ms;
    // For example, 480 samples at 48000 Hz show as 10 ms. The casts keep the fraction, and a rate
    // of 0 shows 0 instead of dividing by it.
    if (snap.running)
        delay = snap.sample_rate == 0 ? 0.0
                                      : static_cast<double>(snap.delay_samples) /
                                            static_cast<double>(snap.sample_rate) * 1000.0;

    Node c = card("kv-card", "Measurement");
    c.child(choice_row(
        "Averaging", std::move(averaging), average,
        [store](DropdownOption o) {
            // Text that does not parse falls back to 3 s; the gate below falls back to 0.7 in the
            // same way.
            state::set_average_secs(store, link::read_decimal(o.value).value_or(3.0f));
        },
        average + " s"));
    c.child(choice_row(
        "Gate", std::move(gates), gate,
        [store](DropdownOption o) {
            state::set_coherence_threshold(store, link::read_decimal(o.value).value_or(0.7f));
        },
        gate));
    // This toggle is also told the state this render showed; the two switches after it pass the
    // store alone.
    c.child(switch_row(
        "Average", engine.accumulate, engine.accumulate ? "Accumulate" : "Rolling",
        "Accumulate keeps only coherent bins over time; Rolling is a plain running average (A)",
        [store, shown = engine.accumulate] { link::toggle_accumulate(store, shown); }));
    c.child(switch_row("Find on start", engine.find_on_start, engine.find_on_start ? "On" : "Off",
                       "Space also starts a delay search; its lock is applied once it has "
                       "stood for 2 s",
                       [store] { link::toggle_find_on_start(store); }));
    c.child(switch_row("Save stops", engine.stop_on_capture, engine.stop_on_capture ? "On" : "Off",
                       "Enter snapshots the trace and ends the run at once",
                       [store] { link::toggle_stop_on_capture(store); }));
    c.child(number_row("Delay ms", delay, 0.1, 1, [](double v) { link::set_delay_value(v); }));
    return c;
}

// Base64 leaves no quotes, angle brackets or number signs from the SVG that could end the address
// early.
std::string svg_image_address(std::string_view svg) {
    return "data:image/svg+xml;base64," + base64::encode(svg);
}

Node remote_card(const RemoteCardProps& p) {
    const std::vector<std::string>& addresses = p.addresses.read();
    const std::optional<std::string>& address = p.address.read();
    const std::optional<std::string>& qr = p.qr.read();
    // The dereferences of both values below rely on this return.
    if (!address || !qr) return dravik::placeholder();

    Node control;
    // Picking an address writes the choice, not the address shown, which is a memo and follows
    // from it.
    if (addresses.size() >= 2) {
        std::vector<DropdownOption> options;
        for (const auto& a : addresses)
            options.push_back({a, a});
        control = choice("Address", std::move(options), *address,
                         [chosen = p.choice](DropdownOption o) { chosen.set(o.value); });
    } else {
        control = dravik::text(*address);
    }
    return card("kv-card", "Remote")
        .child(row("Address", dravik::el("div").attr("class", "address").child(std::move(control))))
        .child(dravik::el("div")
                   .attr("class", "row")
                   .child(dravik::el("div"))
                   .child(dravik::el("div")
                              .attr("class", "qr")
                              .child(dravik::el("img")
                                         .attr("src", svg_image_address(*qr))
                                         .attr("alt", "QR code of " + *address))))
        .child(warn("Anyone on this network can control Karvelt"));
}

}  // namespace kv::ui::panels
