#include "tf/delay.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tf/tests/signals.hpp"

namespace kv::tf {
namespace {

using testing_signals::add_delayed;
using testing_signals::white_noise;

TEST(FindDelay, WhiteNoiseDelayedBySamples) {
    const std::size_t n = 48000;
    const auto ref = white_noise(n + 30000, 11);
    for (std::size_t d : {0u, 1u, 37u, 1000u, 23999u, 24000u}) {  // up to e = fs/2
        SCOPED_TRACE(d);
        // The microphone block ends with the same sample time as the reference block.
        std::vector<float> mic = white_noise(n, 100 + static_cast<unsigned>(d), 0.1f);
        for (std::size_t i = 0; i < n; ++i)
            mic[i] += ref[30000 + i - d];
        const std::span<const float> r(ref.data() + 30000, n);
        const auto found = find_delay(mic, r, 48000.0f);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->lag, d);
        EXPECT_GT(found->quality, 20.0f);
    }
    const std::span<const float> r(ref.data(), n);
    const auto same = find_delay(r, r, 48000.0f);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->lag, 0u);
}

TEST(FindDelay, EarlierArrivalWinsWhenItReachesSeventyPercent) {
    const std::size_t n = 24000;
    const std::size_t d = 250;
    const auto ref = white_noise(n, 12);
    struct Case {
        float early;
        std::size_t lag;
    } cases[] = {{0.8f, d}, {0.5f, d + 100}, {1.2f, d}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.early);
        std::vector<float> mic(n, 0.0f);
        add_delayed(mic, ref, d, c.early);
        add_delayed(mic, ref, d + 100, 1.0f);
        const auto found = find_delay(mic, ref, 48000.0f);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->lag, c.lag);
    }
}

TEST(FindDelay, CleanImpulseGivesQualityOfRootOfLagCount) {
    // A clean response is one peak: quality = peak / (peak / √(e+1)).
    const std::size_t n = 4800;
    const auto ref = white_noise(n, 13);
    std::vector<float> mic(n, 0.0f);
    add_delayed(mic, ref, 40, 1.0f);
    const auto found = find_delay(mic, ref, 48000.0f);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->lag, 40u);
    // e = min(24000, n − 1) = 4799: the block limits the search.
    EXPECT_NEAR(found->quality, std::sqrt(4800.0f), 0.05f * std::sqrt(4800.0f));
}

TEST(FindDelay, NewestCommonSamplesAreUsed) {
    const auto ref = white_noise(10000, 14);
    std::vector<float> mic(ref.size(), 0.0f);
    add_delayed(mic, ref, 120, 1.0f);
    // Extra old samples at the start of the longer block are ignored.
    std::vector<float> longer(5000, 7.0f);
    longer.insert(longer.end(), mic.begin(), mic.end());
    const auto found = find_delay(longer, ref, 48000.0f);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->lag, 120u);
}

TEST(FindDelay, MicrophoneLeadingGivesLowQuality) {
    const std::size_t n = 24000;
    const auto ref = white_noise(n + 500, 15);
    std::vector<float> mic(ref.begin() + 500, ref.end());  // 500 samples early
    const std::span<const float> r(ref.data(), n);
    const auto found = find_delay(mic, r, 48000.0f);
    ASSERT_TRUE(found.has_value());  // the searched lags hold only noise
    EXPECT_LT(found->quality, 10.0f);
}

TEST(FindDelay, NothingForDegenerateInput) {
    const auto x = white_noise(1000, 16);
    const std::vector<float> zeros(1000, 0.0f);
    const std::span<const float> s(x);
    EXPECT_FALSE(find_delay(s.first(2), s.first(2), 48000.0f));
    EXPECT_FALSE(find_delay(s, s.first(2), 48000.0f));
    EXPECT_FALSE(find_delay({}, {}, 48000.0f));
    EXPECT_FALSE(find_delay(s, s, 3.0f));  // fs/2 < 2 lags
    EXPECT_TRUE(find_delay(s.first(3), s.first(3), 48000.0f));
    EXPECT_FALSE(find_delay(zeros, x, 48000.0f));  // silent microphone
    EXPECT_FALSE(find_delay(x, zeros, 48000.0f));  // silent reference: every bin is 0/0
}

}  // namespace
}  // namespace kv::tf
