#include "strip/design.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "strip/detail/design.hpp"
#include "util/numeric.hpp"
#include "util/utf8.hpp"

namespace kv::strip {
namespace detail {

std::span<const Cf> butterworth_poles(unsigned n) {
    // Orders 1 … 42 (slope 255 / 6) side by side; order n starts at n(n−1)/2.
    static const std::vector<tf::Cf> table = [] {
        std::vector<tf::Cf> t;
        t.reserve(42 * 43 / 2);
        for (unsigned order = 1; order <= 42; ++order) {
            for (unsigned k = 0; k < order; ++k) {
                const float theta =
                    static_cast<float>(order + 1 + 2 * k) * tf::kPi / static_cast<float>(2 * order);
                t.push_back({std::cos(theta), std::sin(theta)});
            }
        }
        return t;
    }();
    n = std::clamp(n, 1u, 42u);
    return std::span(table).subspan(n * (n - 1) / 2, n);
}

}  // namespace detail

using namespace detail;

namespace {

// Π 1/(s − p_k): one reciprocal per pole, so a steep slope far from its corner fades to 0
// instead of overflowing the product.
Cf butterworth(Cf s, unsigned n) {
    Cf h{1.0f, 0.0f};
    for (const Cf& p : butterworth_poles(n))
        h = h * recip(s - p);
    return h;
}

// A second-order low-pass at 1.03·hz with Q 0.91, the base of the processor's own shapes.
Cf galileo_base(float w) {
    const Cf r{0.0f, w / 1.03f};
    return recip(r * r + r / 0.91f + Cf{1.0f, 0.0f});
}

float lin(float x) {
    const float c = std::isnan(x) ? 0.0f : num::clamp(x, -60.0f, 60.0f);
    return std::pow(10.0f, c / 20.0f);
}

}  // namespace

Complex filter_response(const project::Filter& filter, float f, bool lowpass) {
    if (f <= 0.0f || !filter.on || !valid_hz(filter.hz)) return {1.0f, 0.0f};
    const float w = f / filter.hz;
    const unsigned n = std::max(filter.slope_db / 6u, 1u);
    const Cf s = lowpass ? Cf{0.0f, w} : Cf{0.0f, -1.0f / w};
    switch (filter.kind) {
        case project::FilterKind::Butterworth:
            return butterworth(s, n);
        case project::FilterKind::LinkwitzRiley: {
            const Cf b = butterworth(s, std::max(n / 2, 1u));
            return b * b;
        }
        case project::FilterKind::GalileoHp: {
            const Cf r{0.0f, w / 1.03f};
            return r * r * galileo_base(w);
        }
        case project::FilterKind::GalileoLp: {
            const Cf u{0.0f, w / 3.1f};
            const Cf pole = recip(Cf{1.0f, w / 3.3f});
            return galileo_base(w) * pole * (u * u + u / 2.2f + Cf{1.0f, 0.0f});
        }
        case project::FilterKind::GalileoElliptic: {
            const Cf t{0.0f, w / 0.33f};
            const float k = 0.32038838f;
            return galileo_base(w) * (t * t + t / 2.7f + Cf{1.0f, 0.0f}) * k * k;
        }
    }
    return {1.0f, 0.0f};
}

namespace detail {

std::optional<BandPrep> prepare(const project::Band& band) {
    if (!band.on || !valid_hz(band.hz) || !valid_hz(band.q)) return std::nullopt;
    const float g = std::isnan(band.gain_db) ? 0.0f : num::clamp(band.gain_db, -60.0f, 60.0f);
    const float a = std::pow(10.0f, g / 40.0f);
    const float sqrt_a = std::sqrt(a);
    return BandPrep{band.kind, band.hz, band.q, a, a * band.q, sqrt_a / band.q};
}

// s = j·x is purely imaginary, so only the non-zero parts of s², s·k and their sums are
// computed: the same values the full complex forms give, with a third of the divisions.
Cf band_at(const BandPrep& b, float f) {
    if (f <= 0.0f) return {1.0f, 0.0f};
    const float x = f / b.hz;
    const float x2 = x * x;
    switch (b.kind) {
        case project::BandKind::Peak:
            return Cf{1.0f - x2, x * b.a / b.q} / Cf{1.0f - x2, x / b.aq};
        case project::BandKind::LowShelf: {
            const float mid = x * b.k;
            return Cf{b.a - x2, mid} * b.a / Cf{1.0f - x2 * b.a, mid};
        }
        case project::BandKind::HighShelf: {
            const float mid = x * b.k;
            return Cf{1.0f - x2 * b.a, mid} * b.a / Cf{b.a - x2, mid};
        }
    }
    return {1.0f, 0.0f};
}

}  // namespace detail

Complex response(const project::Band& band, float f) {
    const auto prep = prepare(band);
    if (!prep) return {1.0f, 0.0f};
    return band_at(*prep, f);
}

namespace detail {

ShapingPrep prepare(const project::Shaping& shaping) {
    ShapingPrep p;
    p.on = shaping.on;
    p.galileo = shaping.model == project::ShapingModel::Galileo;
    if (!p.on) return p;
    if (p.galileo) {
        for (std::size_t i = 0; i < 3; ++i) {
            if (!valid_hz(shaping.hz[i])) continue;
            p.corners[p.count++] = {shaping.hz[i], lin(shaping.gain_db[i]), 0, 0.0f, 0.0f};
        }
        p.level = lin(shaping.gain_db[3]);
        return p;
    }
    p.level = lin(shaping.gain_db[0]);
    for (std::size_t i = 0; i < 4; ++i) {
        if (!valid_hz(shaping.hz[i])) continue;
        const unsigned n = std::clamp(shaping.slope_db[i] / 6u, 1u, 4u);
        const float v = std::pow(lin(shaping.gain_db[i + 1]) / lin(shaping.gain_db[i]),
                                 1.0f / static_cast<float>(n));
        // Odd corners begin their step at hz, even ones end it there.
        const bool odd = i % 2 == 1;
        const float a = odd ? num::max(v, 1.0f) : num::min(v, 1.0f);
        const float d = odd ? num::max(1.0f / v, 1.0f) : num::min(1.0f / v, 1.0f);
        p.corners[p.count++] = {shaping.hz[i], 0.0f, n, a, d};
    }
    return p;
}

Cf shaping_at(const ShapingPrep& p, float f) {
    if (f <= 0.0f || !p.on) return {1.0f, 0.0f};
    if (p.galileo) {
        Cf sum{0.0f, 0.0f};
        Cf rest{1.0f, 0.0f};
        for (std::size_t i = 0; i < p.count; ++i) {
            const Cf low = recip(Cf{1.0f, f / p.corners[i].hz});
            sum = sum + rest * p.corners[i].level * low;
            rest = rest * (Cf{1.0f, 0.0f} - low);
        }
        return sum + rest * p.level;
    }
    Cf h{p.level, 0.0f};
    for (std::size_t i = 0; i < p.count; ++i) {
        const auto& c = p.corners[i];
        const Cf s{0.0f, f / c.hz};
        for (const Cf& pole : butterworth_poles(c.n))
            h = h * ((s / c.d - pole) / (s / c.a - pole));
    }
    return h;
}

}  // namespace detail

Complex response(const project::Shaping& shaping, float f) {
    return shaping_at(prepare(shaping), f);
}

namespace {

Cf band_or_one(const std::optional<BandPrep>& b, float f) {
    return b ? band_at(*b, f) : Cf{1.0f, 0.0f};
}

// Calls `use` with every band that enters the strip's equaliser part for the zone, in order.
template <class F>
void for_each_eq_band(const project::Source& strip, std::string_view zone, F&& use) {
    if (strip.peq) {
        for (const project::Band& b : strip.bands)
            use(b);
    }
    if (zone.empty()) return;
    for (const project::Zone& z : strip.zones) {
        if (z.position != zone) continue;
        if (z.air.on) use(z.air.band);
        if (z.peq) {
            for (const project::Band& b : z.bands)
                use(b);
        }
    }
}

}  // namespace

Complex response(const project::Source& strip, std::string_view zone, float f) {
    Cf e = shaping_at(prepare(strip.shaping), f);
    for_each_eq_band(strip, zone,
                     [&](const project::Band& b) { e = e * band_or_one(prepare(b), f); });
    return e;
}

void response_curve(const project::Source& strip, std::string_view zone,
                    std::span<const float> freqs, std::span<Complex> out) {
    const ShapingPrep shaping = prepare(strip.shaping);
    std::vector<std::optional<BandPrep>> bands;
    for_each_eq_band(strip, zone, [&](const project::Band& b) { bands.push_back(prepare(b)); });
    const std::size_t n = std::min(freqs.size(), out.size());
    for (std::size_t i = 0; i < n; ++i) {
        const float f = freqs[i];
        Cf e = shaping_at(shaping, f);
        for (const auto& b : bands)
            e = e * band_or_one(b, f);
        out[i] = e;
    }
}

std::pair<project::Source, project::Parts> chain_for(const project::Source& strip,
                                                     std::string_view zone,
                                                     const project::Parts& parts) {
    project::Source copy = strip;
    copy.zones.clear();
    copy.routes.clear();
    if (zone.empty()) return {std::move(copy), parts};
    const auto z =
        std::find_if(strip.zones.begin(), strip.zones.end(),
                     [&](const project::Zone& candidate) { return candidate.position == zone; });
    if (z == strip.zones.end()) return {std::move(copy), parts};

    copy.name = strip.name + " / " + z->position;
    if (!(parts.eq && strip.peq)) copy.bands.clear();
    if (!parts.eq) copy.shaping.on = false;
    if (parts.zone_eq && z->peq) {
        for (const project::Band& b : z->bands) {
            if (b.on) copy.bands.push_back(b);
        }
    }
    if (parts.air && z->air.on && z->air.band.on) copy.bands.push_back(z->air.band);
    copy.peq = true;
    project::Parts p = parts;
    p.eq = parts.eq || parts.zone_eq || parts.air;
    return {std::move(copy), p};
}

namespace {

constexpr std::size_t kMaxNameChars = 120;
constexpr std::size_t kMaxListLen = 64;

void cut_name(std::string& text) {
    // Names reach us as UTF-8; anything else is made readable before it is counted.
    if (!utf8::valid(text)) text = utf8::lossy(text);
    if (utf8::count(text) > kMaxNameChars) text = std::string(utf8::truncate(text, kMaxNameChars));
}

float finite_or(float v, float substitute) {
    return std::isfinite(v) ? v : substitute;
}

void sanitize_band(project::Band& b) {
    if (!std::isfinite(b.hz) || !std::isfinite(b.gain_db) || !std::isfinite(b.q)) {
        b = project::Band{1000.0f, 0.0f, 0.7f, false, project::BandKind::Peak};
    }
    b.hz = num::clamp(b.hz, 20.0f, 20000.0f);
    b.gain_db = num::clamp(b.gain_db, -15.0f, 12.0f);
    b.q = num::clamp(b.q, 0.3f, 20.0f);
}

void sanitize_bands(std::vector<project::Band>& bands) {
    if (bands.size() > kMaxListLen) bands.resize(kMaxListLen);
    for (project::Band& b : bands)
        sanitize_band(b);
}

}  // namespace

void sanitize(project::Shaping& shaping) {
    for (float& g : shaping.gain_db)
        g = num::clamp(g, -15.0f, 12.0f);
    const int knees = shaping.model == project::ShapingModel::Callisto ? 4 : 3;
    for (int k = 0; k < knees; ++k) {
        const float lower = k == 0 ? 20.0f : shaping.hz[k - 1] * 1.259921f;
        const float upper = 20000.0f / std::pow(2.0f, static_cast<float>(knees - 1 - k) / 3.0f);
        float& hz = shaping.hz[k];
        hz = lower > upper ? lower : num::clamp(hz, lower, upper);
    }
}

void sanitize(project::Source& strip) {
    cut_name(strip.name);
    strip.gain_db = num::clamp(finite_or(strip.gain_db, 0.0f), -60.0f, 60.0f);
    strip.delay_ms = num::clamp(finite_or(strip.delay_ms, 0.0f), 0.0f, 1000.0f);
    strip.hp.hz = num::clamp(finite_or(strip.hp.hz, 1000.0f), 10.0f, 24000.0f);
    strip.lp.hz = num::clamp(finite_or(strip.lp.hz, 1000.0f), 10.0f, 24000.0f);

    const project::Shaping& sh = strip.shaping;
    const bool broken =
        std::any_of(sh.hz.begin(), sh.hz.end(), [](float v) { return !std::isfinite(v); }) ||
        std::any_of(sh.gain_db.begin(), sh.gain_db.end(),
                    [](float v) { return !std::isfinite(v); });
    if (broken) strip.shaping = project::Shaping{};
    sanitize(strip.shaping);

    sanitize_bands(strip.bands);
    if (strip.zones.size() > kMaxListLen) strip.zones.resize(kMaxListLen);
    for (project::Zone& z : strip.zones) {
        cut_name(z.position);
        sanitize_bands(z.bands);
        z.air.strength_pct = num::clamp(finite_or(z.air.strength_pct, 100.0f), 0.0f, 100.0f);
        if (z.air.distance_m) {
            if (std::isfinite(*z.air.distance_m)) {
                z.air.distance_m = num::clamp(*z.air.distance_m, 0.0f, 1000.0f);
            } else {
                z.air.distance_m.reset();
            }
        }
        sanitize_band(z.air.band);
    }
    strip.split_hz = num::clamp(finite_or(strip.split_hz, 1000.0f), 20.0f, 20000.0f);
    if (strip.routes.size() > kMaxListLen) strip.routes.resize(kMaxListLen);
    for (project::Route& r : strip.routes) {
        cut_name(r.zone);
        std::visit([](project::WingDest& d) { cut_name(d.target); }, r.dest);
    }
    strip.reflect_trust = num::clamp(finite_or(strip.reflect_trust, 1.0f), 0.0f, 1.0f);
}

project::Source strip_by_name(const project::Design& design, std::string_view name) {
    for (const project::Source& s : design.sources) {
        if (s.name == name) return s;
    }
    return project::Source::named(std::string(name));
}

}  // namespace kv::strip
