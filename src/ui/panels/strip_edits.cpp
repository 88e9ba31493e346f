/*
 * Changes a strip's bands, shaping, zones and related settings, and connects the EQ tab's controls
 * to those changes. Plain functions on a strip do the work; the eq_tab handlers turn a control's
 * number or text into a value, then run such a function, or a small lambda, on the selected strip.
 * Handlers for bands and shaping go through edit_selected_strip and so follow the chosen zone,
 * while those for the split, the zone list and the routes go through `whole`. Unusable input is
 * dropped before a field is written, and row indices are checked inside the edit, against the
 * strip as it is then.
 */
#include "ui/panels/strip_edits.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "proto/edit.hpp"
#include "strip/design.hpp"

namespace kv::ui::panels {

using project::Band;
using project::BandKind;
using project::QConv;
using project::ShapingModel;
using project::Source;

// Builds the number digit by digit: "+12" gives 12 and "007" gives 7, while "300" goes 3, 30, 300
// and is refused at the last digit.
std::optional<std::uint8_t> parse_small_count(std::string_view text) {
    // Only one sign is removed, so "++1" fails the digit test below.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Tested after the sign is gone, so this catches both an empty text and a lone "+".
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checking after every digit keeps `value` at 2559 or less, so a long run of digits cannot
        // overflow it.
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

// The half step puts each band in the middle of one of n equal parts, on a logarithmic scale, of
// 40 to 16000 Hz. For n = 3 the bands fall at about 109, 800 and 5894 Hz. n must not be 0; the
// callers here pass i below n, which ensures it.
Band default_band(std::size_t i, std::size_t n) {
    // In f32, as a new strip's bands were spread: a reset of those gives them back unchanged.
    const float e = (static_cast<float>(i) + 0.5f) / static_cast<float>(n);
    return Band{40.0f * std::pow(400.0f, e), 0.0f, 2.0f, false, BandKind::Peak};
}

std::vector<Band> default_spread(std::size_t n) {
    std::vector<Band> bands;
    bands.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        bands.push_back(default_band(i, n));
    return bands;
}

// Both models fill four knees and four slopes, though Galileo's fourth knee, 20000 Hz, is outside
// the three that shaping_knee_count lets a drag move. The gains are not written here and keep the
// values a new Shaping starts with.
project::Shaping nominal_shaping(ShapingModel model, bool on) {
    project::Shaping s;
    s.on = on;
    s.model = model;
    if (model == ShapingModel::Callisto) {
        s.hz = {62.0f, 250.0f, 1000.0f, 4000.0f};
        s.slope_db = {12, 12, 12, 12};
    } else {
        s.hz = {125.0f, 500.0f, 4000.0f, 20000.0f};
        s.slope_db = {6, 6, 6, 6};
    }
    return s;
}

// drag_handle_edit relies on this count and the next one to tell gain handles from knee handles,
// so they must agree with the order in which the handles are numbered.
std::size_t shaping_gain_count(ShapingModel model) {
    return model == ShapingModel::Callisto ? 5 : 4;
}

std::size_t shaping_knee_count(ShapingModel model) {
    return model == ShapingModel::Callisto ? 4 : 3;
}

// For a stored Q of 2 this gives 2 in Rbj, 2.5 in Wing, 0.5 in Galileo and about 0.238 in
// AllenHeath. The last is the bandwidth in octaves, about 0.714, divided by 3. Q must be above 0,
// since two of the cases divide by it; hold_band keeps edited bands at 0.3 or more.
float q_shown(float q, QConv conv) {
    switch (conv) {
        case QConv::Rbj:
            return q;
        case QConv::Wing:
            return q * 1.25f;
        case QConv::AllenHeath:
            return (2.0f * std::asinh(1.0f / (2.0f * q)) / std::numbers::ln2_v<float>) / 3.0f;
        case QConv::Galileo:
            return 1.0f / q;
    }
    return q;
}

float q_from_shown(float v, QConv conv) {
    switch (conv) {
        case QConv::Rbj:
            return v;
        case QConv::Wing:
            return v / 1.25f;
        case QConv::AllenHeath: {
            // At n = 0 the divisor below would be 2^0 - 1 = 0, so zero and negative widths are
            // raised to a very narrow band.
            const float n = num::max(3.0f * v, 0.01f);
            return std::pow(2.0f, n / 2.0f) / (std::pow(2.0f, n) - 1.0f);
        }
        case QConv::Galileo:
            // The floor avoids a division by zero and makes 20 the largest result, which is also
            // hold_band's upper limit for Q.
            return 1.0f / num::max(v, 0.05f);
    }
    return v;
}

namespace {

// The limits for a band edited by hand. An infinite or huge value ends at the nearest limit, so
// 1e6 Hz becomes 20000; callers drop NaN input before they write a field.
void hold_band(Band& b) {
    b.hz = num::clamp(b.hz, 20.0f, 20000.0f);
    b.gain_db = num::clamp(b.gain_db, -15.0f, 12.0f);
    b.q = num::clamp(b.q, 0.3f, 20.0f);
}

// Null when the strip has no band k. The pointer goes into the strip's own vector, so it must not
// be kept across a change of the band count.
Band* band_at(Source& s, std::size_t k) {
    return k < s.bands.size() ? &s.bands[k] : nullptr;
}

project::Zone* zone_at(Source& s, std::size_t k) {
    return k < s.zones.size() ? &s.zones[k] : nullptr;
}

// The zone's PEQ is on but its three default bands are all off, so it shapes nothing until a band
// is switched on. The empty distance means that the throw comes from the measured delay.
project::Zone new_zone(std::string position) {
    project::Zone z;
    z.position = std::move(position);
    z.bands = default_spread(3);
    z.peq = true;
    z.air = project::Air{};
    z.air.on = false;
    z.air.strength_pct = 100.0f;
    z.air.distance_m.reset();
    z.air.band = Band{8000.0f, 0.0f, 0.7f, false, BandKind::Peak};
    return z;
}

// A stepper's value as f32, none when it is not a number: a value the control cannot mean
// leaves the field as it was rather than reaching the sanitiser, which would reset the band.
std::optional<float> number(double v) {
    if (std::isnan(v)) return std::nullopt;
    return static_cast<float>(v);
}

}  // namespace

// Bands that stay are not moved; only the added ones take places from the n-band spread. Going
// from 2 bands to 4 adds places 2 and 3 of four, about 1692 and 7566 Hz. Going down drops bands
// from the end, and their settings are lost.
void default_bands(Source& s, std::size_t n) {
    if (s.bands.size() > n) s.bands.resize(n);
    for (std::size_t i = s.bands.size(); i < n; ++i)
        s.bands.push_back(default_band(i, n));
}

void set_band_count(Source& s, std::size_t n) {
    default_bands(s, n);
}

// Keeps the number of bands and the PEQ flag; every band comes back switched off.
void reset_bands(Source& s) {
    s.bands = default_spread(s.bands.size());
}

void reset_shaping(Source& s) {
    s.shaping = nominal_shaping(s.shaping.model, s.shaping.on);
}

void reset_bands_and_shaping(Source& s) {
    reset_bands(s);
    reset_shaping(s);
}

// The gains and knees of the old model are dropped, because the two models differ in how many they
// have and where they lie. Only the on flag carries over.
void set_shaping_model(Source& s, ShapingModel model) {
    s.shaping = nominal_shaping(model, s.shaping.on);
}

void toggle_shaping(Source& s) {
    s.shaping.on = !s.shaping.on;
}

void toggle_peq(Source& s) {
    s.peq = !s.peq;
}

void toggle_shelves(Source& s) {
    s.shelves = !s.shelves;
}

void toggle_reflect_shown(Source& s) {
    s.reflect_shown = !s.reflect_shown;
}

// NaN leaves the old value; anything else lands within 0 to 1.
void set_reflect_trust(Source& s, float v) {
    if (std::isnan(v)) return;
    s.reflect_trust = num::clamp(v, 0.0f, 1.0f);
}

void set_q_as(Source& s, QConv conv) {
    s.q_as = conv;
}

void set_split_hz(Source& s, float v) {
    if (std::isnan(v)) return;
    s.split_hz = num::clamp(v, 40.0f, 16000.0f);
}

// One index covers two kinds of shaping handle: the gains come first, then the knees. Handle 5 is
// therefore hz[1] in Galileo (5 - 4) but hz[0] in Callisto (5 - 5).
void drag_handle_edit(Source& s, std::size_t k, float db, float hz, bool shaping) {
    if (shaping) {
        const std::size_t gains = shaping_gain_count(s.shaping.model);
        const std::size_t knees = shaping_knee_count(s.shaping.model);
        // A NaN would reach the sanitiser, which resets the whole curve.
        if (k < gains && !std::isnan(db)) {
            s.shaping.gain_db[k] = db;
        } else if (k >= gains && k < gains + knees && !std::isnan(hz)) {
            // A gain handle uses only `db` and a knee only `hz`, so a NaN on the axis that is not
            // used does not block the drag.
            s.shaping.hz[k - gains] = hz;
        } else {
            // Leaving here keeps a drag that changed nothing from switching the curve on.
            return;
        }
        s.shaping.on = true;
        strip::sanitize(s.shaping);
        return;
    }
    Band* b = band_at(s, k);
    // A band takes both axes, so either one being NaN rejects the whole move.
    if (!b || std::isnan(db) || std::isnan(hz)) return;
    b->on = true;
    b->hz = hz;
    b->gain_db = db;
    hold_band(*b);
}

// The change is a ratio, so equal turns feel alike at any Q: from Q 2, a delta of 4 gives about
// 1.96 and -4 gives 2.04. An infinite delta ends at one of hold_band's limits.
void wheel_band_q(Source& s, std::size_t k, float d) {
    Band* b = band_at(s, k);
    if (!b || std::isnan(d)) return;
    b->on = true;
    b->q = b->q * std::pow(1.02f, -0.25f * d);
    hold_band(*b);
}

// The two flags are independent: replacing the bands also switches the PEQ on, and taking the
// fitted shaping overwrites its model and on flag too. Without replacement and with the shaping
// kept, the strip stays as it was.
void apply_fitted_eq(Source& s, const std::vector<Band>& bands, const project::Shaping& shaping,
                     bool replace_bands, bool keep_shaping) {
    if (replace_bands) {
        s.bands = bands;
        s.peq = true;
    }
    if (!keep_shaping) s.shaping = shaping;
}

void add_zones(Source& s, const std::vector<std::string>& positions) {
    for (const std::string& p : positions) {
        // The search covers zones pushed earlier in this loop, so a name given twice makes one
        // zone. Zones already there keep their settings.
        const bool held = std::any_of(s.zones.begin(), s.zones.end(),
                                      [&](const project::Zone& z) { return z.position == p; });
        if (!held) s.zones.push_back(new_zone(p));
    }
}

void toggle_level_lock(const dravik::Signal<std::optional<state::LockedLevel>>& lock,
                       const dravik::Signal<float>& level) {
    if (lock.peek()) {
        lock.set(std::nullopt);
    } else {
        lock.set(state::LockedLevel{level.peek(), 0.0f});
    }
}

namespace eq_tab {

namespace {

// A strip edit for the selected strip itself, by the name the selection gives.
template <class F>
void whole(const StripContext& ctx, F&& edit) {
    // For fields that belong to the strip rather than to a zone. The zone list in particular must
    // not be edited through edit_selected_strip, where one of those zones may be standing in for
    // the strip's bands.
    const std::string name = selected_source_name(ctx);
    if (name.empty()) return;
    edit_strip_by_name(ctx, name, std::forward<F>(edit));
}

template <class F>
void band_edit(const StripContext& ctx, std::size_t k, F&& edit) {
    // The index is tested within the edit because the strip may have lost bands since the row was
    // drawn; a row that is gone then changes nothing.
    edit_selected_strip(ctx, [&](Source& s) {
        if (Band* b = band_at(s, k)) edit(*b);
    });
}

template <class F>
void zone_edit(const StripContext& ctx, std::size_t k, F&& edit) {
    whole(ctx, [&](Source& s) {
        if (project::Zone* z = zone_at(s, k)) edit(*z);
    });
}

}  // namespace

// With a zone chosen this resets the zone's bands but the strip's shaping, since only the bands
// and the PEQ flag are swapped for the zone's.
void reset_all(const StripContext& ctx) {
    edit_selected_strip(ctx, reset_bands_and_shaping);
}

void toggle_reflections(const StripContext& ctx) {
    edit_selected_strip(ctx, toggle_reflect_shown);
}

void set_reflections(const StripContext& ctx, double v) {
    edit_selected_strip(ctx, [&](Source& s) { set_reflect_trust(s, static_cast<float>(v)); });
}

// Flips the zone's PEQ flag when a zone is chosen, otherwise the strip's.
void toggle_eq(const StripContext& ctx) {
    edit_selected_strip(ctx, toggle_peq);
}

void reset_eq(const StripContext& ctx) {
    edit_selected_strip(ctx, reset_bands);
}

void set_bands(const StripContext& ctx, double v) {
    // The integer part of max(v, 1): NaN falls to 1, infinity to the most.
    const std::size_t n =
        std::min(whole_number<std::size_t>(num::max(v, 1.0), 1), kMaxStepperBands);
    edit_selected_strip(ctx, [&](Source& s) { set_band_count(s, n); });
}

void choose_q_as(const StripContext& ctx, std::string_view option) {
    static constexpr std::pair<std::string_view, QConv> kOptions[] = {
        {"Q (RBJ)", QConv::Rbj},
        {"Q (Wing)", QConv::Wing},
        {"Width (A&H)", QConv::AllenHeath},
        {"B/W (Galileo)", QConv::Galileo}};
    for (const auto& [text, conv] : kOptions)
        if (option == text) {
            // Changes only how Q is shown and typed; the stored Q of each band stays the same.
            edit_selected_strip(ctx, [conv](Source& s) { set_q_as(s, conv); });
            return;
        }
}

void toggle_fit_shelves(const StripContext& ctx) {
    edit_selected_strip(ctx, toggle_shelves);
}

void toggle_band(const StripContext& ctx, std::size_t k) {
    band_edit(ctx, k, [](Band& b) { b.on = !b.on; });
}

void choose_band_kind(const StripContext& ctx, std::size_t k, std::string_view option) {
    std::optional<BandKind> kind;
    if (option == "PK") kind = BandKind::Peak;
    if (option == "LS") kind = BandKind::LowShelf;
    if (option == "HS") kind = BandKind::HighShelf;
    // An unknown text stops here, before any edit is run.
    if (!kind) return;
    band_edit(ctx, k, [&](Band& b) {
        b.kind = *kind;
        // The former Q is not remembered: a band turned into a shelf and back to a peak keeps
        // kShelfQ.
        if (*kind != BandKind::Peak) b.q = kShelfQ;
    });
}

// Unlike a drag on the plot, typing a value does not switch the band on. The same holds for the
// gain and Q handlers below.
void set_band_hz(const StripContext& ctx, std::size_t k, double v) {
    const auto hz = number(v);
    if (!hz) return;
    band_edit(ctx, k, [&](Band& b) {
        b.hz = *hz;
        hold_band(b);
    });
}

void set_band_gain(const StripContext& ctx, std::size_t k, double v) {
    const auto db = number(v);
    if (!db) return;
    band_edit(ctx, k, [&](Band& b) {
        b.gain_db = *db;
        hold_band(b);
    });
}

void set_band_q(const StripContext& ctx, std::size_t k, QConv conv, double v) {
    const auto shown = number(v);
    if (!shown) return;
    // The typed number is read in the convention the row was drawn in, which may have changed
    // since: 0.5 means Q 2 in Galileo but Q 0.5 in Rbj.
    const float q = q_from_shown(*shown, conv);
    // A number can still turn into NaN: an AllenHeath width of 100 gives n = 300, and both powers
    // overflow to infinity. A width of 60 overflows only the divisor, giving Q 0, which hold_band
    // raises to 0.3.
    if (std::isnan(q)) return;
    band_edit(ctx, k, [&](Band& b) {
        b.q = q;
        hold_band(b);
    });
}

void toggle_shaping_card(const StripContext& ctx) {
    edit_selected_strip(ctx, toggle_shaping);
}

void reset_shaping_card(const StripContext& ctx) {
    edit_selected_strip(ctx, reset_shaping);
}

void choose_shaping_model(const StripContext& ctx, std::string_view option) {
    std::optional<ShapingModel> model;
    if (option == "Galileo") model = ShapingModel::Galileo;
    if (option == "Callisto") model = ShapingModel::Callisto;
    if (!model) return;
    edit_selected_strip(ctx, [&](Source& s) { set_shaping_model(s, *model); });
}

void set_shaping_gain(const StripContext& ctx, std::size_t k, double v) {
    const auto db = number(v);
    // The limit is Callisto's five gains, the larger count of the two models. NaN is dropped
    // because the sanitiser would answer it by resetting the whole curve.
    if (!db || k >= 5) return;
    edit_selected_strip(ctx, [&](Source& s) {
        s.shaping.gain_db[k] = *db;
        strip::sanitize(s.shaping);
    });
}

void set_shaping_knee(const StripContext& ctx, std::size_t k, double v) {
    const auto hz = number(v);
    // Here k counts knees from 0, whereas drag_handle_edit numbers them after the gains.
    if (!hz || k >= 4) return;
    edit_selected_strip(ctx, [&](Source& s) {
        s.shaping.hz[k] = *hz;
        strip::sanitize(s.shaping);
    });
}

void choose_shaping_slope(const StripContext& ctx, std::size_t k, std::string_view option) {
    const auto slope = parse_small_count(option);
    if (!slope || k >= 4) return;
    edit_selected_strip(ctx, [&](Source& s) { s.shaping.slope_db[k] = *slope; });
}

void set_split(const StripContext& ctx, double v) {
    whole(ctx, [&](Source& s) { set_split_hz(s, static_cast<float>(v)); });
}

// Keeps a position only if a single trace has that position, belongs to the selected source and is
// marked used; a position measured only for another source gets no zone. add_zones then skips the
// positions that already have one, so running this again adds only new ones.
void zones_from_positions(const StripContext& ctx, const std::vector<project::Trace>& traces) {
    const std::string name = selected_source_name(ctx);
    if (name.empty()) return;
    std::vector<std::string> positions;
    for (const std::string& p : proto::distinct_names(traces)) {
        const bool used = std::any_of(traces.begin(), traces.end(), [&](const project::Trace& t) {
            return t.position == p && t.source == name && t.used;
        });
        if (used) positions.push_back(p);
    }
    edit_strip_by_name(ctx, name, [&](Source& s) { add_zones(s, positions); });
}

void choose_zone_position(const StripContext& ctx, std::size_t k, const std::string& position) {
    zone_edit(ctx, k, [&](project::Zone& z) { z.position = position; });
}

void remove_zone(const StripContext& ctx, std::size_t k) {
    // Erasing shifts later zones down. With zones A, B, C and B chosen (index 1), removing A would
    // leave index 1 pointing at C, and the next band edit would land in the wrong zone.
    ctx.zone_selection.set_if_changed(std::nullopt);
    whole(ctx, [&](Source& s) {
        if (k < s.zones.size()) s.zones.erase(s.zones.begin() + static_cast<std::ptrdiff_t>(k));
    });
}

void toggle_zone_air(const StripContext& ctx, std::size_t k) {
    zone_edit(ctx, k, [](project::Zone& z) { z.air.on = !z.air.on; });
}

void set_zone_air(const StripContext& ctx, std::size_t k, double pct) {
    const auto v = number(pct);
    if (!v) return;
    zone_edit(ctx, k, [&](project::Zone& z) { z.air.strength_pct = num::clamp(*v, 0.0f, 100.0f); });
}

// Storing a number replaces the measured throw with a fixed one, held within 0 to 1000; even 0
// counts as a set value. measured_zone_throw goes back by emptying the field.
void set_zone_throw(const StripContext& ctx, std::size_t k, double metres) {
    const auto v = number(metres);
    if (!v) return;
    zone_edit(ctx, k, [&](project::Zone& z) { z.air.distance_m = num::clamp(*v, 0.0f, 1000.0f); });
}

void measured_zone_throw(const StripContext& ctx, std::size_t k) {
    zone_edit(ctx, k, [](project::Zone& z) { z.air.distance_m.reset(); });
}

void forget_route(const StripContext& ctx, std::size_t k) {
    whole(ctx, [&](Source& s) {
        if (k < s.routes.size()) s.routes.erase(s.routes.begin() + static_cast<std::ptrdiff_t>(k));
    });
}

void drag_handle(const StripContext& ctx, std::size_t k, double hz, double db, bool shaping_open) {
    edit_selected_strip(ctx, [&](Source& s) {
        // The order of the two values is swapped here: this handler takes frequency then level,
        // drag_handle_edit level then frequency. Both are floating-point, so the compiler would
        // not notice a mix-up.
        drag_handle_edit(s, k, static_cast<float>(db), static_cast<float>(hz), shaping_open);
    });
}

// Acts on bands only, so k is a band index here even while the shaping handles are in use.
void wheel_handle(const StripContext& ctx, std::size_t k, double delta) {
    edit_selected_strip(ctx, [&](Source& s) { wheel_band_q(s, k, static_cast<float>(delta)); });
}

}  // namespace eq_tab

}  // namespace kv::ui::panels
