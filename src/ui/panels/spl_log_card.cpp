/*
 * Builds the controls for the sound level limit and the log export, and turns what is picked in
 * them into changes of two separate states. The limit's rows go through the setters, which check
 * the input and then change a single field of the engine settings in the store. The export's line
 * spacing goes to the window's own choice signal instead. The card is drawn from the stored
 * values, not from what was last typed or picked.
 */
#include "ui/panels/spl_log_card.hpp"

#include <algorithm>
#include <cmath>

#include "ui/link/commands.hpp"
#include "ui/panels/card_rows.hpp"

namespace kv::ui::panels {

using dravik::Node;
using settings::LimitWeighting;
using settings::SplLimit;
using shared_ui::DropdownOption;

// Any finite or infinite level ends inside kMinDb to kMaxDb.
void set_limit_level(const link::SettingsStore& store, double db) {
    // Clamping can't catch NaN: its comparisons are all false, so NaN would pass through into the
    // settings.
    if (std::isnan(db)) return;
    const auto level =
        static_cast<float>(std::clamp(db, double{SplLimit::kMinDb}, double{SplLimit::kMaxDb}));
    link::update_engine_settings(
        store, [&](settings::EngineSettings& s) { s.spl_limit.level_db = level; });
}

// Text that doesn't parse leaves the setting alone, while a number out of range is pulled to the
// nearer bound.
void set_limit_window_text(const link::SettingsStore& store, const std::string& minutes) {
    const auto m = link::read_u32(minutes);
    if (!m) return;
    const std::uint32_t window = std::clamp(*m, SplLimit::kMinWindowMin, SplLimit::kMaxWindowMin);
    link::update_engine_settings(
        store, [&](settings::EngineSettings& s) { s.spl_limit.window_min = window; });
}

void set_limit_weighting_text(const link::SettingsStore& store, const std::string& letter) {
    if (letter != "A" && letter != "C") return;
    // Only "A" and "C" get past the test above, so whatever isn't "C" here is "A".
    const LimitWeighting w = letter == "C" ? LimitWeighting::C : LimitWeighting::A;
    link::update_engine_settings(store,
                                 [&](settings::EngineSettings& s) { s.spl_limit.weighting = w; });
}

Node spl_log_card(const SplLogCardProps& p) {
    const SplLimit& limit = p.link.settings.read(&settings::EngineSettings::spl_limit);
    const state::SplChoice& choice = p.choice.read();
    const bool connected = std::holds_alternative<link::status::Connected>(p.link.status.read());
    // The row callbacks run after this call has returned, so they hold a copy of the store and not
    // the reference `p`.
    const link::SettingsStore store = p.link.settings;

    std::vector<DropdownOption> windows;
    for (const std::uint32_t m : kLimitWindows)
        windows.push_back({std::to_string(m), std::to_string(m) + " min"});
    // The stored window needn't be one of the choices offered: 25 has no option in the list, yet
    // still gets the label "25 min".
    const std::string window_label = std::to_string(limit.window_min) + " min";
    std::vector<DropdownOption> weightings{{"A", "A (LAeq)"}, {"C", "C (LCeq)"}};
    std::vector<DropdownOption> lines{{"s", "A line a second"}, {"min", "A line a minute"}};

    Node c = card("kv-card wide", "SPL log");
    c.child(number_row("Limit", limit.level_db, 1, 1,
                       [store](double v) { set_limit_level(store, v); }));
    c.child(choice_row(
        "Limit window", std::move(windows), std::to_string(limit.window_min),
        [store](DropdownOption o) { set_limit_window_text(store, o.value); }, window_label));
    c.child(choice_row("Limit weighting", std::move(weightings),
                       limit.weighting == LimitWeighting::C ? "C" : "A",
                       [store](DropdownOption o) { set_limit_weighting_text(store, o.value); }));
    c.child(choice_row("Export lines", std::move(lines), choice.export_seconds ? "s" : "min",
                       [choice = p.choice](DropdownOption o) {
                           choice.update(
                               [&](state::SplChoice& c) { c.export_seconds = o.value == "s"; });
                       }));
    c.child(controls_row(
        "Export", {switch_button(false, "Export SPL log\u2026",
                                 "Save the span the history shows as CSV, with a summary beside it",
                                 p.export_log, !connected, "Export")}));
    return c;
}

}  // namespace kv::ui::panels
