#include "tf/grid.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace kv::tf {
namespace {

TEST(Grid, ConcurrentFirstUseSeesOneGrid) {
    // Each test runs in a process of its own, so this is the grid's first use.
    const std::array<float, kGridLen>* seen[2] = {};
    std::array<float, kGridLen> copies[2];
    std::thread a([&] {
        seen[0] = &log_grid();
        copies[0] = *seen[0];
    });
    std::thread b([&] {
        seen[1] = &log_grid();
        copies[1] = *seen[1];
    });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(copies[0], copies[1]);
    EXPECT_EQ(copies[0][239], 20000.0f);
}

TEST(Grid, KnownValues) {
    const auto& f = log_grid();
    EXPECT_EQ(f[0], 20.0f);
    EXPECT_EQ(f[239], 20000.0f);
    EXPECT_NEAR(f[1], 20.5865f, 1e-4f);
    EXPECT_NEAR(f[60], 113.284f, 1e-3f);
    EXPECT_NEAR(f[120], 641.662f, 1e-3f);
    EXPECT_NEAR(f[180], 3634.50f, 1e-2f);
    EXPECT_NEAR(f[238], 19430.2f, 0.1f);
    for (std::size_t i = 1; i < kGridLen; ++i) {
        EXPECT_LT(f[i - 1], f[i]) << i;
        // Neighbours differ by 1000^(1/239).
        EXPECT_NEAR(f[i] / f[i - 1], 1.029324f, 2e-6f) << i;
    }
}

TEST(Grid, PositionOfGridFrequenciesIsTheirIndex) {
    const auto& f = log_grid();
    for (std::size_t i = 0; i < kGridLen; ++i)
        EXPECT_NEAR(grid_position(f[i]), static_cast<float>(i), 1e-3f) << i;
    EXPECT_NEAR(grid_position(1000.0f), 135.3513f, 1e-3f);  // ln(50)/s
}

TEST(Grid, BandsTileTheRangeWithHalfBandsAtTheEnds) {
    EXPECT_EQ(grid_band(0).lo, 20.0f);
    EXPECT_NEAR(grid_band(0).hi, 20.29f, 0.01f);
    EXPECT_NEAR(grid_band(239).lo, 19713.0f, 1.0f);
    EXPECT_EQ(grid_band(239).hi, 20000.0f);
    for (std::size_t i = 0; i + 1 < kGridLen; ++i)
        EXPECT_EQ(grid_band(i).hi, grid_band(i + 1).lo);
    // The end bands are half as wide in log frequency as the others.
    const float inner = std::log(grid_band(100).hi / grid_band(100).lo);
    EXPECT_NEAR(std::log(grid_band(0).hi / grid_band(0).lo), inner / 2.0f, 1e-5f);
    EXPECT_NEAR(std::log(grid_band(239).hi / grid_band(239).lo), inner / 2.0f, 1e-5f);
}

TEST(PointsFromGrid, MagnitudeAndPhaseOfSingleValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        GridValue in;
        float mag_db, phase_deg;
    } cases[] = {
        {{0.0f, 0.0f, 0.3f}, -180.0f, 0.0f},
        {{1.0f, 0.0f, 0.3f}, 0.0f, 0.0f},
        {{0.0f, 1.0f, 0.3f}, 0.0f, 90.0f},
        {{-1.0f, 0.0f, 0.3f}, 0.0f, 180.0f},
        {{-1.0f, -0.0f, 0.3f}, 0.0f, -180.0f},
        {{0.0f, -1.0f, 0.3f}, 0.0f, -90.0f},
        {{2.0f, 0.0f, 0.3f}, 6.0206f, 0.0f},
        {{1e-12f, 0.0f, 0.3f}, -180.0f, 0.0f},  // floored, never below −180
        {{3.0f, 4.0f, 0.3f}, 13.9794f, 53.1301f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in.re << "," << c.in.im);
        const auto p = points_from_grid(std::span(&c.in, 1));
        ASSERT_EQ(p.size(), 1u);
        EXPECT_EQ(p[0].freq, 20.0f);
        EXPECT_NEAR(p[0].mag_db, c.mag_db, 1e-4f);
        EXPECT_NEAR(p[0].phase_deg, c.phase_deg, 2e-4f);
        EXPECT_EQ(p[0].coherence, 0.3f);
    }
    const GridValue bad{nan, 0.0f, 0.5f};
    const auto p = points_from_grid(std::span(&bad, 1));
    EXPECT_EQ(p[0].mag_db, -180.0f);  // a NaN magnitude takes the floor
    EXPECT_TRUE(std::isnan(p[0].phase_deg));
}

TEST(PointsFromGrid, OnePointPerGridValueInGridOrder) {
    EXPECT_TRUE(points_from_grid({}).empty());
    GridResponse g(kGridLen);
    for (std::size_t i = 0; i < kGridLen; ++i)
        g[i] = {1.0f, 0.0f, static_cast<float>(i) / 240.0f};
    const auto p = points_from_grid(g);
    ASSERT_EQ(p.size(), kGridLen);
    for (std::size_t i = 0; i < kGridLen; ++i) {
        EXPECT_EQ(p[i].freq, log_grid()[i]);
        EXPECT_EQ(p[i].coherence, g[i].coherence);
    }
    g.resize(300, GridValue{1.0f, 0.0f, 1.0f});
    EXPECT_EQ(points_from_grid(g).size(), kGridLen);  // nothing past the grid's last point
}

}  // namespace
}  // namespace kv::tf
