#include "ui/panels/air.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <optional>
#include <utility>

#include "dravik/runtime.hpp"
#include "util/numeric.hpp"

namespace kv::ui::panels {

using project::Band;
using project::BandKind;

double air_absorption_db_per_m(double f, float temperature_c, float humidity_pct) {
    const double t = 273.15 + static_cast<double>(num::clamp(temperature_c, -20.0f, 50.0f));
    const double rh = static_cast<double>(num::clamp(humidity_pct, 0.0f, 100.0f));
    constexpr double kT0 = 293.15;
    // Molar concentration of water vapour, %, at the reference pressure.
    const double h = rh * std::pow(10.0, -6.8346 * std::pow(273.16 / t, 1.261) + 4.6151);
    const double tr = t / kT0;
    // Relaxation frequencies of oxygen and nitrogen, Hz.
    const double fr_o = 24.0 + 40400.0 * h * (0.02 + h) / (0.391 + h);
    const double fr_n =
        std::pow(tr, -0.5) * (9.0 + 280.0 * h * std::exp(-4.17 * (std::pow(tr, -1.0 / 3.0) - 1.0)));
    const double f2 = f * f;
    return 8.686 * f2 *
           (1.84e-11 * std::sqrt(tr) +
            std::pow(tr, -2.5) * (0.01275 * std::exp(-2239.1 / t) / (fr_o + f2 / fr_o) +
                                  0.1068 * std::exp(-3352.0 / t) / (fr_n + f2 / fr_n)));
}

AirAbsorption AirAbsorption::at(float temperature_c, float humidity_pct) {
    AirAbsorption a;
    const auto& grid = tf::log_grid();
    for (std::size_t i = 0; i < kAirPoints; ++i)
        a.db_per_m[i] =
            static_cast<float>(air_absorption_db_per_m(grid[i], temperature_c, humidity_pct));
    return a;
}

float speed_of_sound_m_per_ms(float temperature_c) {
    return (331.3f + 0.606f * temperature_c) / 1000.0f;
}

float zone_throw_m(const project::Zone& zone, std::string_view source,
                   std::span<const project::Trace> traces, const settings::EngineSettings& engine) {
    if (zone.air.distance_m) return *zone.air.distance_m;
    for (const project::Trace& t : traces) {
        if (t.position != zone.position || t.source != source || !t.used) continue;
        const float ms = static_cast<float>(t.delay_samples) /
                         static_cast<float>(std::max<std::uint32_t>(t.fs, 1)) * 1000.0f;
        return num::max(ms - engine.latency_ms, 0.0f) *
               speed_of_sound_m_per_ms(engine.temperature_c);
    }
    return 0.0f;
}

std::array<float, kAirPoints> air_targets(const AirAbsorption& alpha, float distance_m,
                                          float strength_pct) {
    const float d = num::max(distance_m, 0.0f);
    const float share = num::clamp(strength_pct, 0.0f, 100.0f) / 100.0f;
    std::array<float, kAirPoints> out{};
    for (std::size_t i = 0; i < kAirPoints; ++i)
        out[i] = num::min(kAirMaxDb, num::max(0.0f, alpha.db_per_m[i] * d * share));
    return out;
}

namespace {

constexpr float kShelfQ = 0.70710677f;

struct Candidate {
    double hz = 8000.0;
    double gain_db = 0.0;
    double q = 0.7;
    BandKind kind = BandKind::Peak;
    bool on = false;
};

// The squared error of a candidate's level against the targets; f2 holds the points' f². The
// levels are worked out in f32 (log10f is twice as fast, and the rounded band is the same);
// the squares add up in f64.
struct Fit {
    std::array<float, kAirPoints> f2{};
    std::array<float, kAirPoints> target{};
    std::array<float, kAirPoints> mag2{};

    double error(const Candidate& c) {
        double sum = 0.0;
        if (!c.on) {
            for (float t : target)
                sum += static_cast<double>(t) * t;
            return sum;
        }
        const float a =
            static_cast<float>(std::pow(10.0, std::clamp(c.gain_db, -60.0, 60.0) / 40.0));
        const float inv_f0 = static_cast<float>(1.0 / (c.hz * c.hz));
        if (c.kind == BandKind::HighShelf) {
            // A·(A·s² + (√A/Q)·s + 1) / (s² + (√A/Q)·s + A) at s = j·f/f0.
            const float k = a / static_cast<float>(c.q * c.q);
            const float a2 = a * a;
            for (std::size_t i = 0; i < kAirPoints; ++i) {
                const float x2 = f2[i] * inv_f0;
                const float n = 1.0f - a * x2;
                const float d = a - x2;
                mag2[i] = a2 * (n * n + k * x2) / (d * d + k * x2);
            }
        } else {
            // (s² + (A/Q)·s + 1) / (s² + s/(A·Q) + 1) at s = j·f/f0.
            const float q = static_cast<float>(c.q);
            const float up = a / q;
            const float down = 1.0f / (a * q);
            const float up2 = up * up;
            const float down2 = down * down;
            for (std::size_t i = 0; i < kAirPoints; ++i) {
                const float x2 = f2[i] * inv_f0;
                const float u = 1.0f - x2;
                const float u2 = u * u;
                mag2[i] = (u2 + up2 * x2) / (u2 + down2 * x2);
            }
        }
        for (std::size_t i = 0; i < kAirPoints; ++i) {
            const float e = 10.0f * std::log10(std::max(mag2[i], 1e-18f)) - target[i];
            sum += static_cast<double>(e) * e;
        }
        return sum;
    }
};

}  // namespace

Band fit_air_band(std::span<const float, kAirPoints> targets, bool shelves) {
    const Band off{8000.0f, 0.0f, 0.7f, false, BandKind::Peak};
    if (std::none_of(targets.begin(), targets.end(), [](float t) { return t > 1.0f; })) return off;

    Fit fit;
    const auto& grid = tf::log_grid();
    for (std::size_t i = 0; i < kAirPoints; ++i) {
        const float f = grid[i];
        fit.f2[i] = f * f;
        fit.target[i] = targets[i];
    }
    Candidate best;
    double best_error = fit.error(best);
    auto offer = [&](const Candidate& c) {
        const double e = fit.error(c);
        // Strictly smaller only: on a tie the earlier candidate stays.
        if (e < best_error) {
            best = c;
            best_error = e;
            return true;
        }
        return false;
    };

    static constexpr double kPeakQ[] = {0.4, 0.5, 0.7, 1.0, 1.4};
    for (int i = 0; i < 10; ++i) {
        const double f0 = 2000.0 * std::pow(2.0, i / 3.0);
        for (int step = 1; step <= 36; ++step) {
            const double g = 0.5 * step;
            for (double q : kPeakQ)
                offer({f0, g, q, BandKind::Peak, true});
            if (shelves) offer({f0, g, static_cast<double>(kShelfQ), BandKind::HighShelf, true});
        }
    }

    for (double t = 0.25; t > 0.005;) {
        bool improved = false;
        for (int param = 0; param < 3; ++param) {
            if (param == 2 && best.kind != BandKind::Peak) continue;
            for (double sign : {-1.0, 1.0}) {
                Candidate c = best;
                switch (param) {
                    case 0:
                        c.hz = std::clamp(best.hz * std::pow(2.0, sign * t), 2000.0, 16000.0);
                        break;
                    case 1:
                        c.gain_db = std::clamp(best.gain_db + sign * 4.0 * t, 0.0, 18.0);
                        break;
                    default:
                        c.q = std::clamp(best.q * std::pow(2.0, sign * t), 0.3, 2.0);
                        break;
                }
                improved = offer(c) || improved;
            }
        }
        if (!improved) t /= 2.0;
    }

    Band out;
    out.hz = static_cast<float>(std::round(best.hz / 10.0) * 10.0);
    out.gain_db = static_cast<float>(std::round(best.gain_db * 10.0) / 10.0);
    out.q = best.kind == BandKind::Peak ? static_cast<float>(std::round(best.q * 100.0) / 100.0)
                                        : kShelfQ;
    out.kind = best.kind;
    out.on = best.on;
    return out;
}

bool AirFitInputs::same(const AirFitInputs& o) const {
    auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
    return bits(temperature_c) == bits(o.temperature_c) &&
           bits(humidity_pct) == bits(o.humidity_pct) && bits(distance_m) == bits(o.distance_m) &&
           bits(strength_pct) == bits(o.strength_pct) && bits(shelves) == bits(o.shelves);
}

Band air_band_for(const AirFitInputs& in) {
    const AirAbsorption alpha = AirAbsorption::at(in.temperature_c, in.humidity_pct);
    const auto targets = air_targets(alpha, in.distance_m, in.strength_pct);
    return fit_air_band(targets, in.shelves != 0.0f);
}

std::size_t AirFitCache::Hash::operator()(const KeyView& k) const {
    return std::hash<std::string_view>()(k.source) * 31u + k.zone;
}

const AirFitEntry* AirFitCache::find(std::string_view source, std::size_t zone) const {
    const auto it = entries_.find(KeyView{source, zone});
    return it == entries_.end() ? nullptr : &it->second;
}

void AirFitCache::store(std::string source, std::size_t zone, AirFitEntry entry) {
    entries_.insert_or_assign(Key{std::move(source), zone}, std::move(entry));
    ++fits_;
}

AirRun plan_air_run(std::span<const project::Source> design, std::span<const project::Trace> traces,
                    const settings::EngineSettings& engine, const AirFitCache& cache) {
    AirRun run;
    for (std::size_t s = 0; s < design.size(); ++s) {
        const project::Source& source = design[s];
        for (std::size_t z = 0; z < source.zones.size(); ++z) {
            const project::Zone& zone = source.zones[z];
            if (!zone.air.on) continue;
            const AirFitInputs inputs{engine.temperature_c, engine.humidity_pct,
                                      zone_throw_m(zone, source.name, traces, engine),
                                      zone.air.strength_pct, source.shelves ? 1.0f : 0.0f};
            const AirFitEntry* entry = cache.find(source.name, z);
            if (!entry || !entry->inputs.same(inputs)) {
                run.jobs.push_back({source.name, z, inputs});
                continue;
            }
            if (!(entry->band == zone.air.band)) run.changes.push_back({s, z, entry->band});
        }
    }
    return run;
}

void run_air_fits(const std::vector<AirFitJob>& jobs, std::vector<AirFitEntry>& out) {
    out.clear();
    out.reserve(jobs.size());
    for (const AirFitJob& job : jobs)
        out.push_back({job.inputs, air_band_for(job.inputs)});
}

void store_air_fits(AirFitCache& cache, const std::vector<AirFitJob>& jobs,
                    std::vector<AirFitEntry> fitted) {
    for (std::size_t i = 0; i < jobs.size() && i < fitted.size(); ++i)
        cache.store(jobs[i].source, jobs[i].zone, std::move(fitted[i]));
}

void write_air_bands(const link::EngineLink& link, const std::vector<AirBandChange>& changes) {
    std::vector<project::Source> clone = link.design.peek();
    for (const AirBandChange& c : changes) {
        if (c.source < clone.size() && c.zone < clone[c.source].zones.size())
            clone[c.source].zones[c.zone].air.band = c.band;
    }
    // The held State changes in place, as the engine's deltas change it; the design signal is
    // then written from it when it differs.
    if (const std::shared_ptr<proto::State> held = link.state.peek())
        held->project.design.sources = std::move(clone);
    link::apply_engine_state(link, link::StatePart::Project);
}

namespace {

bool same_jobs(const std::vector<AirFitJob>& a, const std::vector<AirFitJob>& b) {
    return std::equal(
        a.begin(), a.end(), b.begin(), b.end(), [](const AirFitJob& x, const AirFitJob& y) {
            return x.source == y.source && x.zone == y.zone && x.inputs.same(y.inputs);
        });
}

struct AirEffectState {
    std::shared_ptr<AirFitCache> cache = std::make_shared<AirFitCache>();
    // The fits under way, and their task; a run that needs other fits drops it.
    std::vector<AirFitJob> pending;
    dravik::TaskHandle task;
};

dravik::Task<void> fit_zones(std::shared_ptr<AirFitCache> cache, std::vector<AirFitJob> jobs,
                             BlockingPool pool, dravik::Signal<std::uint64_t> fitted) {
    std::function<std::vector<AirFitEntry>()> job = [jobs] {
        std::vector<AirFitEntry> out;
        run_air_fits(jobs, out);
        return out;
    };
    dravik::Task<std::optional<std::vector<AirFitEntry>>> running =
        run_blocking<std::vector<AirFitEntry>>(std::move(pool), "air fit", std::move(job));
    std::optional<std::vector<AirFitEntry>> out = co_await std::move(running);
    if (!out) co_return;
    store_air_fits(*cache, jobs, std::move(*out));
    // Wakes the effect, which now finds these zones in the cache and writes their bands.
    fitted.set(fitted.peek() + 1);
}

}  // namespace

std::shared_ptr<AirFitCache> use_air_compensation(const link::EngineLink& link, BlockingPool pool) {
    auto& state = dravik::use_hook<std::shared_ptr<AirEffectState>>(
        [] { return std::make_shared<AirEffectState>(); });
    auto fitted = dravik::use_signal_value(std::uint64_t{0});
    dravik::use_effect([link, pool, fitted, st = state] {
        (void)fitted.read();
        // A State adopted after the link was down reruns it: bands fitted meanwhile land then.
        (void)link.state.read();
        settings::EngineSettings engine;
        engine.temperature_c = link.settings.read(&settings::EngineSettings::temperature_c);
        engine.humidity_pct = link.settings.read(&settings::EngineSettings::humidity_pct);
        engine.latency_ms = link.settings.read(&settings::EngineSettings::latency_ms);
        const auto& design = link.design.read();
        const auto& traces = link.traces.read();
        AirRun run = plan_air_run(design, traces, engine, *st->cache);
        if (!run.jobs.empty()) {
            // Written once every zone of this run has its band.
            if (st->pending.empty() || !same_jobs(st->pending, run.jobs) || st->task.finished()) {
                st->task.cancel();
                st->pending = run.jobs;
                st->task = dravik::spawn(fit_zones(st->cache, std::move(run.jobs), pool, fitted));
            }
            return;
        }
        st->task.cancel();
        st->pending.clear();
        if (!run.changes.empty()) write_air_bands(link, run.changes);
    });
    return state->cache;
}

}  // namespace kv::ui::panels
