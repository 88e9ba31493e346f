// The clocks' difference counted from how many samples the two streams deliver.
#include "analyzer/drift.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

namespace kv::analyzer {

namespace {

// Least-squares slope of the points' second values over their first.
std::optional<double> slope_of(std::span<const std::pair<double, double>> points) {
    if (points.size() < 3) return std::nullopt;
    double mx = 0.0;
    double my = 0.0;
    for (const auto& [x, y] : points) {
        mx += x;
        my += y;
    }
    mx /= static_cast<double>(points.size());
    my /= static_cast<double>(points.size());
    double sxx = 0.0;
    double sxy = 0.0;
    for (const auto& [x, y] : points) {
        sxx += (x - mx) * (x - mx);
        sxy += (x - mx) * (y - my);
    }
    if (!(sxx > 0.0)) return std::nullopt;
    return sxy / sxx;
}

}  // namespace

void CountedDrift::add(std::uint64_t ref, std::uint64_t mic) {
    ref_ += ref;
    mic_ += mic;
    if (ref_ < next_point_) return;
    const auto quarter = static_cast<std::uint64_t>(fs_ / 4.0f);
    next_point_ = ref_ + std::max<std::uint64_t>(quarter, 1);
    points_.emplace_back(static_cast<double>(ref_),
                         static_cast<double>(mic_) - static_cast<double>(ref_));
    const double keep = 20.0 * static_cast<double>(fs_);
    const auto old = std::find_if(points_.begin(), points_.end(), [&](const auto& p) {
        return p.first >= static_cast<double>(ref_) - keep;
    });
    points_.erase(points_.begin(), old);
}

std::optional<double> CountedDrift::ppm() const {
    if (points_.size() < 8 ||
        points_.back().first - points_.front().first < 10.0 * static_cast<double>(fs_)) {
        return std::nullopt;
    }
    const std::span<const std::pair<double, double>> all(points_);
    const std::size_t half = all.size() / 2;
    const auto whole = slope_of(all);
    const auto first = slope_of(all.first(half));
    const auto second = slope_of(all.subspan(half));
    if (!whole || !first || !second) return std::nullopt;
    // Blocks of up to a few tens of milliseconds blur each half by a few hundred ppm.
    if (std::fabs(*first - *second) > 0.25 * std::fabs(*whole) + 500e-6) return std::nullopt;
    return *whole * 1e6;
}

}  // namespace kv::analyzer
