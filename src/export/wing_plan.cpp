#include "export/wing_plan.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>

#include "export/text_read.hpp"
#include "util/number_text.hpp"
#include "util/numeric.hpp"

namespace kv::exports {
namespace {

using project::Band;
using project::BandKind;
using project::Filter;
using project::FilterKind;

struct TargetKind {
    std::string_view word;
    std::uint32_t max;
    std::uint32_t bands;  // numbered EQ bands
};

constexpr std::array<TargetKind, 4> kKinds = {{
    {"ch", 40, 4},
    {"bus", 16, 6},
    {"main", 4, 6},
    {"mtx", 8, 6},
}};

struct Target {
    std::string path;  // "ch.1"
    bool channel = false;
    std::uint32_t bands = 0;
};

std::optional<Target> read_target(std::string_view text) {
    const std::vector<std::string_view> w = words(text);
    if (w.size() < 2) return std::nullopt;
    const auto number = read_u32(w[1]);
    if (!number) return std::nullopt;
    for (const TargetKind& k : kKinds) {
        if (w[0] != k.word) continue;
        if (*number == 0 || *number > k.max) return std::nullopt;
        return Target{std::string(k.word) + "." + std::to_string(*number), k.word == "ch", k.bands};
    }
    return std::nullopt;
}

std::string_view label(FilterKind kind) {
    switch (kind) {
        case FilterKind::Butterworth:
            return "BW";
        case FilterKind::LinkwitzRiley:
            return "LR";
        case FilterKind::GalileoHp:
            return "2nd";
        case FilterKind::GalileoLp:
            return "lp";
        case FilterKind::GalileoElliptic:
            return "ell";
    }
    return "";
}

std::string slope_note(std::string_view head, const Filter& f) {
    return std::string(head) + ", its slope not " + std::string(label(f.kind)) + " " +
           std::to_string(f.slope_db) + " dB/oct";
}

constexpr std::string_view kHpNote = "HP as Wing low cut";
constexpr std::string_view kLpNote = "LP as Wing high cut";

std::string fixed3(float v) {
    return num::fixed(v, 3);
}

std::string flag(bool v) {
    return v ? "1" : "0";
}

// The console's band limits; Q goes over in the console's own convention, Q × 1.25.
float gain_of(const Band& b) {
    return num::clamp(b.gain_db, -15.0f, 15.0f);
}
float q_of(const Band& b) {
    return num::clamp(b.q * 1.25f, 0.442f, 10.0f);
}

// One of the console's two outer EQ bands: its letter, frequency range and the strip filter and
// part that may take it over.
struct OuterBand {
    char letter;
    float lo;
    float hi;
    const Filter& filter;
    bool part;
    std::string_view cut_note;
    std::string_view shelf_note;
    const Band* shelf;
};

bool all_finite(const project::Source& s) {
    for (const Band& b : s.bands)
        if (!std::isfinite(b.hz) || !std::isfinite(b.gain_db) || !std::isfinite(b.q)) return false;
    return std::isfinite(s.hp.hz) && std::isfinite(s.lp.hz) && std::isfinite(s.delay_ms);
}

}  // namespace

Result<WingPlan> wing_plan(const project::Source& strip, std::string_view target,
                           const project::Parts& parts) {
    const auto t = read_target(target);
    if (!t) return Err("no such Wing target: " + std::string(target));
    if (!all_finite(strip)) return Err(strip.name + " has a value that is not a number, not sent");

    std::vector<std::string> cmds;
    std::vector<std::string> notes;
    const std::string pre = "/" + t->path;
    const bool eq = parts.eq;
    bool hp = parts.hp;
    bool lp = parts.lp;

    // A channel has its own low and high cut, so its EQ never carries the filters.
    if (t->channel) {
        if (hp) {
            cmds.push_back(pre + ".flt.lc=" + flag(strip.hp.on) +
                           ",lcf=" + fixed3(num::clamp(strip.hp.hz, 20.0f, 2000.0f)));
            if (strip.hp.on) notes.push_back(slope_note(kHpNote, strip.hp));
        }
        if (lp) {
            cmds.push_back(pre + ".flt.hc=" + flag(strip.lp.on) +
                           ",hcf=" + fixed3(num::clamp(strip.lp.hz, 50.0f, 20000.0f)));
            if (strip.lp.on) notes.push_back(slope_note(kLpNote, strip.lp));
        }
        hp = false;
        lp = false;
    }

    if (eq || hp || lp) {
        const bool hp_cut = hp && strip.hp.on;
        const bool lp_cut = lp && strip.lp.on;
        if (eq) {
            cmds.push_back(pre + ".eq.on=" + flag(strip.peq || hp_cut || lp_cut) +
                           ",mdl=STD,mix=100" + (t->channel ? "" : ",tilt=0"));
        } else if (hp_cut || lp_cut) {
            cmds.push_back(pre + ".eq.on=1");
        }

        std::vector<const Band*> enabled;
        if (strip.peq) {
            for (const Band& b : strip.bands)
                if (b.on) enabled.push_back(&b);
        }
        const Band* low_shelf = nullptr;
        const Band* high_shelf = nullptr;
        std::vector<const Band*> peaks;
        std::size_t shelf_count = 0;
        for (const Band* b : enabled) {
            if (b->kind == BandKind::Peak) {
                peaks.push_back(b);
                continue;
            }
            ++shelf_count;
            if (b->kind == BandKind::LowShelf && !low_shelf) low_shelf = b;
            if (b->kind == BandKind::HighShelf && !high_shelf) high_shelf = b;
        }

        const std::array<OuterBand, 2> outer = {{
            {'l', 20.0f, 2000.0f, strip.hp, hp, kHpNote,
             "low shelf dropped (HP uses Wing's low band; fit with Shelves off)", low_shelf},
            {'h', 50.0f, 20000.0f, strip.lp, lp, kLpNote,
             "high shelf dropped (LP uses Wing's high band; fit with Shelves off)", high_shelf},
        }};
        auto band_cmd = [&](std::string_view type, char letter, const Band& b, float lo, float hi) {
            const std::string x(1, letter);
            return pre + ".eq." + x + "eq=" + std::string(type) + "," + x +
                   "g=" + fixed3(gain_of(b)) + "," + x + "f=" + fixed3(num::clamp(b.hz, lo, hi)) +
                   "," + x + "q=" + fixed3(q_of(b));
        };

        for (const OuterBand& o : outer) {
            const std::string x(1, o.letter);
            const bool cut = o.part && o.filter.on;
            if (cut) {
                cmds.push_back(pre + ".eq." + x + "eq=CUT," + x + "f=" +
                               fixed3(num::clamp(o.filter.hz, o.lo, o.hi)) + "," + x + "g=0");
                notes.push_back(slope_note(o.cut_note, o.filter));
                if (o.shelf) notes.emplace_back(o.shelf_note);
            } else if (eq || o.part) {
                if (o.shelf) {
                    cmds.push_back(band_cmd("SHV", o.letter, *o.shelf, o.lo, o.hi));
                } else {
                    cmds.push_back(pre + ".eq." + x + "eq=PEQ," + x + "g=0");
                }
            }
        }

        if (eq) {
            std::size_t extra = shelf_count;
            if (low_shelf) --extra;
            if (high_shelf) --extra;
            if (extra > 0) notes.push_back(std::to_string(extra) + " extra shelf band(s) dropped");
        }

        std::size_t next = 0;
        std::size_t placed = 0;
        for (std::uint32_t n = 1; n <= t->bands; ++n) {
            const Band* peak = next < peaks.size() ? peaks[next++] : nullptr;
            if (!eq) continue;
            const std::string k = std::to_string(n);
            if (peak) {
                cmds.push_back(pre + ".eq." + k + "g=" + fixed3(gain_of(*peak)) + "," + k +
                               "f=" + fixed3(num::clamp(peak->hz, 20.0f, 20000.0f)) + "," + k +
                               "q=" + fixed3(q_of(*peak)));
                ++placed;
            } else {
                cmds.push_back(pre + ".eq." + k + "g=0");
            }
        }

        // A leftover peak may take an outer band that neither a shelf, a cut nor a filter left
        // standing without the EQ holds.
        for (const OuterBand& o : outer) {
            const bool cut = o.part && o.filter.on;
            const bool spare = !o.shelf && !cut && !(o.filter.on && !eq);
            if (!spare || next >= peaks.size()) continue;
            const Band* peak = peaks[next++];
            if (eq || o.part) {
                cmds.push_back(band_cmd("PEQ", o.letter, *peak, o.lo, o.hi));
                ++placed;
            }
        }

        if (eq) {
            if (placed < peaks.size()) {
                notes.push_back("first " + std::to_string(placed) + " of " +
                                std::to_string(peaks.size()) + " peaks");
            }
            if (strip.shaping.on) notes.emplace_back("shaping not sent (no such block there)");
            for (const Band* b : enabled) {
                if (std::fabs(b->gain_db) > 15.0f) {
                    notes.emplace_back("a band's gain held to the Wing's 15 dB");
                    break;
                }
            }
        }
    }

    if (parts.delay) {
        // -0 goes out as 0 as well: the console reads a plain number.
        const float ms = strip.delay_ms > 0.0f ? strip.delay_ms : 0.0f;
        if (t->channel) {
            cmds.push_back(pre + ".in.set.dly=" + num::fixed(ms, 2));
        } else {
            cmds.push_back(pre + ".dly.on=" + flag(strip.delay_ms > 0.0f) +
                           ",m=" + num::fixed(ms, 2));
        }
    }
    if (parts.polarity) cmds.push_back(pre + ".in.set.inv=" + flag(strip.invert));

    if (cmds.empty()) return Err("nothing selected to send");
    WingPlan plan;
    for (std::size_t i = 0; i < cmds.size(); ++i) {
        if (i > 0) plan.text.push_back(',');
        plan.text += cmds[i];
    }
    plan.notes = std::move(notes);
    return plan;
}

}  // namespace kv::exports
