#include "util/number_text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace {

using kv::num::append_f32;
using kv::num::f32;
using kv::num::f64;
using kv::num::fixed;
using kv::num::fixed_signed;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct F32Case {
    float v;
    const char* with_dot;
    const char* plain;
};

TEST(NumberText, F32ShortestPlainNotation) {
    const F32Case cases[] = {
        {0.0f, "0.0", "0"},
        {-0.0f, "-0.0", "-0"},
        {1.0f, "1.0", "1"},
        {-2.0f, "-2.0", "-2"},
        {1000.0f, "1000.0", "1000"},
        {0.7f, "0.7", "0.7"},
        {0.1f, "0.1", "0.1"},
        {12.5f, "12.5", "12.5"},
        {-0.5f, "-0.5", "-0.5"},
        {1e-7f, "0.0000001", "0.0000001"},
        {1.5e-5f, "0.000015", "0.000015"},
        {0.028902743f, "0.028902743", "0.028902743"},
        {1.259921f, "1.259921", "1.259921"},
        {123456.79f, "123456.79", "123456.79"},
        {16777216.0f, "16777216.0", "16777216"},
        {1e10f, "10000000000.0", "10000000000"},
        {1e11f, "100000000000.0", "100000000000"},
        {std::numeric_limits<float>::max(), "340282350000000000000000000000000000000.0",
         "340282350000000000000000000000000000000"},
        {-std::numeric_limits<float>::max(), "-340282350000000000000000000000000000000.0",
         "-340282350000000000000000000000000000000"},
        {std::numeric_limits<float>::min(), "0.000000000000000000000000000000000000011754944",
         "0.000000000000000000000000000000000000011754944"},
        {std::numeric_limits<float>::denorm_min(),
         "0.000000000000000000000000000000000000000000001",
         "0.000000000000000000000000000000000000000000001"},
        {kNaN, "NaN", "NaN"},
        {-kNaN, "-NaN", "-NaN"},
        {kInf, "inf", "inf"},
        {-kInf, "-inf", "-inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.with_dot);
        EXPECT_EQ(f32(c.v), c.with_dot);
        EXPECT_EQ(f32(c.v, false), c.plain);
    }
}

TEST(NumberText, AppendKeepsWhatIsThere) {
    std::string out = "x=";
    append_f32(out, 1.5f);
    out += ',';
    append_f32(out, 2.0f, false);
    EXPECT_EQ(out, "x=1.5,2");
}

TEST(NumberText, F64ShortestPlainNotation) {
    struct Case {
        double v;
        std::string text;
    };
    const Case cases[] = {
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {1e21, "1000000000000000000000.0"},
        {-1e-7, "-0.0000001"},
        {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0') + ".0"},
        {std::numeric_limits<double>::denorm_min(), "0." + std::string(323, '0') + "5"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f64(c.v), c.text);
    }
    EXPECT_EQ(f64(8.0, false), "8");
}

// The fewest significant digits with which printf's %g reads back as `v`: an oracle for
// shortness that does not share our code path.
int shortest_digits_by_printf(float v) {
    char buf[64];
    for (int p = 1; p <= 9; ++p) {
        std::snprintf(buf, sizeof buf, "%.*g", p, static_cast<double>(v));
        if (std::strtof(buf, nullptr) == v) return p;
    }
    return 9;
}

int significant_digits(const std::string& s) {
    std::size_t first = s.find_first_of("123456789");
    std::size_t last = s.find_last_of("123456789");
    if (first == std::string::npos) return 1;
    int n = 0;
    for (std::size_t i = first; i <= last; ++i)
        n += s[i] != '.';
    return n;
}

TEST(NumberText, RandomF32BitPatternsRoundTripWithShortestDigits) {
    std::mt19937 rng(20240607);
    for (int i = 0; i < 200000; ++i) {
        const float v = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
        if (!std::isfinite(v)) continue;
        const std::string s = f32(v);
        ASSERT_EQ(s.find_first_of("eE"), std::string::npos) << s;
        float back = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), back);
        ASSERT_EQ(r.ec, std::errc{}) << s;
        ASSERT_EQ(r.ptr, s.data() + s.size()) << s;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(v)) << s;
        if (i % 10 == 0) {
            ASSERT_EQ(significant_digits(s), shortest_digits_by_printf(v)) << s;
        }
    }
}

TEST(NumberText, RandomF64BitPatternsRoundTrip) {
    std::mt19937_64 rng(77);
    for (int i = 0; i < 50000; ++i) {
        const double v = std::bit_cast<double>(static_cast<std::uint64_t>(rng()));
        if (!std::isfinite(v)) continue;
        const std::string s = f64(v, false);
        double back = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), back);
        ASSERT_EQ(r.ptr, s.data() + s.size()) << s;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << s;
    }
}

TEST(NumberText, FixedRoundsTheExactBinaryValueTiesToEven) {
    struct Case {
        double v;
        int decimals;
        const char* text;
    };
    const Case cases[] = {
        // Exact ties go to the even digit.
        {0.125, 2, "0.12"},
        {0.375, 2, "0.38"},
        {0.5, 0, "0"},
        {1.5, 0, "2"},
        {2.5, 0, "2"},
        {3.5, 0, "4"},
        {-2.5, 0, "-2"},
        {0.25, 1, "0.2"},
        // Decimal "halves" that are not halves in binary round by their exact value.
        {0.15, 1, "0.1"},    // 0.1499999...
        {0.35, 1, "0.3"},    // 0.3499999...
        {2.675, 2, "2.67"},  // 2.67499999...
        {9.995, 2, "9.99"},
        {1.005, 2, "1.00"},
        {0.8666, 2, "0.87"},
        {93.46, 1, "93.5"},
        // Carries through every digit.
        {9.9951, 2, "10.00"},
        {99.96, 1, "100.0"},
        {-0.96, 0, "-1"},
        // A negative value that rounds to zero keeps its sign.
        {-0.04, 1, "-0.0"},
        {-0.5, 0, "-0"},
        {-0.0, 2, "-0.00"},
        {-12.0, 1, "-12.0"},
        {123.456, 0, "123"},
        {1e21, 0, "1000000000000000000000"},
        {0.1, 20, "0.10000000000000000555"},
        {static_cast<double>(0.1f), 10, "0.1000000015"},
        {5e-324, 3, "0.000"},
        {7.0, -3, "7"},
        {std::numeric_limits<double>::quiet_NaN(), 2, "NaN"},
        {-std::numeric_limits<double>::quiet_NaN(), 2, "NaN"},
        {std::numeric_limits<double>::infinity(), 1, "inf"},
        {-std::numeric_limits<double>::infinity(), 1, "-inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fixed(c.v, c.decimals), c.text);
    }
    const std::string max = fixed(std::numeric_limits<double>::max(), 2);
    EXPECT_EQ(max.size(), 309u + 3u);
    EXPECT_EQ(max.substr(0, 20), "17976931348623157081");
    EXPECT_EQ(max.substr(309), ".00");
    EXPECT_EQ(fixed(1.0 / 3.0, 400).size(), 402u);
}

TEST(NumberText, FixedSignedShowsPlusOnNonNegative) {
    struct Case {
        double v;
        int decimals;
        const char* text;
    };
    const Case cases[] = {
        {0.0, 1, "+0.0"},    {-0.0, 1, "-0.0"},  {0.04, 1, "+0.0"},  {-0.04, 1, "-0.0"},
        {1.25, 1, "+1.2"},   {-1.25, 1, "-1.2"}, {20.0, 0, "+20"},   {-10.0, 0, "-10"},
        {0.125, 2, "+0.12"}, {kInf, 1, "+inf"},  {-kInf, 1, "-inf"}, {kNaN, 1, "NaN"},
        {-kNaN, 1, "NaN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fixed_signed(c.v, c.decimals), c.text);
    }
}

// glibc's printf rounds the exact value with ties to even in the default rounding mode: an
// independent check over many magnitudes and precisions.
TEST(NumberText, FixedAgreesWithPrintf) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> mant(-10.0, 10.0);
    std::uniform_int_distribution<int> exp(-30, 30);
    std::uniform_int_distribution<int> places(0, 17);
    char buf[512];
    for (int i = 0; i < 50000; ++i) {
        double v = std::ldexp(mant(rng), exp(rng));
        if (i % 4 == 0) v = std::round(v * 8.0) / 8.0;  // many exact ties
        const int n = places(rng);
        std::snprintf(buf, sizeof buf, "%.*f", n, v);
        ASSERT_EQ(fixed(v, n), buf) << v << " to " << n;
    }
}

}  // namespace
