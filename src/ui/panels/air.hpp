#pragma once
// Air absorption compensation: every zone with its air correction on keeps one band that gives
// back what the air absorbs over the zone's throw (ISO 9613-1 pure-tone absorption at the
// reference pressure), fitted for the engine's temperature and humidity.
//
// The fit of one zone costs a few milliseconds, so each zone's last inputs and band are kept in
// an `AirFitCache`; a run with nothing changed is one lookup per zone. The fit is a pure function
// of its inputs, so a zone whose inputs match its entry takes the entry's band (a hand edit of
// the band is undone without fitting again).
//
// Threads: the maths and the cache are plain values, any thread (one at a time per cache). The
// effect (`use_air_compensation`) runs on the interface thread and fits on the blocking pool; it
// writes only the window's copy of the design and sends nothing to the engine.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dravik/reactive.hpp"
#include "project/strip_records.hpp"
#include "project/trace.hpp"
#include "settings/engine.hpp"
#include "tf/grid.hpp"
#include "ui/link/engine_link.hpp"
#include "ui/panels/blocking.hpp"

namespace kv::ui::panels {

// The grid points the air band is fitted over: those up to 16 kHz.
inline constexpr std::size_t kAirPoints = 232;
// The most a target asks of the band, dB.
inline constexpr float kAirMaxDb = 18.0f;

// Absorption in dB per metre at `f` Hz for the weather (temperature clamped to −20 … 50 °C,
// humidity to 0 … 100 %).
double air_absorption_db_per_m(double f, float temperature_c, float humidity_pct);

// Absorption at each fitted grid point for one weather, worked out once per run.
struct AirAbsorption {
    std::array<float, kAirPoints> db_per_m{};
    static AirAbsorption at(float temperature_c, float humidity_pct);
};

// Metres per millisecond at that temperature (the raw value, not clamped).
float speed_of_sound_m_per_ms(float temperature_c);

// The zone's throw in metres: its own distance when set; else from the delay of the first used
// trace of `source` at the zone's position, less the rig's latency (never below 0); 0 without
// such a trace.
float zone_throw_m(const project::Zone& zone, std::string_view source,
                   std::span<const project::Trace> traces, const settings::EngineSettings& engine);

// What the band is to give back at each fitted point: absorption × throw × strength, within
// 0 … 18 dB.
std::array<float, kAirPoints> air_targets(const AirAbsorption& alpha, float distance_m,
                                          float strength_pct);

// The one band for those targets: off (8 kHz, 0 dB, Q 0.7) when no target passes 1 dB, else a
// peak (or, with `shelves`, a high shelf when it is strictly better) found by a coarse search and
// coordinate steps, rounded to 10 Hz, 0.1 dB and Q 0.01.
project::Band fit_air_band(std::span<const float, kAirPoints> targets, bool shelves);

// The inputs of one zone's fit. Compared bit for bit: a NaN input matches itself, so it is not
// fitted again on every run.
struct AirFitInputs {
    float temperature_c = 0.0f;
    float humidity_pct = 0.0f;
    float distance_m = 0.0f;
    float strength_pct = 0.0f;
    float shelves = 0.0f;  // 0 or 1
    bool same(const AirFitInputs& o) const;
};

struct AirFitEntry {
    AirFitInputs inputs;
    project::Band band;
};

// The band for these inputs (absorption worked out here).
project::Band air_band_for(const AirFitInputs& inputs);

// Keyed by source name and zone index; never pruned (a zone that comes back finds its entry).
class AirFitCache {
  public:
    const AirFitEntry* find(std::string_view source, std::size_t zone) const;
    void store(std::string source, std::size_t zone, AirFitEntry entry);
    // Fits stored over the cache's life.
    std::size_t fits() const { return fits_; }
    std::size_t size() const { return entries_.size(); }

  private:
    struct Key {
        std::string source;
        std::size_t zone = 0;
        bool operator==(const Key&) const = default;
    };
    struct KeyView {
        std::string_view source;
        std::size_t zone = 0;
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(const KeyView& k) const;
        std::size_t operator()(const Key& k) const { return (*this)(KeyView{k.source, k.zone}); }
    };
    struct Equal {
        using is_transparent = void;
        bool operator()(const Key& a, const Key& b) const { return a == b; }
        bool operator()(const KeyView& a, const Key& b) const {
            return a.zone == b.zone && a.source == b.source;
        }
        bool operator()(const Key& a, const KeyView& b) const { return (*this)(b, a); }
    };
    std::unordered_map<Key, AirFitEntry, Hash, Equal> entries_;
    std::size_t fits_ = 0;
};

struct AirBandChange {
    std::size_t source = 0;  // index into the design's sources
    std::size_t zone = 0;    // index into that source's zones
    project::Band band;
    bool operator==(const AirBandChange&) const = default;
};

// A zone whose inputs the cache does not hold yet.
struct AirFitJob {
    std::string source;
    std::size_t zone = 0;
    AirFitInputs inputs;
};

// What one run over the design finds: the zones whose band differs from their cached result,
// and the zones still to fit.
struct AirRun {
    std::vector<AirBandChange> changes;
    std::vector<AirFitJob> jobs;
};
AirRun plan_air_run(std::span<const project::Source> design, std::span<const project::Trace> traces,
                    const settings::EngineSettings& engine, const AirFitCache& cache);

// The jobs fitted and stored. Any thread (the cache's owner waits).
void run_air_fits(const std::vector<AirFitJob>& jobs, std::vector<AirFitEntry>& out);
void store_air_fits(AirFitCache& cache, const std::vector<AirFitJob>& jobs,
                    std::vector<AirFitEntry> fitted);

// The changes written into the window's copy of the engine state and from there into the design
// signal; nothing while the link holds no state (the next run tries again).
void write_air_bands(const link::EngineLink& link, const std::vector<AirBandChange>& changes);

// The root's effect: reruns when the temperature, humidity or latency, the design or the traces
// change; zones to fit go to `pool`, and once they are fitted it runs again to write them. The
// cache lives as long as the calling component. Returns the cache (tests read its counter).
std::shared_ptr<AirFitCache> use_air_compensation(const link::EngineLink& link, BlockingPool pool);

}  // namespace kv::ui::panels
