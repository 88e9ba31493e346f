#pragma once
// The processing strip of a source and its parts: filters, parametric bands, the shaping curve,
// one zone per listening position with its air-absorption band, and the remembered console
// routes. Plain values; their text form is described in project/text_form.hpp.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kv::project {

enum class BandKind : std::uint8_t { Peak, LowShelf, HighShelf };

// `Galileo` is still read as a filter kind (as `GalileoHp`) but never written.
enum class FilterKind : std::uint8_t {
    Butterworth,
    LinkwitzRiley,
    GalileoHp,
    GalileoLp,
    GalileoElliptic
};

// The convention in which a strip's band widths are shown for its processor or console.
enum class QConv : std::uint8_t { Rbj, Wing, AllenHeath, Galileo };

enum class ShapingModel : std::uint8_t { Galileo, Callisto };

// Target curve of the EQ fit; `LivePaB` is still read (as `LivePa`) but never written.
enum class Curve : std::uint8_t { Flat, LivePa };

struct Band {
    float hz = 0.0f;
    float gain_db = 0.0f;
    float q = 0.0f;
    bool on = true;
    BandKind kind = BandKind::Peak;
    bool operator==(const Band&) const = default;
};

struct Filter {
    bool on = false;
    FilterKind kind = FilterKind::LinkwitzRiley;
    std::uint8_t slope_db = 24;
    float hz = 100.0f;
    bool operator==(const Filter&) const = default;
};

// Which parts of a strip a console send carries.
struct Parts {
    bool eq = false;
    bool zone_eq = true;
    bool air = true;
    bool hp = false;
    bool lp = false;
    bool delay = false;
    bool polarity = false;
    bool operator==(const Parts&) const = default;
};

// The broad shaping curve; the arrays keep their lengths whatever the model uses of them.
struct Shaping {
    bool on = false;
    ShapingModel model = ShapingModel::Galileo;
    std::array<float, 5> gain_db{0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    std::array<float, 4> hz{125.0f, 500.0f, 4000.0f, 20000.0f};
    std::array<std::uint8_t, 4> slope_db{6, 6, 6, 6};
    bool operator==(const Shaping&) const = default;
};

// The band that gives back what the air absorbs over a zone's throw.
struct Air {
    bool on = false;
    float strength_pct = 100.0f;
    std::optional<float> distance_m;
    Band band{8000.0f, 0.0f, 0.7f, false, BandKind::Peak};
    bool operator==(const Air&) const = default;
};

struct Zone {
    std::string position;
    std::vector<Band> bands;
    bool peq = true;
    Air air;
    bool operator==(const Zone&) const = default;
};

// The only destination so far: a console channel, bus, main or matrix as the user typed it.
struct WingDest {
    std::string target;
    bool operator==(const WingDest&) const = default;
};
using Dest = std::variant<WingDest>;

struct Route {
    std::string zone;  // empty: the strip without any zone
    Parts parts;
    Dest dest;
    bool operator==(const Route&) const = default;
};

struct Source {
    std::string name;
    float gain_db = 0.0f;
    float delay_ms = 0.0f;
    bool invert = false;
    Filter hp;
    Filter lp;
    Shaping shaping;
    std::vector<Band> bands;
    QConv q_as = QConv::Rbj;
    bool shelves = true;
    bool peq = true;
    std::vector<Zone> zones;
    float split_hz = 1000.0f;
    std::vector<Route> routes;
    float reflect_trust = 1.0f;
    bool reflect_shown = true;
    bool operator==(const Source&) const = default;

    // The strip a source gets when it has none (`new` is a keyword): both filters and all six
    // peaking bands off, so its response is flat.
    static Source named(std::string name);
};

}  // namespace kv::project
