/*
 * Builds one trace from a run's layers: it picks a single source for the whole trace, accumulated
 * or live, turns each layer into its bins, pairs them with the layer's n and hands the list to
 * project::Trace::from_layers.
 */
#include "analyzer/trace_capture.hpp"

#include <algorithm>
#include <vector>

#include "analyzer/averaging.hpp"
#include "analyzer/snapshot.hpp"

namespace kv::analyzer {

project::Trace capture_trace(std::string name, std::uint32_t fs, std::uint64_t delay,
                             std::span<const tf::TfLayer> layers,
                             std::span<const tf::TfAccum> accums, bool accumulate,
                             float coherence_threshold, std::span<const float> cal) {
    // The empty check guards the read of accums[0], whose weight alone decides for all layers.
    const bool accumulated = accumulate && !accums.empty() && has_weight(accums[0]);
    std::vector<std::vector<tf::GridValue>> bins;
    std::vector<project::LayerResponse> list;
    if (accumulated) {
        // Should the two lengths differ, the shorter one counts: 5 layers and 3 accums give 3
        // entries.
        const std::size_t count = std::min(layers.size(), accums.size());
        bins.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            accum_bins(accums[i], bins[i]);
            list.push_back({accums[i].n, bins[i]});
        }
    } else {
        bins.resize(layers.size());
        for (std::size_t i = 0; i < layers.size(); ++i) {
            layer_bins(layers[i], bins[i]);
            list.push_back({layers[i].n, bins[i]});
        }
    }
    return project::Trace::from_layers(std::move(name), fs, delay,
                                       accumulated ? kAccumulatedFloor : coherence_threshold, list,
                                       cal);
}

}  // namespace kv::analyzer
