/*
 * Builds the parts of the window that follow the engine's live data: the status line, the
 * transport buttons and the delay search alert. Each is rendered from the signals in its props,
 * and the view setting chooses between the SPL meter and the transfer measurement. The status line
 * also compares what it would say with the previous render, kept in a hook, and passes changes to
 * hidden live regions for screen readers. Most buttons send a command to the engine and change
 * nothing here: the new state comes back through the signals.
 */
#include "ui/window/live_view.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string_view>

#include "proto/command.hpp"
#include "shared-ui/button.hpp"
#include "shared-ui/modal_layer.hpp"
#include "ui/link/commands.hpp"
#include "ui/panels/predicted.hpp"
#include "ui/plot/level_history.hpp"
#include "ui/window/icons.hpp"
#include "util/number_text.hpp"

namespace kv::ui::window {

using dravik::el;
using dravik::Node;
using dravik::text;

namespace {

Node span(std::string s) {
    return el("span").child(text(std::move(s)));
}

// An offset of exactly 0 means the input is not calibrated; NaN counts as calibrated.
bool calibrated(float offset_db) {
    return !(offset_db == 0.0f);
}

// A level in whole dB, or a dash before the first frame has measured one: until then the engine
// sends a placeholder (0 at the start, the silence floor after a restart of the averages).
std::string level_text(bool measured, float db) {
    return measured ? num::fixed(db, 0) : std::string("—");
}

Node transfer_status(const project::Snapshot& s, const std::string& message,
                     const settings::EngineSettings& engine) {
    // The tooltip holds both texts, so the status can still be read while a message takes its
    // place in the line.
    Node msg = el("div").attr("class", "msg").attr("title", s.status + "\n" + message);
    constexpr std::string_view kViewing = "Viewing ";
    const std::string_view status = s.status;
    if (!message.empty()) {
        msg.child(el("span").attr("class", "tool").child(text(message)));
    } else if (status.starts_with(kViewing) &&
               status.substr(kViewing.size()).starts_with(s.subject)) {
        // Splits the status to set the subject in bold: "Viewing Main L, stored" with subject
        // "Main L" becomes "Viewing ", bold "Main L" and ", stored". The condition has checked
        // both prefixes, so the substr offset cannot run past the end. A status that does not fit
        // this pattern is shown whole.
        msg.child(el("span")
                      .child(text(std::string(kViewing)))
                      .child(el("b").child(text(s.subject)))
                      .child(text(std::string(status.substr(kViewing.size() + s.subject.size())))));
    } else {
        msg.child(span(s.status));
    }

    Node readout = el("div").attr("class", "readout");
    // Without a sample rate the delay has no length in milliseconds, so both figures are left out
    // instead of showing 0.
    if (s.sample_rate != 0) {
        const float t = delay_ms(s);
        std::string first = "Delay " + num::fixed(t, 2) + " ms";
        // The figure in brackets is the delay less the system's latency: 12.50 ms with a latency
        // of 2.50 gives "Delay 12.50 ms (10.00)". It may be negative, while the distance next to
        // it stops at 0.
        if (engine.latency_ms > 0.0f) first += " (" + num::fixed(t - engine.latency_ms, 2) + ")";
        readout.child(span(std::move(first)))
            .child(span("Distance " +
                        num::fixed(distance_m(t, engine.latency_ms, engine.temperature_c), 2) +
                        " m"));
    }
    if (s.running) {
        const bool measured = s.frames > 0;
        // The offset turns dBFS into SPL by addition: a mic level of -30 with an offset of 120
        // reads "SPL 90 dB". Without calibration the raw level is shown under another name and
        // unit, so the two cannot be confused.
        if (calibrated(engine.spl_offset_db))
            readout.child(
                span("SPL " + level_text(measured, s.mic_db + engine.spl_offset_db) + " dB"));
        else
            readout.child(span("Mic " + level_text(measured, s.mic_db) + " dBFS"));
        readout.child(span("Ref " + level_text(measured, s.ref_db) + " dBFS"));
    }
    return el("div")
        .attr("class", s.warning ? "kv-status warn" : "kv-status")
        .child(std::move(msg))
        .child(std::move(readout));
}

Node meter_status(const proto::MeterSnapshot& m, const plot::LevelHistoryView& limit) {
    Node readout = el("div").attr("class", "readout");
    if (m.running) readout.child(span("Mic " + level_text(m.frames > 0, m.mic_db) + " dBFS"));
    Node msg = el("div").attr("class", "msg").child(span(m.status));
    // The limit's warning goes first: it is what the engineer must act on.
    const std::string warning = plot::limit_warning(limit);
    // Replaces the plain message built above with one that has the warning in front of the same
    // status. The class from limit_class lets the style follow the state of the limit.
    if (!warning.empty())
        msg = el("div")
                  .attr("class", "msg")
                  .child(el("span")
                             .attr("class", "limit " + plot::limit_class(limit.state))
                             .child(text(warning)))
                  .child(span(m.status));
    // A limit warning colours the line even when the meter itself reports none.
    return el("div")
        .attr("class", m.warning || !warning.empty() ? "kv-status warn" : "kv-status")
        .child(std::move(msg))
        .child(std::move(readout));
}

void send(proto::Command c) {
    link::send_if_connected(link::LinkMessage(std::move(c)));
}

}  // namespace

// Samples to milliseconds: 480 samples at 48000 Hz give 10 ms. A rate of 0 returns 0, which avoids
// the division by zero.
float delay_ms(const project::Snapshot& s) {
    if (s.sample_rate == 0) return 0.0f;
    return static_cast<float>(s.delay_samples) / static_cast<float>(s.sample_rate) * 1000.0f;
}

// Uses the linear approximation of the speed of sound in air, 331.3 + 0.606 T metres per second.
// At 20 °C that is 343.42 m/s, or 0.34342 m per ms, so a delay of 10 ms with a latency of 2 gives
// 8 ms and about 2.75 m. A delay shorter than the latency gives 0, not a negative distance.
float distance_m(float delay_ms, float latency_ms, float temperature_c) {
    const float metres_per_ms = (331.3f + 0.606f * temperature_c) / 1000.0f;
    return std::max(delay_ms - latency_ms, 0.0f) * metres_per_ms;
}

// Replaces each run of digits with a single '#', so that texts differing just in their figures
// compare equal: "Delay 9.5 ms" and "Delay 12.50 ms" both become "Delay #.# ms". Collapsing the
// run matters, as otherwise going from 9 to 10 would count as new words.
std::string without_figures(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (!digit) {
            out += text[i];
        } else if (i == 0 || !(text[i - 1] >= '0' && text[i - 1] <= '9')) {
            // Reached for the first digit of a run; the digits after it add nothing.
            out += '#';
        }
    }
    return out;
}

// Decides what a render should say aloud, if anything, from the previous and the current texts. A
// message is spoken when it differs from the previous one; an unchanged or cleared message lets
// the status be considered. The status is spoken when its words change, not its figures, or when
// its warning comes on. A warning that goes off with the same words is silent.
std::optional<Announcement> announce(const StatusHeard& before, const StatusHeard& now) {
    // The window's message first: it is what the user just did.
    if (!now.message.empty() && now.message != before.message)
        return Announcement{now.message, now.message.starts_with(panels::kPredictedEmpty)};
    if (now.status.empty()) return std::nullopt;
    const bool rises = now.warning && !before.warning;
    if (without_figures(now.status) != without_figures(before.status) || rises)
        return Announcement{now.status, now.warning};
    return std::nullopt;
}

namespace {

// Out of sight, in the accessibility tree.
constexpr std::string_view kHidden =
    "position: absolute; width: 1px; height: 1px; overflow: hidden; clip-path: inset(50%); "
    "white-space: nowrap;";

// What a live region last said. Each announcement is a new element in the region (its key is
// the count): WebKitGTK tells the accessibility bus of an element added to a live region, not of
// a text changed in place, and the same words said again are heard again.
struct Said {
    std::string text;
    unsigned count = 0;
};
// Kept across renders by status_line. `heard` is the input of the last render, spoken or not; the
// two regions count separately, so speaking in one leaves the element of the other alone.
struct LiveMemory {
    StatusHeard heard;
    Said polite, urgent;
};

// A live region saying `text` (nothing while it is empty) by an element of key `key`: a new key
// is a new announcement.
Node live_region(const char* role, const char* live, const std::string& text, std::string key) {
    // The region is built even with nothing to say, so that a later text arrives as an element
    // added to a region already on the page.
    Node region = el("div")
                      .attr("role", role)
                      .attr("aria-live", live)
                      .attr("aria-atomic", "true")
                      .attr("style", std::string(kHidden));
    if (!text.empty()) region.child(el("div").key(std::move(key)).child(dravik::text(text)));
    return region;
}
// A render that leaves the count alone gives the same key, so the element stays and nothing is
// said again.
Node live_region(const char* role, const char* live, const Said& said) {
    return live_region(role, live, said.text, std::to_string(said.count));
}

}  // namespace

// The memory is a plain shared object, not a signal, so it can be written during the render. On
// the first render it holds empty texts, and a status that is not empty is therefore announced.
Node status_line(const StatusLineProps& p) {
    auto& memory = dravik::use_hook<std::shared_ptr<LiveMemory>>(
        [] { return std::make_shared<LiveMemory>(); });
    const bool spl = p.engine.read(&settings::EngineSettings::view) == settings::View::Spl;
    Node line;
    StatusHeard heard;
    if (spl) {
        const proto::MeterSnapshot& m = p.meter.read();
        const plot::LevelHistoryView limit = plot::limit_view(
            p.spl_history.read(), p.engine.read(&settings::EngineSettings::spl_limit), m.running);
        line = meter_status(m, limit);
        // The limit's warning is heard first, as it is shown first.
        const std::string warning = plot::limit_warning(limit);
        // The separator goes in just when both parts have text: "Over limit" and "Running" are
        // heard as "Over limit. Running".
        std::string said = warning;
        if (!said.empty() && !m.status.empty()) said += ". ";
        // The message part is empty in this view, so a window message still set when the view
        // returns to transfer counts as new and is spoken.
        heard = {{}, said + m.status, m.warning || !warning.empty()};
    } else {
        const project::Snapshot& s = p.snapshot.read();
        heard = {p.status_message.read(), s.status, s.warning};
        line = transfer_status(s, heard.message, p.engine.read());
    }
    // Must run before `heard` is moved into the memory below, since it needs the old and the new
    // texts side by side.
    if (auto said = announce(memory->heard, heard)) {
        Said& region = said->urgent ? memory->urgent : memory->polite;
        region.text = std::move(said->text);
        // Raising the count gives the text a new key, without which the same words would not be
        // announced a second time.
        ++region.count;
    }
    memory->heard = std::move(heard);
    return dravik::fragment({std::move(line), live_region("status", "polite", memory->polite),
                             live_region("alert", "assertive", memory->urgent)});
}

// Looks at the run state at the moment of the press, not at the one the button was drawn with.
// Stopping is a bare command, while starting goes through the callback from the props.
void run_or_stop(const dravik::Signal<proto::Run>& run, const dravik::Callback<>& start) {
    if (run.peek().running)
        send(proto::cmd::Stop{});
    else
        start();
}

// The SPL view gets a single button that restarts the meter's average and returns early; the
// transfer view gets the four below. The buttons that act on a measurement are disabled while
// nothing runs, but Run and Stop share one that stays enabled.
Node transport(const TransportProps& p) {
    Node box = el("div").attr("class", "kv-transport");
    if (p.engine.read(&settings::EngineSettings::view) == settings::View::Spl) {
        const bool meter_runs = p.meter.read().running;
        box.child(
            shared_ui::button({.icon = icons::rotate_ccw,
                               .hint = "Restart LAeq (C)",
                               .disabled = !meter_runs,
                               .onclick = [](dravik::Event&) { send(proto::cmd::ResetMeter{}); }}));
        return box;
    }
    const project::Snapshot& s = p.snapshot.read();
    box.child(
        shared_ui::button({.icon = icons::timer,
                           .hint = "Find delay: re-measure the mic delay against the reference (D)",
                           .disabled = !s.running,
                           .onclick = [](dravik::Event&) { send(proto::cmd::FindDelay{}); }}));
    // Both hints belong to the same command; the wording follows whether traces are being
    // accumulated.
    box.child(shared_ui::button(
        {.icon = icons::rotate_ccw,
         .hint = s.accumulating ? "Clear the accumulated trace (C)" : "Restart the average (C)",
         .disabled = !s.running,
         .onclick = [](dravik::Event&) { send(proto::cmd::ClearAccumulated{}); }}));
    box.child(shared_ui::button(
        {.icon = icons::camera,
         .hint = "Capture: store the current trace at this position, accumulated if "
                 "accumulating (Enter)",
         .disabled = !s.running,
         .onclick = [capture = p.capture](dravik::Event&) { capture(); }}));
    // Drawn from the same run signal that run_or_stop looks at, whereas the buttons above follow
    // the snapshot's own running flag.
    const bool runs = p.run.read().running;
    box.child(shared_ui::button(
        {.icon = runs ? icons::square : icons::play,
         .toggled = runs,
         .hint = runs ? "Stop (Space)" : "Run (Space)",
         .onclick = [run = p.run, start = p.start](dravik::Event&) { run_or_stop(run, start); }}));
    return box;
}

namespace {

// The alert itself: mounted while a search runs, so that it takes the keyboard focus as it opens
// and gives it back as it closes. Accept is its default answer (Enter's): the focus is on it once
// a delay is found, on Cancel while Accept cannot be pressed; the found delay is said as it comes.
Node find_delay_card(const FindDelayAlertProps& p) {
    // This key ties the parts together: the ids of the title and the text, the focus call and the
    // modal layer are all given the same one.
    const std::string& layer = shared_ui::use_modal_layer();
    const project::Snapshot& s = p.snapshot.read();
    const bool found = s.found_delay.has_value();
    const float current_ms = delay_ms(s);
    Node first = el("div").attr("class", "result");
    Node second = el("div").attr("class", "result");
    // Serves as both text and key of the live region below. It stays empty during the search, and
    // a later render with the same result keeps the key and is not heard again, while changed
    // figures are.
    std::string said;
    if (s.found_delay) {
        // The fallback rate keeps the division valid when the snapshot has none. At 48000 Hz a
        // found delay of 960 samples is 20.00 ms; against a current delay of 15.00 ms the change
        // is 5.00.
        const float rate = s.sample_rate == 0 ? 48000.0f : static_cast<float>(s.sample_rate);
        const float found_ms = static_cast<float>(*s.found_delay) / rate * 1000.0f;
        const std::string change = num::fixed_signed(found_ms - current_ms, 2);
        first.child(text("Found "))
            .child(el("b").child(text(num::fixed(found_ms, 2) + " ms")))
            .child(text(" (quality " + num::fixed(s.found_quality, 0) + ")"));
        second.child(
            text("Current " + num::fixed(current_ms, 2) + " ms, change " + change + " ms"));
        said = "Found " + num::fixed(found_ms, 2) + " ms, quality " +
               num::fixed(s.found_quality, 0) + ", change " + change + " ms";
    } else {
        // A quality above 0 without a found delay means that a correlation was measured but not
        // accepted, so its figure is shown; before that the engine's status stands in.
        if (s.found_quality > 0.0f)
            first.child(
                text("Searching, correlation too weak (" + num::fixed(s.found_quality, 1) + ")"));
        else
            first.child(text(s.status));
        second.child(text("Current " + num::fixed(current_ms, 2) + " ms"));
    }
    // Made anew (its key, alone in its parent) once a delay is found: on the page it moves the
    // focus there from Cancel.
    Node accept = el("div")
                      .key(found ? "found" : "searching")
                      .attr("data-default-focus", "")
                      .on("mounted",
                          [layer, found] {
                              // `found` is the value from the render that made this element. The
                              // one mounted under "searching" leaves the focus alone; a second
                              // result keeps the key "found", so it does not mount again or pull
                              // the focus back.
                              if (found) shared_ui::retake_focus(layer);
                          })
                      .child(shared_ui::button(
                          {.flat = shared_ui::FlatStyle::Flat,
                           .label = "Accept",
                           .hint = "Apply the found delay; the averages and the accumulated trace "
                                   "start over",
                           .disabled = !found,
                           .onclick = [](dravik::Event&) { send(proto::cmd::AcceptFind{}); }}));
    // A press on the background cancels the search. The card lies inside the background and stops
    // the event, without which pressing its own buttons would cancel too.
    Node background =
        el("div")
            .attr("class", "alert-background")
            .on("mousedown", [] { send(proto::cmd::CancelFind{}); })
            .child(el("div")
                       .attr("class", "alert-card vertical kv-dialog")
                       .on("mousedown", [](dravik::Event& e) { e.stop_propagation(); })
                       .child(el("div")
                                  .attr("class", "alert-title")
                                  .attr("id", shared_ui::modal_title_id(layer))
                                  .child(text("Find delay")))
                       .child(el("div")
                                  .attr("class", "vertical")
                                  .attr("id", shared_ui::modal_text_id(layer))
                                  .child(std::move(first))
                                  .child(std::move(second)))
                       // The search's figures change with every frame: only its result is said.
                       .child(live_region("status", "polite", said, said))
                       .child(el("div")
                                  .attr("class", "horizontal space-between")
                                  .child(shared_ui::button(
                                      {.flat = shared_ui::FlatStyle::Flat,
                                       .label = "Cancel",
                                       .hint = "Keep the current delay (Escape)",
                                       .onclick =
                                           [](dravik::Event&) { send(proto::cmd::CancelFind{}); }}))
                                  .child(el("div").child(std::move(accept)))));
    return shared_ui::modal_layer(std::move(background), layer,
                                  {.role = shared_ui::ModalRole::AlertDialog, .described = true});
}

}  // namespace

// The card is a component of its own, so its modal layer hook is used while a search runs and not
// when the placeholder is returned.
Node find_delay_alert(const FindDelayAlertProps& p) {
    if (!p.finding.read()) return dravik::placeholder();
    return dravik::component(find_delay_card, p, "find_delay_card");
}

}  // namespace kv::ui::window
