#include "util/numeric.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using namespace kv::num;

template <class T>
constexpr T hi = std::numeric_limits<T>::max();
template <class T>
constexpr T lo = std::numeric_limits<T>::min();

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct CastCase {
    double v;
    std::uint8_t u8;
    std::int16_t i16;
    std::int32_t i32;
    std::uint32_t u32;
    std::int64_t i64;
    std::uint64_t u64;
};

TEST(Numeric, SaturatingCastFromDouble) {
    const double two63 = 9223372036854775808.0;
    const double two64 = 18446744073709551616.0;
    const double below63 = std::nextafter(two63, 0.0);  // 2^63 - 1024
    const double below64 = std::nextafter(two64, 0.0);  // 2^64 - 2048
    const CastCase cases[] = {
        {kNaN, 0, 0, 0, 0, 0, 0},
        {-kNaN, 0, 0, 0, 0, 0, 0},
        {kInf, hi<std::uint8_t>, hi<std::int16_t>, hi<std::int32_t>, hi<std::uint32_t>,
         hi<std::int64_t>, hi<std::uint64_t>},
        {-kInf, 0, lo<std::int16_t>, lo<std::int32_t>, 0, lo<std::int64_t>, 0},
        {-0.0, 0, 0, 0, 0, 0, 0},
        {2.9, 2, 2, 2, 2, 2, 2},
        {-2.9, 0, -2, -2, 0, -2, 0},
        {-0.999, 0, 0, 0, 0, 0, 0},
        {255.9, 255, 255, 255, 255, 255, 255},
        {256.0, 255, 256, 256, 256, 256, 256},
        {32767.5, 255, 32767, 32767, 32767, 32767, 32767},
        {32768.0, 255, 32767, 32768, 32768, 32768, 32768},
        {-32768.9, 0, -32768, -32768, 0, -32768, 0},
        {-32769.0, 0, -32768, -32769, 0, -32769, 0},
        {2147483647.9, 255, 32767, 2147483647, 2147483647u, 2147483647, 2147483647u},
        {2147483648.0, 255, 32767, hi<std::int32_t>, 2147483648u, 2147483648, 2147483648u},
        {-2147483648.0, 0, -32768, lo<std::int32_t>, 0, -2147483648LL, 0},
        {-2147483649.0, 0, -32768, lo<std::int32_t>, 0, -2147483649LL, 0},
        {4294967295.5, 255, 32767, hi<std::int32_t>, hi<std::uint32_t>, 4294967295LL,
         4294967295ULL},
        {4294967296.0, 255, 32767, hi<std::int32_t>, hi<std::uint32_t>, 4294967296LL,
         4294967296ULL},
        {below63, 255, 32767, hi<std::int32_t>, hi<std::uint32_t>, 9223372036854774784LL,
         9223372036854774784ULL},
        {two63, 255, 32767, hi<std::int32_t>, hi<std::uint32_t>, hi<std::int64_t>,
         9223372036854775808ULL},
        {-two63, 0, -32768, lo<std::int32_t>, 0, lo<std::int64_t>, 0},
        {below64, 255, 32767, hi<std::int32_t>, hi<std::uint32_t>, hi<std::int64_t>,
         18446744073709549568ULL},
        {two64, 255, 32767, hi<std::int32_t>, hi<std::uint32_t>, hi<std::int64_t>,
         hi<std::uint64_t>},
        {-1e300, 0, -32768, lo<std::int32_t>, 0, lo<std::int64_t>, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(saturating_cast<std::uint8_t>(c.v), c.u8);
        EXPECT_EQ(saturating_cast<std::int16_t>(c.v), c.i16);
        EXPECT_EQ(saturating_cast<std::int32_t>(c.v), c.i32);
        EXPECT_EQ(saturating_cast<std::uint32_t>(c.v), c.u32);
        EXPECT_EQ(saturating_cast<std::int64_t>(c.v), c.i64);
        EXPECT_EQ(saturating_cast<std::uint64_t>(c.v), c.u64);
        EXPECT_EQ(saturating_cast<std::size_t>(c.v), c.u64);
    }
}

TEST(Numeric, SaturatingCastFromFloat) {
    // The largest floats below 2^31, 2^32, 2^63 and 2^64 convert exactly; the powers saturate.
    EXPECT_EQ(saturating_cast<std::int32_t>(2147483520.0f), 2147483520);
    EXPECT_EQ(saturating_cast<std::int32_t>(2147483648.0f), hi<std::int32_t>);
    EXPECT_EQ(saturating_cast<std::uint32_t>(4294967040.0f), 4294967040u);
    EXPECT_EQ(saturating_cast<std::uint32_t>(4294967296.0f), hi<std::uint32_t>);
    EXPECT_EQ(saturating_cast<std::int64_t>(9223371487098961920.0f), 9223371487098961920LL);
    EXPECT_EQ(saturating_cast<std::int64_t>(9223372036854775808.0f), hi<std::int64_t>);
    EXPECT_EQ(saturating_cast<std::int64_t>(-9223372036854775808.0f), lo<std::int64_t>);
    EXPECT_EQ(saturating_cast<std::uint64_t>(18446742974197923840.0f), 18446742974197923840ULL);
    EXPECT_EQ(saturating_cast<std::uint64_t>(1e20f), hi<std::uint64_t>);
    EXPECT_EQ(saturating_cast<std::uint8_t>(std::numeric_limits<float>::quiet_NaN()), 0);
    EXPECT_EQ(saturating_cast<std::int16_t>(-1e9f), -32768);
    EXPECT_EQ(saturating_cast<std::uint32_t>(48000.0f * 0.001f), 48u);
    static_assert(saturating_cast<std::int16_t>(1e6) == 32767);
}

TEST(Numeric, SaturatingCastBetweenIntegers) {
    EXPECT_EQ(saturating_cast<std::int64_t>(hi<std::uint64_t>), hi<std::int64_t>);
    EXPECT_EQ(saturating_cast<std::int64_t>(std::uint64_t{1} << 63), hi<std::int64_t>);
    EXPECT_EQ(saturating_cast<std::int64_t>((std::uint64_t{1} << 63) - 1), hi<std::int64_t>);
    EXPECT_EQ(saturating_cast<std::int64_t>(std::uint64_t{480}), 480);
    EXPECT_EQ(saturating_cast<std::uint64_t>(std::int64_t{-1}), 0u);
    EXPECT_EQ(saturating_cast<std::uint64_t>(lo<std::int64_t>), 0u);
    EXPECT_EQ(saturating_cast<std::uint8_t>(std::int32_t{256}), 255);
    EXPECT_EQ(saturating_cast<std::int8_t>(std::int32_t{-129}), -128);
    EXPECT_EQ(saturating_cast<std::int8_t>(std::uint64_t{127}), 127);
    static_assert(saturating_cast<std::uint16_t>(std::int64_t{70000}) == 65535);
}

TEST(Numeric, SaturatingAddAndMultiplyStopAtTheLimits) {
    struct Case {
        std::int64_t a, b, sum, product;
    };
    const Case cases[] = {
        {2, 3, 5, 6},
        {-2, 3, 1, -6},
        {hi<std::int64_t>, 1, hi<std::int64_t>, hi<std::int64_t>},
        {hi<std::int64_t>, -1, hi<std::int64_t> - 1, -hi<std::int64_t>},
        {lo<std::int64_t>, -1, lo<std::int64_t>, hi<std::int64_t>},
        {lo<std::int64_t>, 1, lo<std::int64_t> + 1, lo<std::int64_t>},
        {hi<std::int64_t>, hi<std::int64_t>, hi<std::int64_t>, hi<std::int64_t>},
        {lo<std::int64_t>, lo<std::int64_t>, lo<std::int64_t>, hi<std::int64_t>},
        {lo<std::int64_t>, hi<std::int64_t>, -1, lo<std::int64_t>},
        {-hi<std::int64_t>, 2, -hi<std::int64_t> + 2, lo<std::int64_t>},
        {0, lo<std::int64_t>, lo<std::int64_t>, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << ", " << c.b);
        EXPECT_EQ(saturating_add(c.a, c.b), c.sum);
        EXPECT_EQ(saturating_add(c.b, c.a), c.sum);
        EXPECT_EQ(saturating_mul(c.a, c.b), c.product);
        EXPECT_EQ(saturating_mul(c.b, c.a), c.product);
    }
    // Unsigned values only overflow upwards.
    EXPECT_EQ(saturating_mul<std::size_t>(hi<std::size_t> / 2, 3), hi<std::size_t>);
    EXPECT_EQ(saturating_mul<std::size_t>(1 << 20, 1 << 20), std::size_t{1} << 40);
    EXPECT_EQ(saturating_add<std::uint32_t>(hi<std::uint32_t>, 1), hi<std::uint32_t>);
    EXPECT_EQ(saturating_add<std::uint8_t>(200, 55), 255);
    static_assert(saturating_add<std::int8_t>(100, 100) == 127);
}

TEST(Numeric, MaxMinIgnoreANaNOperand) {
    struct Case {
        double a, b, max, min;
    };
    const Case cases[] = {
        {1, 2, 2, 1},
        {2, 1, 2, 1},
        {kNaN, 1, 1, 1},
        {1, kNaN, 1, 1},
        {kNaN, kNaN, kNaN, kNaN},
        {-kInf, 3, 3, -kInf},
        {kInf, kNaN, kInf, kInf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << ", " << c.b);
        const double mx = max(c.a, c.b), mn = min(c.a, c.b);
        EXPECT_TRUE(mx == c.max || (std::isnan(mx) && std::isnan(c.max))) << mx;
        EXPECT_TRUE(mn == c.min || (std::isnan(mn) && std::isnan(c.min))) << mn;
        const float fmx = max(static_cast<float>(c.a), static_cast<float>(c.b));
        EXPECT_TRUE(fmx == static_cast<float>(c.max) || (std::isnan(fmx) && std::isnan(c.max)));
    }
    // The 1e-9 floor of a level: a NaN magnitude gives the floor.
    EXPECT_EQ(max(std::numeric_limits<float>::quiet_NaN(), 1e-9f), 1e-9f);
}

TEST(Numeric, ClampIsDefinedForEveryInput) {
    struct Case {
        double v, lo, hi, out;
    };
    const Case cases[] = {
        {5, 0, 10, 5},
        {-1, 0, 10, 0},
        {11, 0, 10, 10},
        {0, 0, 0, 0},
        {kInf, 0, 10, 10},
        {-kInf, 0, 10, 0},
        {kNaN, 0, 10, kNaN},
        // Lower bound above the upper one: the lower bound, whatever the value.
        {5, 10, 0, 10},
        {-5, 10, 0, 10},
        {50, 10, 0, 10},
        {kNaN, 10, 0, kNaN},
        // A NaN bound is no bound.
        {5, kNaN, 3, 3},
        {5, kNaN, 10, 5},
        {-5, 0, kNaN, 0},
        {5, 0, kNaN, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.v << " in " << c.lo << ".." << c.hi);
        const double r = clamp(c.v, c.lo, c.hi);
        EXPECT_TRUE(r == c.out || (std::isnan(r) && std::isnan(c.out))) << r;
    }
    EXPECT_EQ(clamp(-3, 0, 5), 0);
    EXPECT_EQ(clamp(9, 0, 5), 5);
    EXPECT_EQ(clamp(3, 5, 0), 5);
    EXPECT_EQ(clamp(lo<std::int64_t>, std::int64_t{-1}, std::int64_t{1}), -1);
    EXPECT_EQ(clamp(std::size_t{7}, std::size_t{1}, std::size_t{4}), 4u);
}

TEST(Numeric, TotalOrderOfFloats) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float tiny = std::numeric_limits<float>::denorm_min();
    const std::vector<float> ordered = {-nan, -inf, -1.0f, -tiny, -0.0f,
                                        0.0f, tiny, 1.0f,  inf,   nan};
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        for (std::size_t j = 0; j < ordered.size(); ++j) {
            const auto want = i <=> j;
            EXPECT_EQ(total_cmp(ordered[i], ordered[j]), want) << i << " vs " << j;
            EXPECT_EQ(total_cmp(static_cast<double>(ordered[i]), static_cast<double>(ordered[j])),
                      want)
                << i << " vs " << j;
        }
    }
    std::vector<float> shuffled = {1.0f, nan, -0.0f, -inf, tiny, -nan, 0.0f, inf, -1.0f, -tiny};
    std::sort(shuffled.begin(), shuffled.end(), TotalLess{});
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(shuffled[i]),
                  std::bit_cast<std::uint32_t>(ordered[i]))
            << i;
    }
}

TEST(Numeric, RoundHalfAwayFromZero) {
    struct Case {
        float v, out;
    };
    const Case cases[] = {
        {0.5f, 1.0f},
        {1.5f, 2.0f},
        {2.5f, 3.0f},
        {-0.5f, -1.0f},
        {-2.5f, -3.0f},
        {2.4f, 2.0f},
        {0.49999997f, 0.0f},  // floor(x + 0.5) would give 1
        {8388609.0f, 8388609.0f},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kv::num::round(c.v), c.out) << c.v;
    }
    EXPECT_TRUE(std::signbit(kv::num::round(-0.4f)));
    EXPECT_TRUE(std::isnan(kv::num::round(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_EQ(kv::num::round(-kInf), -kInf);

    EXPECT_EQ(round_to<std::int16_t>(-2.5), -3);
    EXPECT_EQ(round_to<std::int16_t>(32767.5), 32767);
    EXPECT_EQ(round_to<std::int16_t>(-40000.0), -32768);
    EXPECT_EQ(round_to<std::uint32_t>(-0.5f), 0u);
    EXPECT_EQ(round_to<std::int32_t>(kNaN), 0);
}

}  // namespace
