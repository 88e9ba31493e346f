/*
 * Builds the EQ tab: cards for the fit, the bands, the shaping, the zones and the export, drawn
 * from the strip of the selected source. eq_tab_pane makes one StripContext and one Shown and
 * hands them to the cards, so those of one render agree. Handlers capture signals, the context and
 * indexes by value, then set a signal or call an edit function, a link command or fit_eq_action.
 * Two signals steer the rest: eq_mark picks the zone whose bands stand in for the shared ones, and
 * shaping_open says whether plot handles act on the bands or on the shaping.
 */
#include "ui/panels/eq_tab.hpp"

#include <charconv>
#include <cmath>
#include <numbers>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "proto/edit.hpp"
#include "shared-ui/button.hpp"
#include "shared-ui/dropdown.hpp"
#include "shared-ui/slider.hpp"
#include "shared-ui/stepper.hpp"
#include "ui/link/commands.hpp"
#include "ui/panels/air.hpp"
#include "ui/panels/blocking.hpp"
#include "ui/panels/eq_fit.hpp"
#include "ui/panels/export_card.hpp"
#include "ui/panels/icons.hpp"
#include "ui/panels/predicted.hpp"
#include "ui/panels/strip_access.hpp"
#include "ui/panels/strip_edits.hpp"
#include "util/number_text.hpp"
#include "util/numeric.hpp"

namespace kv::ui::panels {

using dravik::el;
using dravik::Node;
using dravik::text;
using project::Band;
using project::BandKind;
using project::QConv;
using project::ShapingModel;
using project::Source;
using shared_ui::DropdownOption;

// The switch has no default, so a compiler that checks enum switches can point here when a
// convention is added. The text serves as column head, as part of the stepper's name and in
// air_band_text, so the three agree.
std::string q_unit(QConv conv) {
    switch (conv) {
        case QConv::AllenHeath:
            return "Width";
        case QConv::Galileo:
            return "B/W";
        case QConv::Rbj:
        case QConv::Wing:
            break;
    }
    return "Q";
}

// Bandwidth in octaves from Q: 2 / ln 2 * asinh(1 / (2q)). A q of 1 gives asinh(0.5) = 0.481,
// times 2.885, shown as "1.39 oct"; a q of 1.414 gives "1.00 oct". It needs a q above 0. eq_card
// passes the stored q and not the converted one, so the title stays the same when "Q as" changes.
std::string band_width_title(float q) {
    const float octaves = 2.0f / std::numbers::ln2_v<float> * std::asinh(1.0f / (2.0f * q));
    return num::fixed(octaves, 2) + " oct";
}

namespace {

// These texts are also the options of the band's Type dropdown, and the chosen one is handed on as
// a string. They have to stay equal to the list in eq_card, or the current kind would match no
// option.
const char* kind_text(BandKind kind) {
    switch (kind) {
        case BandKind::LowShelf:
            return "LS";
        case BandKind::HighShelf:
            return "HS";
        case BandKind::Peak:
            break;
    }
    return "PK";
}

}  // namespace

// A shelf reads like "HS 8000 Hz +3.5 dB". Only a peak adds its width, converted to the given
// convention and labelled with that convention's unit. A band that is off is told in words, as its
// numbers do not act.
std::string air_band_text(const Band& band, QConv conv) {
    if (!band.on) return "under 1 dB, no band";
    std::string out = std::string(kind_text(band.kind)) + " " + num::fixed(band.hz, 0) + " Hz " +
                      num::fixed_signed(band.gain_db, 1) + " dB";
    if (band.kind == BandKind::Peak)
        out += fmt::format(" {} {}", q_unit(conv), num::fixed(q_shown(band.q, conv), 2));
    return out;
}

// Returns a reference to a function-local static, so it stays valid for the caller. The number of
// names is also the number of rows in the shaping card: four for Galileo, five for Callisto.
const std::vector<std::string>& shaping_section_names(ShapingModel model) {
    static const std::vector<std::string> galileo = {"Low", "Lo-mid", "Hi-mid", "High"};
    static const std::vector<std::string> callisto = {"Low", "Lo-mid", "Mid", "Hi-mid", "High"};
    return model == ShapingModel::Callisto ? callisto : galileo;
}

namespace {

constexpr auto kFlat = shared_ui::FlatStyle::Flat;

Node row(const std::string& label, Node control) {
    return el("div")
        .attr("class", "row")
        .child(el("div").attr("class", "label").child(text(label)))
        .child(std::move(control));
}

Node controls(std::vector<Node> children) {
    return el("div").attr("class", "controls").child(dravik::fragment(std::move(children)));
}

Node header(const std::string& cls, const std::string& title, std::vector<Node> buttons) {
    return el("div")
        .attr("class", cls)
        .child(el("span").attr("class", "name").child(text(title)))
        .child(dravik::fragment(std::move(buttons)));
}

Node unit(const std::string& t) {
    return el("span").attr("class", "unit").child(text(t));
}

// Value and label are the same text, so on_select hands back exactly what the user saw and the
// edit functions take these labels as their input.
std::vector<DropdownOption> same_options(std::initializer_list<const char*> labels) {
    std::vector<DropdownOption> out;
    for (const char* l : labels)
        out.push_back({l, l});
    return out;
}

// An unsigned decimal number and nothing else.
std::optional<std::size_t> parse_index(std::string_view s) {
    std::size_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // For an unsigned type from_chars accepts no sign or leading space, and it reports a number
    // too large through `ec`. The comparison with the end rejects a tail, as in "2x". The empty
    // text gives no index, which the Zone dropdown relies on for its shared entry.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// What the tab shows of the selected source: its strip, and with a zone chosen that zone's
// bands and PEQ switch in the strip's place.
struct Shown {
    std::string name;
    // The strip as stored, with its shared bands. Zones, shaping and reflections are read from
    // here, because a zone has none of its own in this tab.
    Source strip;
    std::optional<SelectedZone> zone;
    // Differs from `strip` only in bands and PEQ switch, so settings such as the Q convention and
    // the shelves remain the strip's even with a zone chosen.
    Source eq;  // the strip with the chosen zone's bands and PEQ
};

// Looks everything up by name from the context and returns copies, so a card may keep reading them
// while it builds. Without a zone, or with an index past the strip's zones, `eq` is simply the
// strip and the shared bands are shown.
Shown shown(const StripContext& ctx) {
    Shown s;
    s.name = selected_source_name(ctx);
    s.strip = strip_by_name(ctx.design, s.name);
    s.zone = selected_zone(ctx);
    s.eq = s.strip;
    if (s.zone && s.zone->index < s.eq.zones.size()) {
        s.eq.bands = s.strip.zones[s.zone->index].bands;
        s.eq.peq = s.strip.zones[s.zone->index].peq;
    }
    return s;
}

// Collects what steers the next fit: the zone, what may move, the boost limit and the trust in
// reflections. fit_eq_action reads these again when Fit is pressed, so the values drawn here are
// for display and for enabling the button.
Node fit_card(const state::WindowState& s, const StripContext& ctx, const Shown& sh,
              const BlockingPool& pool) {
    const strip::FitMoves moves = s.fit_moves.read();
    const bool fitting = s.fit_busy.read();
    const bool enabled =
        fit_enabled(!sh.name.empty(), sh.zone.has_value(), sh.strip.shaping, moves);
    Node card = el("div").attr("class", "kv-card");
    card.child(header(
        "folder static", "Fit",
        {shared_ui::button(
             {.flat = kFlat,
              .label = "Fit",
              .hint = "Bring this source to the target over 40 Hz..16 kHz on the "
                      "confidence-weighted average of the chosen positions, moving what the "
                      "Move row allows: the shaping's gains and knees, then bands on what is "
                      "left",
              // Busy, not disabled, while it fits: the focus stays on it.
              .disabled = !enabled,
              .class_ = fitting ? "busy" : "",
              .onclick = [s, pool](dravik::Event&) { fit_eq_action(s, pool); },
              .busy = fitting}),
         shared_ui::button({.flat = kFlat,
                            .label = "Reset",
                            .hint = "Every band back to 0 dB, off, spread over the range; the "
                                    "shaping flat at the nominal knees, on or off as it is",
                            .onclick = [ctx](dravik::Event&) { eq_tab::reset_all(ctx); },
                            .name = "Reset EQ and shaping"})}));
    // Option values are zone indexes as text and labels are positions, so two zones at the same
    // position can still be told apart. The first option has an empty value and stands for the
    // shared bands. Without zones the row is left out.
    if (!sh.strip.zones.empty()) {
        std::vector<DropdownOption> options{{"", "Shared by all"}};
        for (std::size_t i = 0; i < sh.strip.zones.size(); ++i)
            options.push_back({std::to_string(i), sh.strip.zones[i].position});
        card.child(row("Zone", shared_ui::dropdown_trigger(
                                   {.options = std::move(options),
                                    .value = sh.zone ? std::to_string(sh.zone->index) : "",
                                    .on_select =
                                        [mark = s.eq_mark](DropdownOption chosen) {
                                            // Choosing the second zone sends "1", which becomes
                                            // index 1; the shared entry sends an empty text, which
                                            // becomes no index and clears the mark.
                                            mark.set(parse_index(chosen.value));
                                        },
                                    .name = "Zone"})));
    }
    // The pointer to member names the flag to show and flip, so one lambda serves all three
    // buttons. It may capture by reference because it is called only while the card is built; the
    // click handler inside outlives that and so holds the signal and the pointer by value.
    auto move = [&](const char* label, const char* hint, bool strip::FitMoves::*flag) {
        return shared_ui::button({.flat = kFlat,
                                  .toggled = moves.*flag,
                                  .label = label,
                                  .hint = hint,
                                  .onclick =
                                      [m = s.fit_moves, flag](dravik::Event&) {
                                          // The moves are read again at the click and not taken
                                          // from the render. Two toggles before the next render
                                          // therefore both count, where a captured copy would let
                                          // the second undo the first.
                                          strip::FitMoves now = m.peek();
                                          now.*flag = !(now.*flag);
                                          m.set(now);
                                      },
                                  .name = std::string("Move ") + label,
                                  .role = shared_ui::ButtonRole::Toggle});
    };
    card.child(row(
        "Move",
        controls(
            {move("Gains", "Let Fit move the shaping's gains", &strip::FitMoves::gains),
             move("Knees", "Let Fit move the shaping's knee frequencies", &strip::FitMoves::knees),
             move("PEQ",
                  "Let Fit replace the parametric bands; off keeps them "
                  "as they are",
                  &strip::FitMoves::bands)})));
    card.child(row("Boost dB",
                   shared_ui::stepper({.value = s.fit_boost_db.read(),
                                       .step = 1,
                                       .decimals = 1,
                                       .onchange =
                                           [b = s.fit_boost_db](double v) {
                                               // A NaN is dropped before the clamp, so the old
                                               // boost stays. Other values are held within 0 to 12
                                               // dB: 14 is stored as 12.
                                               if (std::isnan(v)) return;
                                               b.set(static_cast<float>(num::clamp(v, 0.0, 12.0)));
                                           },
                                       .name = "Boost dB"})));
    // The slider is the `trust` of reflection_factors. At 0 the comb does not touch the fit's
    // confidence; at 1 a point whose smoothed deviation is 3 dB or more in all seats loses its
    // confidence completely. Between them the loss scales with the slider.
    card.child(
        row("Reflections",
            controls(
                {shared_ui::slider({.value = sh.strip.reflect_trust,
                                    .min = 0,
                                    .max = 1,
                                    .oninput = [ctx](double v) { eq_tab::set_reflections(ctx, v); },
                                    .name = "Reflections"}),
                 shared_ui::button(
                     {.flat = kFlat,
                      .icon = sh.strip.reflect_shown ? icons::eye : icons::eye_off,
                      .toggled = sh.strip.reflect_shown,
                      .hint = "Draw Predicted without the reflections too, as far as the "
                              "slider goes",
                      .onclick = [ctx](dravik::Event&) { eq_tab::toggle_reflections(ctx); },
                      .name = "Predicted without reflections",
                      .role = shared_ui::ButtonRole::Toggle})})));
    return card;
}

// The EQ card passes the negation of shaping_open and the shaping card the signal itself, so
// exactly one of the two is marked as selected.
const char* open_class(bool open) {
    return open ? "folder static selected" : "folder static";
}

Node eq_card(const state::WindowState& s, const StripContext& ctx, const Shown& sh) {
    const Source& eq = sh.eq;
    const QConv conv = eq.q_as;
    // A click on the card hands the plot handles to the bands, because drag_plot_handle and
    // wheel_plot_handle ask this signal. The shaping card has the opposite handler.
    Node card = el("div").attr("class", "kv-card").on("click", [open = s.shaping_open] {
        open.set_if_changed(false);
    });
    card.child(
        header(open_class(!s.shaping_open.read()), "EQ",
               {shared_ui::button({.flat = kFlat,
                                   .toggled = eq.peq,
                                   .label = "On",
                                   .hint = "The parametric bands in or out of the strip",
                                   .onclick = [ctx](dravik::Event&) { eq_tab::toggle_eq(ctx); },
                                   .name = "EQ on",
                                   .role = shared_ui::ButtonRole::Toggle}),
                shared_ui::button({.flat = kFlat,
                                   .label = "Reset",
                                   .hint = "Every band back to 0 dB, off, spread over the range",
                                   .onclick = [ctx](dravik::Event&) { eq_tab::reset_eq(ctx); },
                                   .name = "Reset EQ"})}));
    // The count is that of `eq`, so with a zone chosen it is the zone's. The handler carries the
    // context and not the strip copied for this render, so the edit function has to find its
    // target itself from the context.
    card.child(
        row("Bands", shared_ui::stepper({.value = static_cast<double>(eq.bands.size()),
                                         .step = 1,
                                         .decimals = 0,
                                         .onchange = [ctx](double v) { eq_tab::set_bands(ctx, v); },
                                         .name = "Bands"})));
    // Indexed by the numeric value of the convention, so the labels must stand in the order of the
    // QConv enumerators; the remainder keeps the index inside the array. The chosen label itself
    // goes to choose_q_as, so rewording one here means changing it there too.
    static const char* kConventions[] = {"Q (RBJ)", "Q (Wing)", "Width (A&H)", "B/W (Galileo)"};
    card.child(row(
        "Q as",
        shared_ui::dropdown_trigger(
            {.options =
                 same_options({kConventions[0], kConventions[1], kConventions[2], kConventions[3]}),
             .value = kConventions[static_cast<std::size_t>(conv) % 4],
             .on_select = [ctx](DropdownOption chosen) { eq_tab::choose_q_as(ctx, chosen.value); },
             .name = "Q as"})));
    card.child(
        row("Shelves", controls({shared_ui::button(
                           {.flat = kFlat,
                            .toggled = eq.shelves,
                            .label = eq.shelves ? "Allowed" : "Peaks only",
                            .hint = "Whether Fit may use low and high shelves; peaks only for "
                                    "processors without shelving bands",
                            .onclick = [ctx](dravik::Event&) { eq_tab::toggle_fit_shelves(ctx); },
                            .name = eq.shelves ? "Shelves Allowed" : "Shelves Peaks only",
                            .role = shared_ui::ButtonRole::Toggle})})));
    card.child(el("div")
                   .attr("class", "band head")
                   .child(el("span"))
                   .child(unit("Type"))
                   .child(unit("Hz"))
                   .child(unit("dB"))
                   .child(unit(q_unit(conv))));
    const double q_step = conv == QConv::Rbj || conv == QConv::Wing ? 0.1 : 0.05;
    for (std::size_t i = 0; i < eq.bands.size(); ++i) {
        // This reference points into the Shown of the current render and must not be captured. The
        // handlers below take the index i, which the edit function applies to the bands as they
        // are at the time of the click.
        const Band& b = eq.bands[i];
        // The band's number and the column's head.
        const std::string band = "Band " + std::to_string(i + 1);
        // The row looks off when either the band or the whole EQ is off, while the number button
        // shows the band's own switch. With EQ off and band 3 on, the row is dimmed but its button
        // stays lit, so it is clear what returns with EQ. The width stepper passes `conv` along,
        // since a typed number means something only in the convention it was shown in.
        card.child(
            el("div")
                .attr("class", b.on && eq.peq ? "band" : "band off")
                .attr("title", band_width_title(b.q))
                .child(shared_ui::button(
                    {.flat = kFlat,
                     .toggled = b.on,
                     .label = std::to_string(i + 1),
                     .hint = "Band on or off",
                     .onclick = [ctx, i](dravik::Event&) { eq_tab::toggle_band(ctx, i); },
                     .name = band,
                     .role = shared_ui::ButtonRole::Toggle}))
                .child(shared_ui::dropdown_trigger({.options = same_options({"PK", "LS", "HS"}),
                                                    .value = kind_text(b.kind),
                                                    .on_select =
                                                        [ctx, i](DropdownOption chosen) {
                                                            eq_tab::choose_band_kind(ctx, i,
                                                                                     chosen.value);
                                                        },
                                                    .name = band + " Type"}))
                .child(shared_ui::stepper(
                    {.value = b.hz,
                     .step = 5,
                     .decimals = 1,
                     .onchange = [ctx, i](double v) { eq_tab::set_band_hz(ctx, i, v); },
                     .name = band + " Hz"}))
                .child(shared_ui::stepper(
                    {.value = b.gain_db,
                     .step = 0.5,
                     .decimals = 1,
                     .onchange = [ctx, i](double v) { eq_tab::set_band_gain(ctx, i, v); },
                     .name = band + " dB"}))
                .child(shared_ui::stepper(
                    {.value = q_shown(b.q, conv),
                     .step = q_step,
                     .decimals = 1,
                     .onchange = [ctx, i, conv](double v) { eq_tab::set_band_q(ctx, i, conv, v); },
                     .name = band + " " + q_unit(conv)})));
    }
    return card;
}

Node shaping_card(const state::WindowState& s, const StripContext& ctx, const Shown& sh) {
    // Taken from the strip even when a zone is chosen, since the shaping is shared by all zones.
    const project::Shaping& shaping = sh.strip.shaping;
    const bool callisto = shaping.model == ShapingModel::Callisto;
    // The first `knees` sections have a knee frequency, and with Callisto a slope; sections from
    // that index on have a gain alone. The knee and slope arrays are read only below this count.
    const std::size_t knees = shaping_knee_count(shaping.model);
    const auto& names = shaping_section_names(shaping.model);
    Node card = el("div").attr("class", "kv-card").on("click", [open = s.shaping_open] {
        open.set_if_changed(true);
    });
    card.child(header(
        open_class(s.shaping_open.read()), "Shaping",
        {shared_ui::button({.flat = kFlat,
                            .toggled = shaping.on,
                            .label = "On",
                            .hint = "The broad shape in or out of the strip",
                            .onclick = [ctx](dravik::Event&) { eq_tab::toggle_shaping_card(ctx); },
                            .name = "Shaping on",
                            .role = shared_ui::ButtonRole::Toggle}),
         shared_ui::button({.flat = kFlat,
                            .label = "Reset",
                            .hint = "The shaping flat at the nominal knees, on or off as it is",
                            .onclick = [ctx](dravik::Event&) { eq_tab::reset_shaping_card(ctx); },
                            .name = "Reset shaping"})}));
    card.child(row("Model", shared_ui::dropdown_trigger(
                                {.options = same_options({"Galileo", "Callisto"}),
                                 .value = callisto ? "Callisto" : "Galileo",
                                 .on_select =
                                     [ctx](DropdownOption chosen) {
                                         eq_tab::choose_shaping_model(ctx, chosen.value);
                                     },
                                 .name = "Model"})));
    // Head and rows must have the same number of cells: number, name, gain and knee make four, and
    // Callisto's slope makes five. A column added here needs its cell in both branches of the loop
    // below.
    Node head = el("div")
                    .attr("class", callisto ? "band shaping callisto head" : "band shaping head")
                    .child(el("span"))
                    .child(unit("Band"))
                    .child(unit("dB"))
                    .child(unit("Knee Hz"));
    if (callisto) head.child(unit("dB/oct"));
    card.child(std::move(head));
    std::string row_class = "band shaping";
    if (callisto) row_class += " callisto";
    if (!shaping.on) row_class += " off";
    // One row per section name, so `gain_db` must hold at least as many entries as the longer name
    // list, which is five.
    for (std::size_t i = 0; i < names.size(); ++i) {
        Node r = el("div")
                     .attr("class", row_class)
                     .child(el("span").attr("class", "num").child(text(std::to_string(i + 1))))
                     .child(el("span").attr("class", "name").child(text(names[i])))
                     .child(shared_ui::stepper(
                         {.value = shaping.gain_db[i],
                          .step = 0.5,
                          .decimals = 1,
                          .onchange = [ctx, i](double v) { eq_tab::set_shaping_gain(ctx, i, v); },
                          .name = names[i] + " dB"}));
        if (i < knees) {
            r.child(shared_ui::stepper(
                {.value = shaping.hz[i],
                 .step = 5,
                 .decimals = 0,
                 .onchange = [ctx, i](double v) { eq_tab::set_shaping_knee(ctx, i, v); },
                 .name = names[i] + " Knee Hz"}));
            // The slope is matched as text, so a stored value has to be one of the four listed to
            // show as the current option.
            if (callisto)
                r.child(shared_ui::dropdown_trigger(
                    {.options = same_options({"6", "12", "18", "24"}),
                     .value = std::to_string(shaping.slope_db[i]),
                     .on_select =
                         [ctx, i](DropdownOption chosen) {
                             eq_tab::choose_shaping_slope(ctx, i, chosen.value);
                         },
                     .name = names[i] + " dB/oct"}));
        } else {
            // Empty cells keep the columns in line.
            r.child(el("span"));
            if (callisto) r.child(el("span"));
        }
        card.child(std::move(r));
    }
    return card;
}

Node zones_card(const state::WindowState& s, const StripContext& ctx, const Shown& sh) {
    const Source& strip = sh.strip;
    const auto& traces = s.link.traces.read();
    Node card = el("div").attr("class", "kv-card");
    card.child(header(
        "folder static", "Zones",
        {shared_ui::button(
            {.flat = kFlat,
             .label = "From positions",
             .hint = "One zone per position this source has a used trace at. Pick a zone in the "
                     "Fit card: its Fit places bands from Split Hz up, on top of the shared ones. "
                     "Split at the bottom with the shared EQ off designs the zones on their own",
             .disabled = sh.name.empty(),
             .onclick = [ctx, traces = s.link.traces](dravik::Event&) {
                 // The handler holds the signal and reads it at the click, so zones are made from
                 // the traces present then and not from those of the last render.
                 eq_tab::zones_from_positions(ctx, traces.peek());
             }})}));
    // The remaining rows concern existing zones only: the split is where a zone's own fit begins,
    // and temperature and humidity serve the zones' air bands.
    if (strip.zones.empty()) return card;

    const settings::EngineSettings& engine = s.link.settings.read();
    // The handlers below outlive this call, so they keep the signal; `engine` is a reference for
    // reading values during the render.
    const auto settings = s.link.settings;
    card.child(row("Split Hz",
                   shared_ui::stepper({.value = strip.split_hz,
                                       .step = 100,
                                       .decimals = 0,
                                       .onchange = [ctx](double v) { eq_tab::set_split(ctx, v); },
                                       .name = "Split Hz"})));
    // The same writers as the Config tab's Air steppers.
    card.child(
        row("Air °C", shared_ui::stepper(
                          {.value = engine.temperature_c,
                           .step = 1,
                           .decimals = 1,
                           .onchange = [settings](double v) { link::set_temperature(settings, v); },
                           .name = "Air °C"})));
    card.child(row(
        "Air %RH",
        shared_ui::stepper({.value = engine.humidity_pct,
                            .step = 5,
                            .decimals = 0,
                            .onchange = [settings](double v) { link::set_humidity(settings, v); },
                            .name = "Air %RH"})));
    // Built once and shared by all zone rows. The names come from the traces of all sources, so a
    // zone can be set to a position where this source has no trace yet.
    std::vector<DropdownOption> positions;
    for (const std::string& p : proto::distinct_names(traces))
        positions.push_back({p, p});
    for (std::size_t i = 0; i < strip.zones.size(); ++i) {
        const project::Zone& z = strip.zones[i];
        // Decides whether the strength and throw controls are usable. They are still drawn when
        // disabled, so the stored values stay visible and the rows do not jump when Air is
        // toggled.
        const bool air = z.air.on;
        // Each zone's controls say which zone they are: the rows repeat per zone.
        const std::string zone = "Zone " + std::to_string(i + 1);
        card.child(el("div")
                       .attr("class", "row")
                       .child(shared_ui::dropdown_trigger({.options = positions,
                                                           .value = z.position,
                                                           // A position without traces (yet)
                                                           // is not among the options.
                                                           .label = z.position,
                                                           .on_select =
                                                               [ctx, i](DropdownOption chosen) {
                                                                   eq_tab::choose_zone_position(
                                                                       ctx, i, chosen.value);
                                                               },
                                                           .name = zone}))
                       .child(shared_ui::button(
                           {.flat = kFlat,
                            .icon = icons::x,
                            .hint = "Remove this zone and its bands",
                            .onclick = [ctx, i](dravik::Event&) { eq_tab::remove_zone(ctx, i); },
                            .name = "Remove " + zone})));
        card.child(row(
            "Air %",
            controls({shared_ui::button(
                          {.flat = kFlat,
                           .toggled = air,
                           .label = "Air",
                           .hint = "Give this zone back what the air absorbs over its throw, "
                                   "with one band fitted for the temperature and humidity in "
                                   "Config. Both fits work on what it leaves, so new weather "
                                   "moves the band alone",
                           .onclick = [ctx, i](dravik::Event&) { eq_tab::toggle_zone_air(ctx, i); },
                           .name = zone + " Air",
                           .role = shared_ui::ButtonRole::Toggle}),
                      shared_ui::stepper(
                          {.value = z.air.strength_pct,
                           .step = 10,
                           .decimals = 0,
                           .onchange = [ctx, i](double v) { eq_tab::set_zone_air(ctx, i, v); },
                           .disabled = !air,
                           .name = zone + " Air %"})})));
        // Auto is lit while the zone stores no distance of its own. The stepper shows the result
        // of zone_throw_m in both cases, which is why that call is given the traces and the engine
        // settings next to the zone.
        card.child(row(
            "Throw m",
            controls(
                {shared_ui::stepper(
                     {.value = zone_throw_m(z, sh.name, traces, engine),
                      .step = 1,
                      .decimals = 1,
                      .onchange = [ctx, i](double v) { eq_tab::set_zone_throw(ctx, i, v); },
                      .disabled = !air,
                      .name = zone + " Throw m"}),
                 shared_ui::button(
                     {.flat = kFlat,
                      .toggled = !z.air.distance_m.has_value(),
                      .label = "Auto",
                      .hint = "The throw from the measured delay of this zone's used trace, "
                              "less the rig's latency",
                      .disabled = !air,
                      .onclick = [ctx, i](dravik::Event&) { eq_tab::measured_zone_throw(ctx, i); },
                      .name = zone + " Throw Auto",
                      .role = shared_ui::ButtonRole::Toggle})})));
        // Shown only with air on. The band may still be off then, and the row says that no band
        // was needed instead of disappearing.
        if (air)
            card.child(row("Air band", el("span")
                                           .attr("class", "count")
                                           .child(text(air_band_text(z.air.band, strip.q_as)))));
    }
    return card;
}

}  // namespace

// Builds a fresh context on each call, so a drag goes to the strip and zone selected at that
// moment. The index k counts bands or shaping handles depending on shaping_open, which is why the
// flag goes along. Predicted is switched on afterwards so that the effect of the drag can be seen.
void drag_plot_handle(const state::WindowState& s, std::size_t k, double hz, double db) {
    const StripContext ctx = strip_context(s.link, s.selected_source, s.eq_mark);
    eq_tab::drag_handle(ctx, k, hz, db, s.shaping_open.peek());
    set_predicted_shown(s, true);
}

void wheel_plot_handle(const state::WindowState& s, std::size_t k, double delta) {
    // The shaping's handles have no width.
    if (s.shaping_open.peek()) return;
    const StripContext ctx = strip_context(s.link, s.selected_source, s.eq_mark);
    eq_tab::wheel_handle(ctx, k, delta);
    set_predicted_shown(s, true);
}

dravik::Node eq_tab_pane(const EqTabProps& props) {
    // The pointer is dereferenced unchecked, so a WindowState must be provided above this
    // component.
    const state::WindowState& s = *dravik::use_context<state::WindowState>();
    const auto given_pool = dravik::try_consume_context<BlockingPool>();
    log::ensure(given_pool.has_value(), "the root provides the pool for blocking work");
    // Refers to the local optional, which ends with this call. The Fit button's handler therefore
    // captures the pool by value.
    const BlockingPool& pool = *given_pool;
    const StripContext ctx = strip_context(s.link, s.selected_source, s.eq_mark);
    // Computed once for all cards, so that they cannot show different strips or zones within one
    // render.
    const Shown sh = shown(ctx);
    std::vector<Node> cards;
    cards.push_back(fit_card(s, ctx, sh, pool));
    cards.push_back(eq_card(s, ctx, sh));
    cards.push_back(shaping_card(s, ctx, sh));
    cards.push_back(zones_card(s, ctx, sh));
    // The console exchange: the real one on the pool, unless a test gives its own.
    const ConsoleAccess console =
        dravik::try_consume_context<ConsoleAccess>().value_or(console_access(pool));
    // Gets the stored strip and not `sh.eq`: what is exported does not depend on the zone being
    // edited, and the shared bands stay in their own place.
    cards.push_back(export_card(s, ctx, sh.strip, props.chooser, console));
    return dravik::fragment(std::move(cards));
}

}  // namespace kv::ui::panels
