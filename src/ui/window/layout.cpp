/*
 * Draws the whole window from its state: toolbar, plot or level view, status line, side panes,
 * splitters and overlays. render_layout picks between the transfer and the SPL view from the
 * engine's setting and passes the choice down; the helpers read signals into props for the
 * components below, so data runs one way and changes return through callbacks that write settings,
 * signals or engine fields. Callbacks hold copies of state handles, because they run after the
 * render has returned. Work that needs the flows looks them up with flows_here and is left out or
 * does nothing when there are none.
 */
#include "ui/window/layout.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "settings/toggles.hpp"
#include "shared-ui/button.hpp"
#include "shared-ui/context_menu.hpp"
#include "shared-ui/dropdown.hpp"
#include "shared-ui/tooltip.hpp"
#include "strip/design.hpp"
#include "ui/link/commands.hpp"
#include "ui/panels/alignment_session.hpp"
#include "ui/panels/config_cards.hpp"
#include "ui/panels/eq_tab.hpp"
#include "ui/panels/input_cards.hpp"
#include "ui/panels/measurement_cards.hpp"
#include "ui/panels/predicted.hpp"
#include "ui/panels/sidebar.hpp"
#include "ui/panels/spl_log_card.hpp"
#include "ui/panels/strip_access.hpp"
#include "ui/panels/strip_card.hpp"
#include "ui/panels/tab_bar.hpp"
#include "ui/plot/spl_view.hpp"
#include "ui/plot/tf_plot.hpp"
#include "ui/window/calibration.hpp"
#include "ui/window/dialog_flow.hpp"
#include "ui/window/flows.hpp"
#include "ui/window/host.hpp"
#include "ui/window/icons.hpp"
#include "ui/window/import.hpp"
#include "ui/window/key_listener.hpp"
#include "ui/window/live_view.hpp"
#include "ui/window/plot_inputs.hpp"
#include "ui/window/plot_loop.hpp"
#include "ui/window/project_export.hpp"
#include "ui/window/project_flows.hpp"
#include "ui/window/prompt_flow.hpp"
#include "ui/window/spl_export.hpp"
#include "ui/window/splitters.hpp"
#include "util/number_text.hpp"

namespace kv::ui::window {

using dravik::el;
using dravik::Node;
using dravik::text;
using settings::Settings;

namespace {

// The flows, below a root that made them (layout tests may render without).
std::optional<Flows> flows_here() {
    return dravik::try_consume_context<Flows>();
}

// The project flows the left pane starts, run in the root's scope so that they outlive the row
// that started them; none without the flows (tests of the layout alone).
panels::SidebarActions sidebar_actions(const std::optional<Flows>& flows) {
    if (!flows) return {};
    auto at_root = [](auto&& f) {
        dravik::VirtualDom* dom = dravik::VirtualDom::current();
        dom->in_scope(dom->root_scope(), f);
    };
    // The actions are filled by position: new project, open by name, export by name. They must
    // follow the order of SidebarActions' fields.
    return {
        [flows, at_root] { at_root([&] { new_project_shortcut(flows->s); }); },
        [flows, at_root](const std::string& name) {
            at_root([&] { dravik::spawn(open_project(flows->s, name)); });
        },
        [flows, at_root](const std::string& name) {
            at_root([&] {
                dravik::spawn(export_project(
                    flows->s, flows->host ? flows->host->save_chooser() : nullptr, name));
            });
        },
    };
}

// One of the window's regions, which F6 and Shift+F6 go round (the page's key listener): a
// landmark with a name, focusable by script for a region without controls.
Node region(Node node, std::string name) {
    return std::move(node)
        .attr("data-region", "")
        .attr("role", "region")
        .attr("aria-label", std::move(name))
        .attr("tabindex", "-1");
}

std::optional<std::string> pane_style(float width) {
    // Zero, negative and NaN widths all fail this test and give an empty style, leaving the width
    // to the style sheet; 300 gives "width: 300px".
    if (!(width > 0.0f)) return std::string();
    return "width: " + num::fixed(width, 0) + "px";
}

// A button of the toolbar: `name` says which, short; the hint explains it. A toggle (`toggled`
// set or not) says whether it is on; the others show their state by their icon.
Node toolbar_button(dravik::Asset icon, std::string name, std::string hint,
                    std::optional<bool> toggled, bool disabled,
                    dravik::Callback<dravik::Event&> onclick) {
    // An engaged optional makes the button a toggle even when it holds false; nullopt makes it a
    // push button. Testing the optional is therefore not the same as testing its value.
    return shared_ui::button(
        {.flat = shared_ui::FlatStyle::Flat,
         .icon = icon,
         .toggled = toggled.value_or(false),
         .hint = std::move(hint),
         .disabled = disabled,
         .onclick = std::move(onclick),
         .name = std::move(name),
         .role = toggled ? shared_ui::ButtonRole::Toggle : shared_ui::ButtonRole::Push});
}

Node toolbar(const state::WindowState& s, bool spl, const Settings& settings) {
    const auto& store = s.settings;
    // The SPL view hides the positions pane without changing the stored setting, so the pane
    // returns with the transfer view.
    const bool left_shown = settings.left_pane && !spl;
    const bool running = s.snapshot.read().running;
    const bool predicted = s.predicted_shown.read();
    Node left = el("div").attr("class", "side");
    left.child(toolbar_button(left_shown ? icons::chevron_left : icons::chevron_right,
                              "Positions pane", "Show or hide the positions pane (Q)", std::nullopt,
                              spl, [store](dravik::Event&) { settings::toggle_left_pane(store); }));
    left.child(toolbar_button(settings.dark_mode ? icons::sun : icons::moon, "Dark mode",
                              "Toggle dark mode (Ctrl+V)", std::nullopt, false,
                              [store](dravik::Event&) { settings::toggle_dark_mode(store); }));
    left.child(toolbar_button(
        icons::volume_2, "SPL view",
        "SPL view: level in Z, A and C, LAeq, RTA and spectrogram; mic only, the measurement "
        "stops (S)",
        spl, false, [engine = s.link.settings](dravik::Event&) {
            // The current view is peeked at the click, not captured from the render, so the button
            // flips whatever view the engine has by then. The view lives in the engine's settings,
            // unlike the pane and dark mode switches beside it, which go to the window's store.
            link::write_store_field(engine, engine.peek().view == settings::View::Spl
                                                ? settings::View::Transfer
                                                : settings::View::Spl);
        }));

    Node right = el("div").attr("class", "side right");
    // While a measurement runs the button is disabled but still shows the stored choice; in the
    // SPL view it shows off. The choice itself is not touched here, so it can take effect again
    // once the measurement stops.
    right.child(toolbar_button(
        icons::chart_spline, "Predicted",
        "Predicted: draw this position through the strips; the sum of every source, or on the "
        "EQ tab the tuned source alone (X)",
        !spl && predicted, running || spl,
        [s](dravik::Event&) { panels::set_predicted_shown(s, !s.predicted_shown.peek()); }));
    right.child(toolbar_button(settings.right_pane ? icons::chevron_right : icons::chevron_left,
                               "Config pane", "Show or hide the config pane (E)", std::nullopt,
                               false,
                               [store](dravik::Event&) { settings::toggle_right_pane(store); }));

    // The flows are looked up now, while the render can reach the context, and kept for the
    // transport's capture callback; without them it does nothing.
    return el("div")
        .attr("class", "kv-toolbar")
        .child(std::move(left))
        .child(dravik::component(transport,
                                 TransportProps{s.link.settings, s.snapshot, s.meter, s.link.run,
                                                [flows = flows_here()] {
                                                    if (flows) capture_trace(*flows);
                                                },
                                                [s] { start_measurement(s); }},
                                 "transport"))
        .child(std::move(right));
}

// What Predicted draws in the current view.
std::string predicted_curve_name(const state::WindowState& s) {
    // An open alignment outranks the tab: even on the EQ tab the sum is named then. Otherwise the
    // EQ tab names the selected source, found through the same strip context as the plot's
    // handles.
    if (s.alignment.read() || s.right_tab.read() != state::RightTab::EQ)
        return "Predicted: the sum of every ticked source";
    const std::string name =
        panels::selected_source_name(panels::strip_context(s.link, s.selected_source, s.eq_mark));
    return "Predicted: " + name + " alone, through its strip";
}

Node plot_menu(const state::WindowState& s, const Settings& settings) {
    struct Item {
        const char* name;
        bool Settings::*field;
    };
    // A pointer to member serves both ends of an entry: it reads the tick from the rendered
    // settings and later tells toggle which field to flip. A new plot switch needs one row here.
    static constexpr Item kItems[] = {{"Impulse response", &Settings::show_ir},
                                      {"Coherence", &Settings::show_coh},
                                      {"Magnitude", &Settings::show_mag},
                                      {"Phase", &Settings::show_phase},
                                      {"Spectrum", &Settings::show_rta}};
    std::vector<Node> items;
    for (const Item& item : kItems)
        items.push_back(shared_ui::menu_item(
            {.label = std::string(settings.*item.field ? "✓ " : "    ") + item.name,
             .onclick = [store = s.settings, field = item.field](dravik::Event&) {
                 settings::toggle(store, field);
             }}));
    // The tick also needs a stopped measurement, as transfer_plot draws the predicted curve on
    // that same condition.
    items.push_back(shared_ui::menu_item(
        {.label =
             std::string(s.predicted_shown.read() && !s.snapshot.read().running ? "✓ " : "    ") +
             predicted_curve_name(s),
         .onclick = [s](dravik::Event&) {
             panels::set_predicted_shown(s, !s.predicted_shown.peek());
         }}));
    // The position is the signal itself: a right click on the transfer plot sets it, and the
    // Escape key clears it.
    return shared_ui::menu(
        {.children = dravik::fragment(std::move(items)), .position = s.plot_menu_at});
}

// Gathers the plot's props from the snapshot, the link's lists and the settings. These read calls
// come first, so the render depends on their signals whichever branches are taken below.
Node transfer_plot(const state::WindowState& s, const Settings& settings) {
    const project::Snapshot& snap = s.snapshot.read();
    const settings::EngineSettings& engine = s.link.settings.read();
    const auto& traces = s.link.traces.read();
    const auto& sources = s.link.sources.read();
    const auto& design = s.link.design.read();
    const auto& seats = s.seat_average.read();
    const bool predicted = s.predicted_shown.read();
    const auto trace_mark = s.trace_mark.read();
    const state::RightTab tab = s.right_tab.read();

    plot::TfPlotProps p{.hovered_arrival = s.hovered_arrival};
    for (const auto& [order, db] : snap.harmonics)
        p.harmonics.push_back({order, db});
    p.arrivals = snap.arrivals;
    // The traces are walked once per change of the project, not on every render.
    const state::PlotOverlays& overlays = s.plot_overlays.read();
    // One trace may be left out of the stored curves. The same value goes to standing_colour, so
    // the list and the colour agree on which trace that is.
    const auto excluded = excluded_trace(snap.running, predicted, trace_mark);
    for (const auto& o : overlays.candidates)
        if (o.trace != excluded) p.stored_traces.push_back({o.trace, o.colour});
    p.shown_colour = standing_colour(overlays, traces, sources, excluded);
    p.mark = s.plot_mark.read();
    p.on_mark = [mark = s.plot_mark](std::optional<std::size_t> trace) {
        mark.set_if_changed(trace);
    };
    // Each strip of the design gets a number from 0 to 3, its source's place in the list modulo 4:
    // the sixth source sits at index 5 and gives 1. A strip whose source is not listed gets 0, so
    // the result keeps one entry per strip, in design order.
    for (std::size_t k = 0; k < design.size(); ++k) {
        const auto at = std::find(sources.begin(), sources.end(), design[k].name);
        p.xovers.push_back(
            at == sources.end() ? 0 : static_cast<std::size_t>(at - sources.begin()) % 4);
    }
    // Handles and their drag and wheel callbacks are set on this tab alone; elsewhere the props
    // keep their defaults.
    if (tab == state::RightTab::EQ) {
        const auto strips = panels::strip_context(s.link, s.selected_source, s.eq_mark);
        const std::string name = panels::selected_source_name(strips);
        // No selected source means no strip to look up, so the handle list stays empty.
        if (!name.empty())
            p.handles = plot_handle_list(
                tab, s.shaping_open.read(),
                handle_strip(panels::strip_by_name(s.link.design, name), s.eq_mark.read()));
        p.on_drag = [s](std::size_t k, float hz, float db) {
            panels::drag_plot_handle(s, k, hz, db);
        };
        p.on_wheel = [s](std::size_t k, float delta) { panels::wheel_plot_handle(s, k, delta); };
    }
    p.on_context_menu = [at = s.plot_menu_at](dravik::MouseData m) {
        at.set(shared_ui::MenuPoint{m.client_x, m.client_y});
    };
    p.spectrum_unit = spectrum_unit(engine.spl_offset_db);
    p.spectrum_top_db = reference_level(engine.spl_offset_db);
    p.low_limit_hz = low_limit_hz(snap, engine.sample_rate, engine.cycles);
    // The window is at least 40 ms wide: an ir_ms of 12 gives 40, one of 85 stays 85.
    p.window_ms = std::max(snap.ir_ms, 40.0f);
    p.show_ir = settings.show_ir;
    p.show_coh = settings.show_coh;
    p.show_mag = settings.show_mag;
    p.show_phase = settings.show_phase;
    p.show_rta = settings.show_rta;
    p.show_reflect = settings.show_reflect;
    p.show_fill = snap.running;
    // The stored choice is masked here and not cleared, so it holds again when the measurement
    // stops. live and show_fill follow the running flag directly.
    p.predicted = predicted && !snap.running;
    p.live = snap.running;
    p.seat = seats.has_value();
    p.dim = dim_flag(snap, trace_mark, predicted);
    return dravik::component(plot::tf_plot, std::move(p), "tf_plot");
}

// Every level from the meter is shifted by the engine's SPL offset before it is shown, and so are
// the ends of the scale, so values and axis stay in step. A meter value of -30 with an offset of
// 120 shows as 90, and a range top of -20 puts the upper end at 100.
Node level_plot(const state::WindowState& s, const Settings& settings) {
    const proto::MeterSnapshot& m = s.meter.read();
    const settings::EngineSettings& engine = s.link.settings.read();
    const float offset = engine.spl_offset_db;
    plot::SplViewProps p;
    for (std::size_t i = 0; i < 3; ++i)
        p.levels[i] = m.spl_db[i] + offset;
    for (std::size_t i = 0; i < 2; ++i)
        p.leq[i] = m.leq_db[i] + offset;
    for (std::size_t i = 0; i < 5; ++i)
        p.maxima[i] = m.max_db[i] + offset;
    auto [first, second] = leq_labels(m, engine.spl_leq_short_secs, engine.spl_leq_long_secs);
    p.leq_labels = {std::move(first), std::move(second)};
    p.unit = spectrum_unit(offset);
    p.top_db = offset + settings.spl_range_top_db;
    p.bottom_db = offset + settings.spl_range_bottom_db;
    plot::LevelHistoryView history = plot::level_history_view(
        s.link.spl_history.read(), s.spl_choice.read().span, engine.spl_limit, m.running, p.unit);
    // The limit state is copied out before the next line moves the history away.
    p.limit_state = history.state;
    p.history = plot::LevelHistoryProps{std::move(history), s.spl_choice};
    return dravik::component(plot::spl_view, std::move(p), "spl_view");
}

// The native window's save dialog, when the window has one.
std::shared_ptr<panels::SaveFileChooser> save_chooser() {
    const auto flows = flows_here();
    // Null when there are no flows or no native window, which the file dialogs count as a cancel.
    return flows && flows->host ? flows->host->save_chooser() : nullptr;
}

// The calibration file dialog and the removal question run in the root's scope, so that they
// outlive the card (none without the flows: tests of the layout alone).
Node input_card(const state::WindowState& s, bool spl) {
    const auto flows = flows_here();
    // Both callbacks stay empty without the flows, and the card is still drawn.
    dravik::Callback<> add;
    dravik::Callback<std::string> remove;
    if (flows) {
        const auto at_root = [](auto&& f) {
            dravik::VirtualDom* dom = dravik::VirtualDom::current();
            dom->in_scope(dom->root_scope(), f);
        };
        // The spl flag comes from the render that drew the card, while the file chooser is asked
        // for at the click.
        add = [flows, at_root, spl] {
            at_root([&] {
                dravik::spawn(mic_cal_dialog(flows->s.dialog,
                                             flows->host ? flows->host->open_chooser() : nullptr,
                                             spl, flows->s.status_message));
            });
        };
        remove = [flows, at_root](std::string name) {
            at_root([&] { dravik::spawn(confirm_remove_calibration(flows->s.dialog, name)); });
        };
    }
    return dravik::component(panels::input_card,
                             panels::InputCardProps{s.link, std::move(add), std::move(remove), spl},
                             "input_card");
}

// The SPL view has a fixed list of three cards and returns before the tab is looked at; the chosen
// tab is kept and shows again in the transfer view.
Node right_pane_list(const state::WindowState& s, bool spl) {
    Node list = el("div").attr("class", "kv-list");
    if (spl) {
        list.child(input_card(s, true))
            .child(dravik::component(panels::spl_card,
                                     panels::SplCardProps{s.link, s.settings, s.meter}, "spl_card"))
            .child(dravik::component(
                panels::spl_log_card,
                panels::SplLogCardProps{
                    s.link, s.spl_choice,
                    [flows = flows_here()] {
                        // spawn_at_root keeps the export running when the card goes away, for
                        // instance on a change of view.
                        if (flows)
                            spawn_at_root(export_spl_log(
                                flows->s, flows->host ? flows->host->save_chooser() : nullptr,
                                flows->pool));
                    }},
                "spl_log_card"));
        return list;
    }
    switch (s.right_tab.read()) {
        case state::RightTab::Align:
            list.child(panels::strip_cards(panels::open_alignment));
            break;
        case state::RightTab::EQ:
            list.child(dravik::component(panels::eq_tab_pane, panels::EqTabProps{save_chooser()},
                                         "eq_tab"));
            break;
        case state::RightTab::Config:
            list.child(input_card(s, false))
                .child(dravik::component(panels::measurement_card,
                                         panels::MeasurementCardProps{s.link.settings, s.snapshot},
                                         "measurement_card"))
                .child(dravik::component(panels::readout_card,
                                         panels::ReadoutCardProps{s.link.settings, s.settings},
                                         "readout_card"))
                .child(dravik::component(panels::generator_card, panels::GeneratorCardProps{s.link},
                                         "generator_card"))
                .child(dravik::component(panels::engine_card,
                                         panels::EngineCardProps{s.start_at_login, s.dialog},
                                         "engine_card"))
                .child(
                    dravik::component(panels::remote_card,
                                      panels::RemoteCardProps{s.remote_addresses, s.remote_choice,
                                                              s.remote_address, s.remote_qr},
                                      "remote_card"));
            break;
    }
    return list;
}

Node right_pane(const state::WindowState& s, bool spl, const Settings& settings) {
    // Anything but Connected marks the pane offline through its class; the cards are still drawn.
    const bool connected = std::holds_alternative<link::status::Connected>(s.link.status.read());
    Node pane = el("div")
                    .attr("data-pane", "right")
                    .attr("class", connected ? "kv-sidebar right" : "kv-sidebar right offline")
                    .attr("style", pane_style(settings.right_width));
    if (auto flows = flows_here())
        pane.on("mounted", [pane_element = flows->f.right_pane](dravik::Event& e) {
            pane_element.set(e.data<dravik::MountedData>().element);
        });
    if (!spl) {
        // The tab bar is a region of its own for F6, read as the pane's tab list.
        pane.child(panels::right_tab_bar(s.right_tab).attr("data-region", ""));
    }
    const state::RightTab tab = s.right_tab.read();
    // The region's name follows what the list shows: the SPL view wins over the tab, and Config is
    // what remains after Align and EQ.
    pane.child(region(right_pane_list(s, spl), spl                             ? "Level meter"
                                               : tab == state::RightTab::Align ? "Align tab"
                                               : tab == state::RightTab::EQ    ? "EQ tab"
                                                                               : "Config tab"));
    // The pinned card is added beside the list, not inside it, so it belongs to no tab and stays
    // when the tab changes.
    if (!spl)
        pane.child(
            dravik::component(panels::pinned_card,
                              panels::PinnedCardProps{s.settings, s.link.settings, s.snapshot,
                                                      s.locked_level, s.level_now},
                              "pinned_card"));
    return pane;
}

Node splitter(PaneSide side) {
    Node node = el("div").attr("class", "kv-splitter touch-drag no-hold-menu");
    if (auto flows = flows_here())
        node.on("mousedown",
                [flows = *flows, side](dravik::Event& e) { start_pane_drag(flows, e, side); });
    return node;
}

// A project file dropped on the window is imported, as one the system asks it to open.
void on_drop(const std::optional<Flows>& flows, dravik::Event& e) {
    if (!flows) return;
    const auto& paths = e.data<dravik::DragData>().native_paths;
    // Walks the paths from the last one back and imports the first project file met: a.kvproject,
    // notes.txt and c.kvproject dropped together import c alone. One drop gives one import, since
    // an import opens its project in place of the current one.
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
        if (!is_project_file(*it)) continue;
        // Reached for project files alone, so a drop of other files keeps its default handling.
        e.prevent_default();
        spawn_at_root(import_project_file(flows->s, flows->pool, it->string()));
        return;
    }
}

}  // namespace

dravik::Node render_layout(const state::WindowState& s) {
    const Settings& settings = s.settings.read();
    const bool spl = s.link.settings.read(&settings::EngineSettings::view) == settings::View::Spl;
    const bool left = settings.left_pane && !spl;

    Node main = el("div")
                    .attr("class", "kv-main")
                    .attr("data-region", "")
                    .attr("role", "main")
                    .attr("aria-label", spl ? "Level meter and status" : "Plots and status")
                    .attr("tabindex", "-1")
                    .child(toolbar(s, spl, settings))
                    .child(plot_menu(s, settings))
                    .child(spl ? level_plot(s, settings) : transfer_plot(s, settings))
                    .child(dravik::component(status_line,
                                             StatusLineProps{s.snapshot, s.meter, s.status_message,
                                                             s.link.settings, s.link.spl_history},
                                             "status_line"));

    const std::optional<Flows> flows = flows_here();
    Node root =
        el("div").attr("class", s.resizing.read() ? "kv-container resizing" : "kv-container");
    // A browser accepts a drop only where dragover's default is prevented; without this handler
    // the drop event would not arrive.
    root.on("dragover", [](dravik::Event& e) { e.prevent_default(); })
        .on("drop", [flows](dravik::Event& e) { on_drop(flows, e); });
    // The left pane and its context menu get the same actions, so a row and its menu do the same.
    const panels::SidebarActions actions = sidebar_actions(flows);
    Node left_pane = region(panels::left_pane(s, actions), "Positions");
    if (flows)
        left_pane.on("mounted", [pane_element = flows->f.left_pane](dravik::Event& e) {
            pane_element.set(e.data<dravik::MountedData>().element);
        });
    // Each absent part leaves a placeholder, so the children after it keep their positions from
    // one render to the next. The dialog and prompt layers are among them, as they cannot be built
    // without the flows.
    root.child(shared_ui::tooltip_layer())
        .child(shared_ui::dropdown_layer())
        .child(flows ? dialog_layer(*flows) : dravik::placeholder())
        .child(left ? std::move(left_pane) : dravik::placeholder())
        .child(panels::sidebar_menu(actions))
        .child(dravik::component(find_delay_alert, FindDelayAlertProps{s.finding, s.snapshot},
                                 "find_delay_alert"))
        .child(flows ? prompt_layer(*flows, icons::undo_2) : dravik::placeholder())
        .child(left ? splitter(PaneSide::Left) : dravik::placeholder())
        .child(std::move(main));
    // Added last, so nothing follows that would need a placeholder. This pane can be shown in both
    // views, with its content chosen by spl.
    if (settings.right_pane)
        root.child(splitter(PaneSide::Right)).child(right_pane(s, spl, settings));
    return root;
}

}  // namespace kv::ui::window
