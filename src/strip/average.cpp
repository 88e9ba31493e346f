#include "strip/average.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "tf/grid.hpp"
#include "util/numeric.hpp"

namespace kv::strip {
namespace {

// The weight of a trace at grid point i: its coherence where that reaches its gate, else 0. A
// trace with fewer points than the grid counts nowhere beyond them.
float weight_at(const project::Trace& t, std::size_t i) {
    if (i >= t.points.size()) return 0.0f;
    const float c = t.points[i].coherence;
    return c >= t.gate ? c : 0.0f;
}

bool counts_at(const project::Trace& t, std::size_t i) {
    return i < t.points.size() && t.points[i].coherence >= t.gate;
}

}  // namespace

std::vector<float> trace_level_offsets(std::span<const project::Trace> traces) {
    if (traces.empty()) return {};
    const auto& grid = tf::log_grid();
    std::array<float, tf::kGridLen> m{};
    std::array<bool, tf::kGridLen> confident{};
    bool any = false;
    float total = 0.0f;
    for (std::size_t k = 0; k < tf::kGridLen; ++k) {
        if (grid[k] < 40.0f || grid[k] > 16000.0f) continue;
        if (!std::all_of(traces.begin(), traces.end(),
                         [&](const project::Trace& t) { return counts_at(t, k); }))
            continue;
        float w = weight_at(traces[0], k);
        for (const project::Trace& t : traces)
            w = num::min(w, weight_at(t, k));
        m[k] = w;
        confident[k] = true;
        total += w;
        any = true;
    }
    const float denom = num::max(total, std::numeric_limits<float>::min());
    std::vector<float> level(traces.size(), 0.0f);
    if (any) {
        for (std::size_t l = 0; l < traces.size(); ++l) {
            float sum = 0.0f;
            for (std::size_t k = 0; k < tf::kGridLen; ++k) {
                if (confident[k]) sum += m[k] * traces[l].points[k].mag_db;
            }
            level[l] = sum / denom;
        }
    }
    float mean = 0.0f;
    for (float v : level)
        mean += v;
    mean /= static_cast<float>(level.size());
    for (float& v : level)
        v -= mean;
    return level;
}

PositionAverage weighted_average(std::span<const project::Trace> traces) {
    const auto& grid = tf::log_grid();
    PositionAverage out;
    out.freq.assign(grid.begin(), grid.end());
    out.level_db.assign(tf::kGridLen, 0.0f);
    out.confidence.assign(tf::kGridLen, 0.0f);
    out.spread_db.assign(tf::kGridLen, 0.0f);
    const std::vector<float> offsets = trace_level_offsets(traces);

    struct Entry {
        float d;
        float w;
    };
    std::vector<Entry> entries;
    entries.reserve(offsets.size());
    std::array<float, tf::kGridLen> num{};
    std::array<float, tf::kGridLen> den{};
    for (std::size_t i = 0; i < tf::kGridLen; ++i) {
        entries.clear();
        float k_sum = 0.0f;
        for (std::size_t l = 0; l < offsets.size(); ++l) {
            if (!counts_at(traces[l], i)) continue;
            const float w = traces[l].points[i].coherence;
            entries.push_back({traces[l].points[i].mag_db - offsets[l], w});
            k_sum += w;
        }
        if (!(k_sum > 0.0f)) continue;
        float hi = -std::numeric_limits<float>::infinity();
        float lo = std::numeric_limits<float>::infinity();
        for (const Entry& e : entries) {
            hi = num::max(hi, e.d);
            lo = num::min(lo, e.d);
        }
        const float spread = hi >= lo ? hi - lo : 0.0f;
        out.spread_db[i] = spread;
        const float a = num::clamp(2.0f - spread / 6.0f, 0.0f, 1.0f);
        den[i] = k_sum * a;
        float v = 0.0f;
        if (entries.size() <= 2) {
            for (const Entry& e : entries)
                v += e.w * e.d;
        } else {
            std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
                return num::total_cmp(x.d, y.d) < 0;
            });
            float run = 0.0f;
            for (const Entry& e : entries) {
                run += e.w;
                if (run >= k_sum / 2.0f) {
                    v = k_sum * e.d;
                    break;
                }
            }
        }
        num[i] = a * v;
    }

    const float traces_n = static_cast<float>(std::max<std::size_t>(traces.size(), 1));
    for (std::size_t i = 0; i < tf::kGridLen; ++i) {
        const std::size_t from = i >= 2 ? i - 2 : 0;
        const std::size_t to = std::min<std::size_t>(i + 2, tf::kGridLen - 1);
        float s_num = 0.0f;
        float s_den = 0.0f;
        for (std::size_t j = from; j <= to; ++j) {
            s_num += num[j];
            s_den += den[j];
        }
        if (s_den > 0.0f) {
            out.level_db[i] = s_num / s_den;
            out.confidence[i] = s_den / static_cast<float>(to - from + 1) / traces_n;
        }
    }
    return out;
}

}  // namespace kv::strip
