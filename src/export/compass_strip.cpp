#include "export/compass_strip.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "export/compass.hpp"
#include "strip/design.hpp"
#include "util/number_text.hpp"
#include "util/numeric.hpp"
#include "util/utf8.hpp"

namespace kv::exports {
namespace {

using project::BandKind;
using project::Filter;
using project::FilterKind;
using project::ShapingModel;

constexpr std::string_view kRoot = "galileo.outputSection.outputChannel_1.equalization";
constexpr std::array<float, 10> kSlotHz = {32.0f,   63.0f,   125.0f,  250.0f,  500.0f,
                                           1000.0f, 2000.0f, 4000.0f, 8000.0f, 16000.0f};

// Shortest text that reads back as the same f32, positional, "1000" rather than "1000.0".
std::string f32_text(float v) {
    return num::f32(v, false);
}

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Each character for which `drop` holds replaced by `with`; bad UTF-8 read as U+FFFD.
template <class Pred>
std::string replace_chars(std::string_view text, Pred drop, char with) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t c = utf8::next(text, i);
        if (drop(c)) {
            out.push_back(with);
        } else {
            utf8::append(out, c);
        }
    }
    return out;
}

class Listing {
  public:
    void node(std::string_view path, std::string_view value = {}) {
        text.append(path).append(" = ").append(value).push_back('\n');
    }
    std::string text;
};

std::string bool_text(bool v) {
    return v ? "true" : "false";
}

// The Callisto array processor's type code of a filter, none when it has no such shape.
std::optional<unsigned> callisto_code(const Filter& f, bool lowpass) {
    switch (f.kind) {
        case FilterKind::Butterworth:
            switch (f.slope_db) {
                case 6:
                    return lowpass ? 1 : 2;
                case 12:
                    return lowpass ? 2 : 3;
                case 18:
                    return lowpass ? 3 : 4;
                case 24:
                    return lowpass ? 4 : 5;
                default:
                    return std::nullopt;
            }
        case FilterKind::LinkwitzRiley:
            if (f.slope_db == 12) return lowpass ? 5 : 6;
            if (f.slope_db == 24) return lowpass ? 6 : 7;
            return std::nullopt;
        case FilterKind::GalileoHp:
            if (lowpass) return std::nullopt;
            return 0;
        case FilterKind::GalileoLp:
            if (!lowpass) return std::nullopt;
            return 0;
        case FilterKind::GalileoElliptic:
            if (lowpass) return std::nullopt;
            return 1;
    }
    return std::nullopt;
}

// Whether the Galileo model's single crossover slot can hold the filter's shape.
bool galileo_carries(const Filter& f, bool lowpass) {
    if (lowpass) return f.kind == FilterKind::GalileoLp;
    return f.kind == FilterKind::GalileoHp || f.kind == FilterKind::GalileoElliptic;
}

bool carried(const project::Source& s, const Filter& f, bool lowpass) {
    if (!f.on) return false;
    if (s.shaping.model == ShapingModel::Callisto) return callisto_code(f, lowpass).has_value();
    return galileo_carries(f, lowpass);
}

void galileo_section(Listing& l, const project::Source& s) {
    const std::string t = std::string(kRoot) + ".truShaping";
    const std::string h = std::string(kRoot) + ".highLowPass";
    l.node(t);
    l.node(t + ".bypass", bool_text(!s.shaping.on));
    for (int i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i + 1);
        l.node(t + ".gain_" + n, f32_text(s.shaping.gain_db[i]));
        l.node(t + ".frequency_" + n, f32_text(s.shaping.hz[i]));
    }
    l.node(t + ".gain_4", f32_text(s.shaping.gain_db[3]));

    bool bypass = false;
    unsigned type = 0;
    float hz = 80.0f;
    if (s.hp.on && s.hp.kind == FilterKind::GalileoHp) {
        type = 1;
        hz = s.hp.hz;
    } else if (s.hp.on && s.hp.kind == FilterKind::GalileoElliptic) {
        type = 2;
        hz = s.hp.hz;
    } else if (s.lp.on && s.lp.kind == FilterKind::GalileoLp) {
        type = 0;
        hz = s.lp.hz;
    } else {
        bypass = true;
    }
    l.node(h);
    l.node(h + ".bypass", bool_text(bypass));
    l.node(h + ".type", std::to_string(type));
    l.node(h + ".frequency", f32_text(hz));
}

void callisto_filter(Listing& l, const Filter& f, bool lowpass) {
    const std::string a =
        std::string(kRoot) + ".arrayProcessor" + (lowpass ? "LowPass" : "HighPass") + "Filter";
    const std::optional<unsigned> code = f.on ? callisto_code(f, lowpass) : std::nullopt;
    l.node(a);
    l.node(a + ".bypass", bool_text(!code));
    l.node(a + ".type", std::to_string(code.value_or(0)));
    l.node(a + ".frequency", f32_text(code ? f.hz : (lowpass ? 160.0f : 40.0f)));
}

void callisto_section(Listing& l, const project::Source& s) {
    callisto_filter(l, s.hp, false);
    callisto_filter(l, s.lp, true);
    const std::string shaping = std::string(kRoot) + ".lorenteShaping";
    l.node(shaping);
    l.node(shaping + ".bypass", bool_text(!s.shaping.on));
    for (int i = 0; i < 5; ++i) {
        const std::string n = std::to_string(i + 1);
        l.node(shaping + ".gain_" + n, f32_text(s.shaping.gain_db[i]));
        l.node(shaping + ".gainSelect_" + n, "false");
    }
    for (int i = 0; i < 4; ++i) {
        l.node(shaping + ".frequency_" + std::to_string(i + 1), f32_text(s.shaping.hz[i]));
        // Every order line has the same path; the processor takes them in turn.
        l.node(shaping + ".GalileoLorenteShapingOrderNode",
               std::to_string(s.shaping.slope_db[i] / 6));
    }
}

}  // namespace

CompassExport compass_export(const project::Source& strip, std::string_view zone,
                             const project::Parts& parts) {
    auto [s, p] = strip::chain_for(strip, zone, parts);
    if (!p.eq) {
        s.bands.clear();
        s.shaping.on = false;
    }
    s.hp.on = s.hp.on && p.hp;
    s.lp.on = s.lp.on && p.lp;

    CompassExport out;
    // " / " joins a strip and its zone in the chain's name; a channel name reads better without.
    for (std::size_t i = 0; i < s.name.size();) {
        if (s.name.compare(i, 3, " / ") == 0) {
            out.channel_name.push_back(' ');
            i += 3;
        } else {
            out.channel_name.push_back(s.name[i++]);
        }
    }
    out.description = "Galileo: Karvelt\nOutput Channel: " + out.channel_name;

    Listing l;
    // The header line never reaches the file, but a line feed in a name would make the rest of
    // it a setting: controls become spaces.
    l.text = "Galileo Nickname: Karvelt\nOutput Channel Name: " +
             replace_chars(s.name, is_control, ' ') + "\n\n";
    const std::string root(kRoot);
    l.node(root);
    l.node(root + ".bypass", "false");
    l.node(root + ".parametric");
    l.node(root + ".parametric.bypass", bool_text(!s.peq));

    std::vector<const project::Band*> peaks;
    std::size_t shelves = 0;
    for (const project::Band& b : s.bands) {
        if (!b.on) continue;
        if (b.kind == BandKind::Peak) {
            peaks.push_back(&b);
        } else {
            ++shelves;
        }
    }
    for (std::size_t n = 0; n < kSlotHz.size(); ++n) {
        const std::string b = root + ".parametric.band_" + std::to_string(n + 1);
        float hz = kSlotHz[n];
        float bandwidth = 1.0f;
        float gain = 0.0f;
        if (n < peaks.size()) {
            hz = peaks[n]->hz;
            gain = peaks[n]->gain_db;
            // A Q of 0 gives an infinite width, held at 2; a NaN one is ignored and gives 0.1.
            bandwidth = num::min(2.0f, num::max(0.1f, 1.0f / peaks[n]->q));
        }
        l.node(b);
        l.node(b + ".bypass", "false");
        l.node(b + ".frequency", f32_text(hz));
        l.node(b + ".bandwidth", f32_text(bandwidth));
        l.node(b + ".gain", f32_text(gain));
    }
    if (s.shaping.model == ShapingModel::Callisto) {
        callisto_section(l, s);
    } else {
        galileo_section(l, s);
    }
    out.listing = std::move(l.text);

    std::vector<std::string> notes;
    if (peaks.size() > kSlotHz.size())
        notes.push_back("first 10 of " + std::to_string(peaks.size()) + " bands");
    if (shelves > 0)
        notes.push_back(std::to_string(shelves) + " shelf band(s) skipped (peaks only there)");
    const bool hp_carried = carried(s, s.hp, false);
    if (s.hp.on && !hp_carried) notes.push_back("high pass left bypassed (no such shape there)");
    if (s.lp.on && !carried(s, s.lp, true))
        notes.push_back("low pass left bypassed (no such shape there)");
    if (s.shaping.model != ShapingModel::Callisto && hp_carried && s.lp.on &&
        s.lp.kind == FilterKind::GalileoLp) {
        notes.push_back("low pass dropped (one crossover slot there)");
    }
    for (const std::string& note : notes)
        out.notes += ", " + note;
    return out;
}

std::string compass_file_name(std::string_view channel_name) {
    return replace_chars(
               channel_name, [](char32_t c) { return c == U'/' || is_control(c); }, '_') +
           ".galileoOutputEqualization";
}

Result<CompassFile> compass_file_for(const project::Source& strip, std::string_view zone,
                                     const project::Parts& parts) {
    CompassExport e = compass_export(strip, zone, parts);
    auto bytes = compass_settings_file(e.listing, e.description);
    if (!bytes) return Err(std::move(bytes.error()));
    return CompassFile{std::move(e.channel_name), std::move(*bytes), std::move(e.notes)};
}

}  // namespace kv::exports
