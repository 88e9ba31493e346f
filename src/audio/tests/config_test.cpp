// Fitting a wanted rate onto a device's ranges, and ranking the ranges.
#include "audio/config.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kv::audio::audio_watcher {
namespace {

TEST(FitRate, Cases) {
    struct Case {
        std::uint32_t wanted, min, max, expect;
        const char* why;
    };
    const Case cases[] = {
        {48000, 44100, 48000, 48000, "the wanted rate lies in the range"},
        {96000, 48000, 48000, 48000, "ratio 2"},
        {44100, 48000, 48000, 48000, "no whole ratio: the clamp decides"},
        {176400, 8000, 96000, 88200, "ratio 2 beats the clamped 96000"},
        {192000, 8000, 48000, 48000, "ratio 4: 96000 and 64000 lie above the range"},
        {22050, 44100, 96000, 44100, "the multiple x2"},
        {48000, 8000, 32000, 24000, "a range below 44100 has its minimum as floor"},
        {48000, 8000, 44100, 44100, "floor 44100: 24000 is not taken"},
        {22050, 8000, 48000, 22050, "inside the range even below 44100"},
        {48000, 96000, 96000, 96000, "the multiple x2 from below"},
        {64000, 96000, 192000, 128000, "x2 at 128000, not the clamped 96000"},
        {0, 8000, 48000, 44100, "nothing wanted: clamped up to the floor"},
        {4294967295u, 8000, 48000, 48000, "the largest rate: clamped"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fit_rate(c.wanted, c.min, c.max), c.expect)
            << c.why << " (" << c.wanted << " in " << c.min << ".." << c.max << ")";
    }
}

TEST(RateCloseness, Scores) {
    EXPECT_EQ(rate_closeness(48000, 48000), 4294967295u);
    EXPECT_EQ(rate_closeness(0, 0), 4294967295u);
    EXPECT_EQ(rate_closeness(48000, 0), 0u);
    EXPECT_EQ(rate_closeness(96000, 48000), 98u);
    EXPECT_EQ(rate_closeness(48000, 144000), 97u);
    EXPECT_EQ(rate_closeness(44100, 48000), 0u);
    EXPECT_EQ(rate_closeness(100, 10000), 0u);  // ratio 100 scores 0 as well
    EXPECT_EQ(rate_closeness(100, 9900), 1u);
}

ConfigRange range(SampleFormat format, std::uint32_t min, std::uint32_t max,
                  std::uint16_t channels = 2) {
    ConfigRange r;
    r.format = format;
    r.min_rate = min;
    r.max_rate = max;
    r.channels = channels;
    return r;
}

TEST(BestConfig, Ranking) {
    using enum SampleFormat;
    struct Case {
        std::vector<ConfigRange> ranges;
        std::uint32_t wanted;
        std::size_t expect_index;
        std::uint32_t expect_rate;
        const char* why;
    };
    const Case cases[] = {
        {{range(I16, 48000, 48000), range(F32, 48000, 48000)},
         48000,
         1,
         48000,
         "f32 over i16 at the same rate"},
        {{range(F32, 44100, 44100), range(I16, 48000, 48000)},
         48000,
         0,
         44100,
         "the format outranks the rate"},
        {{range(F32, 22050, 22050), range(I16, 48000, 48000)},
         48000,
         1,
         48000,
         "a rate of 44.1 kHz or more outranks the format"},
        {{range(F32, 96000, 96000), range(F32, 88200, 88200)},
         44100,
         1,
         88200,
         "ratio 2 beats no whole ratio"},
        {{range(F32, 48000, 48000, 8), range(F32, 48000, 48000, 2)},
         48000,
         0,
         48000,
         "more channels win last"},
        {{range(F32, 48000, 48000), range(F32, 48000, 48000)},
         48000,
         1,
         48000,
         "of two equal ranges the later one"},
        {{range(Other, 48000, 48000), range(U8, 8000, 8000)},
         48000,
         0,
         48000,
         "any rate of 44.1 kHz beats u8 at 8 kHz, even for an unknown format"},
        {{range(I32, 8000, 192000), range(F64, 8000, 192000), range(I24, 8000, 192000)},
         96000,
         0,
         96000,
         "i32 ranks above i24 and f64"},
    };
    for (const Case& c : cases) {
        const auto best = best_config(c.ranges, c.wanted);
        ASSERT_TRUE(best) << c.why;
        EXPECT_EQ(best->range - c.ranges.data(), static_cast<std::ptrdiff_t>(c.expect_index))
            << c.why;
        EXPECT_EQ(best->rate, c.expect_rate) << c.why;
    }
}

TEST(BestConfig, EmptyListGivesNothing) {
    EXPECT_FALSE(best_config({}, 48000));
}

}  // namespace
}  // namespace kv::audio::audio_watcher
