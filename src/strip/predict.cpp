#include "strip/predict.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "strip/design.hpp"
#include "strip/detail/design.hpp"
#include "tf/grid.hpp"
#include "util/numeric.hpp"

namespace kv::strip {

using namespace detail;

namespace {

// The strip's gain as a factor, negative when the strip inverts.
float signed_gain(const project::Source& strip) {
    const float g = std::pow(10.0f, strip.gain_db / 20.0f);
    return strip.invert ? -g : g;
}

double arrival_s(const project::Trace& t) {
    const double fs = t.fs == 0 ? 1.0 : static_cast<double>(t.fs);
    return static_cast<double>(t.delay_samples) / fs;
}

Cf filters_at(const project::Source& strip, float f) {
    return Cf::from(filter_response(strip.hp, f, false)) *
           Cf::from(filter_response(strip.lp, f, true));
}

// How many grid points of a trace can be read: response and confidence both, at most the grid.
std::size_t readable(const project::Trace& t) {
    return std::min({grid_response(t).size(), t.confidence.size(), tf::kGridLen});
}

}  // namespace

const std::vector<project::Pair>& grid_response(const project::Trace& trace) {
    return trace.windowed.empty() ? trace.h : trace.windowed;
}

project::Trace through_strip(const project::Trace& trace, const project::Source& strip,
                             bool filters) {
    const auto& grid = tf::log_grid();
    const auto& h = grid_response(trace);
    const std::size_t n = readable(trace);
    const float g = signed_gain(strip);
    const float tau = strip.delay_ms / 1000.0f;
    std::array<tf::GridValue, tf::kGridLen> out;
    for (std::size_t i = 0; i < n; ++i) {
        const float f = grid[i];
        Cf y{h[i].first, h[i].second};
        if (filters) y = y * filters_at(strip, f);
        y = y * g * tf::cis(-tf::kTwoPi * f * tau);
        out[i] = {y.re, y.im, trace.confidence[i]};
    }
    return project::Trace::derive(trace, std::span(out.data(), n));
}

std::optional<project::Trace> sum_traces(std::span<const StripPair> pairs, bool eq) {
    if (pairs.empty()) return std::nullopt;
    const auto& grid = tf::log_grid();
    const double t0 = arrival_s(pairs[0].trace);

    struct Prepared {
        float gain;
        float tau;
        std::size_t len;
        std::array<Complex, tf::kGridLen> eq;
    };
    std::vector<Prepared> prep(pairs.size());
    float gate = std::numeric_limits<float>::max();
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const StripPair& p = pairs[k];
        const float offset = static_cast<float>(arrival_s(p.trace) - t0);
        prep[k].gain = signed_gain(p.strip);
        prep[k].tau = p.strip.delay_ms / 1000.0f + offset;
        prep[k].len = readable(p.trace);
        if (eq) response_curve(p.strip, p.trace.position, grid, prep[k].eq);
        gate = num::min(gate, p.trace.gate);
    }

    std::array<tf::GridValue, tf::kGridLen> out;
    for (std::size_t i = 0; i < tf::kGridLen; ++i) {
        const float f = grid[i];
        Cf sum{0.0f, 0.0f};
        float weight = 0.0f;
        float conf = 0.0f;
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            const project::Trace& r = pairs[k].trace;
            const project::Source& s = pairs[k].strip;
            if (i >= prep[k].len) continue;
            if (r.confidence[i] < r.gate) continue;
            const Cf hp = Cf::from(filter_response(s.hp, f, false));
            const Cf lp = Cf::from(filter_response(s.lp, f, true));
            const Cf e = eq ? Cf::from(prep[k].eq[i]) : Cf{1.0f, 0.0f};
            const auto& h = grid_response(r)[i];
            const Cf x = Cf{h.first, h.second} * hp * lp * e * prep[k].gain;
            sum = sum + x * tf::cis(-tf::kTwoPi * f * prep[k].tau);
            const float w = abs(hp * lp) * std::fabs(prep[k].gain);
            weight += w;
            conf += r.confidence[i] * w;
        }
        out[i] = {sum.re, sum.im, weight > 0.0f ? conf / weight : 0.0f};
    }
    project::Trace t = project::Trace::fresh("Predicted", pairs[0].trace.fs,
                                             pairs[0].trace.delay_samples, gate, out);
    t.position = pairs[0].trace.position;
    return t;
}

std::optional<project::Trace> predicted_trace(std::span<const project::Trace> traces,
                                              std::span<const project::Source> strips,
                                              std::span<const std::vector<float>> corrections,
                                              std::span<const std::string> sources,
                                              std::size_t reference, bool mark, bool eq) {
    if (reference >= traces.size()) return std::nullopt;
    const project::Trace& ref = traces[reference];

    std::vector<std::string_view> names{ref.source};
    for (const std::string& s : sources) {
        if (s != ref.source) names.push_back(s);
    }

    auto strip_of = [&](std::string_view name) {
        for (const project::Source& s : strips) {
            if (s.name == name) return s;
        }
        return project::Source::named(std::string(name));
    };

    // Reserved up front: the pairs refer into these lists.
    std::vector<project::Source> used_strips;
    std::vector<project::Trace> corrected;
    std::vector<project::Source> held;
    used_strips.reserve(names.size());
    corrected.reserve(names.size());

    for (std::size_t n = 0; n < names.size(); ++n) {
        project::Source strip = strip_of(names[n]);
        std::size_t index = reference;
        if (n > 0) {
            index = traces.size();
            for (std::size_t j = 0; j < traces.size(); ++j) {
                const project::Trace& t = traces[j];
                if (t.used && t.position == ref.position && t.source == names[n]) {
                    index = j;
                    break;
                }
            }
            if (index == traces.size()) {
                held.push_back(std::move(strip));
                continue;
            }
        }
        const project::Trace& t = traces[index];
        const float r = strip.reflect_shown ? strip.reflect_trust : 0.0f;
        const std::vector<float>* d = index < corrections.size() ? &corrections[index] : nullptr;
        const auto& h = grid_response(t);
        const std::size_t len = readable(t);
        std::array<tf::GridValue, tf::kGridLen> values;
        for (std::size_t i = 0; i < len; ++i) {
            Cf v{h[i].first, h[i].second};
            if (r > 0.0f) {
                const float di = d != nullptr && i < d->size() ? (*d)[i] : 0.0f;
                v = v * std::pow(10.0f, di * r / 20.0f);
            }
            values[i] = {v.re, v.im, t.confidence[i]};
        }
        corrected.push_back(project::Trace::derive(t, std::span(values.data(), len)));
        used_strips.push_back(std::move(strip));
    }

    std::vector<StripPair> pairs;
    pairs.reserve(corrected.size());
    for (std::size_t k = 0; k < corrected.size(); ++k)
        pairs.push_back({used_strips[k], corrected[k]});
    std::optional<project::Trace> sum = sum_traces(pairs, eq);
    if (!sum || !mark || held.empty()) return sum;

    std::array<tf::GridValue, tf::kGridLen> values;
    const std::size_t len = std::min({sum->points.size(), sum->h.size(), tf::kGridLen});
    for (std::size_t i = 0; i < len; ++i) {
        const float f = sum->points[i].freq;
        const bool plays = std::any_of(held.begin(), held.end(), [&](const project::Source& s) {
            return abs(filters_at(s, f)) > 0.1f;
        });
        values[i] = {sum->h[i].first, sum->h[i].second, plays ? 0.0f : sum->confidence[i]};
    }
    return project::Trace::derive(*sum, std::span(values.data(), len));
}

}  // namespace kv::strip
