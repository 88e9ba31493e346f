// The whole-number printing of path coordinates against the general "{:.0}" of number_text.
#include "ui/plot/detail/path_text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace kv::ui::plot::detail {
namespace {

std::string whole(float v) {
    std::string s;
    append_whole(s, v);
    return s;
}

std::string fixed0(float v) {
    std::string s;
    num::append_fixed(s, v, 0);
    return s;
}

TEST(AppendWhole, SameTextAsFixedWithoutDecimals) {
    const float special[] = {0.0f,
                             -0.0f,
                             0.5f,
                             -0.5f,
                             1.5f,
                             2.5f,
                             -2.5f,
                             0.49999997f,
                             -0.49999997f,
                             999.5f,
                             1000.5f,
                             -0.4f,
                             566.3232f,
                             8388607.5f,
                             -8388606.5f,
                             16777216.0f,
                             4.4e15f,
                             4.6e15f,
                             1e30f,
                             -3e38f,
                             std::numeric_limits<float>::denorm_min(),
                             -std::numeric_limits<float>::denorm_min(),
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN(),
                             -std::numeric_limits<float>::quiet_NaN()};
    for (float v : special)
        EXPECT_EQ(whole(v), fixed0(v)) << v;
    EXPECT_EQ(whole(-0.0f), "-0");
    EXPECT_EQ(whole(2.5f), "2");
    EXPECT_EQ(whole(-std::numeric_limits<float>::quiet_NaN()), "NaN");

    // Coordinates on and around the plot square, and any bit pattern at all.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> square(-1500.0f, 2500.0f);
    for (int i = 0; i < 200000; ++i) {
        const float v = square(rng);
        ASSERT_EQ(whole(v), fixed0(v)) << v;
        const float halves = std::round(v) + 0.5f;
        ASSERT_EQ(whole(halves), fixed0(halves)) << halves;
        const float any = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
        ASSERT_EQ(whole(any), fixed0(any)) << any;
    }
}

}  // namespace
}  // namespace kv::ui::plot::detail
