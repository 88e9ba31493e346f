// Sample conversions to and from f32 for the twelve formats.
#include "audio/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace kv::audio {
namespace {

using enum SampleFormat;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Inputs: raw sample → f32.
TEST(ToF32, IntegerFormats) {
    EXPECT_EQ(to_f32<I8>(-128), -1.0f);
    EXPECT_EQ(to_f32<I8>(64), 0.5f);
    EXPECT_EQ(to_f32<I16>(-32768), -1.0f);
    EXPECT_EQ(to_f32<I16>(16384), 0.5f);
    EXPECT_EQ(to_f32<I16>(32767), 32767.0f / 32768.0f);
    EXPECT_EQ(to_f32<I24>(-8388608), -1.0f);
    EXPECT_EQ(to_f32<I24>(8388607), 8388607.0f / 8388608.0f);
    EXPECT_EQ(to_f32<I32>(std::numeric_limits<std::int32_t>::min()), -1.0f);
    EXPECT_EQ(to_f32<I32>(1 << 30), 0.5f);
    EXPECT_EQ(to_f32<I64>(std::numeric_limits<std::int64_t>::min()), -1.0f);
    EXPECT_EQ(to_f32<I64>(std::int64_t{1} << 62), 0.5f);
    EXPECT_EQ(to_f32<U8>(0), -1.0f);
    EXPECT_EQ(to_f32<U8>(128), 0.0f);
    EXPECT_EQ(to_f32<U8>(255), 127.0f / 128.0f);
    EXPECT_EQ(to_f32<U16>(0), -1.0f);
    EXPECT_EQ(to_f32<U16>(32768), 0.0f);
    EXPECT_EQ(to_f32<U16>(65535), 32767.0f / 32768.0f);
    EXPECT_EQ(to_f32<U24>(0), -1.0f);
    EXPECT_EQ(to_f32<U24>(8388608), 0.0f);
    EXPECT_EQ(to_f32<U24>(16777215), 8388607.0f / 8388608.0f);
    EXPECT_EQ(to_f32<U32>(0), -1.0f);
    EXPECT_EQ(to_f32<U32>(0x80000000u), 0.0f);
    EXPECT_EQ(to_f32<U64>(0), -1.0f);
    EXPECT_EQ(to_f32<U64>(0x8000000000000000u), 0.0f);
    EXPECT_EQ(to_f32<U64>(0xC000000000000000u), 0.5f);
}

TEST(ToF32, TwentyFourBitsIgnoreTheTopByte) {
    // Backends may leave anything in the container's top byte; bit 23 is the sign.
    EXPECT_EQ(to_f32<I24>(static_cast<std::int32_t>(0x00800000)), -1.0f);
    EXPECT_EQ(to_f32<I24>(static_cast<std::int32_t>(0xAB400000)), 0.5f);
    EXPECT_EQ(to_f32<I24>(static_cast<std::int32_t>(0x7FFFFFFF)), -1.0f / 8388608.0f);
    EXPECT_EQ(to_f32<I24>(static_cast<std::int32_t>(0xFF000001)), 1.0f / 8388608.0f);
    EXPECT_EQ(to_f32<U24>(0xFF800000u), 0.0f);
    EXPECT_EQ(to_f32<U24>(0x12000000u), -1.0f);
}

TEST(ToF32, FloatsPassAndNonFiniteBecomesZero) {
    EXPECT_EQ(to_f32<F32>(0.25f), 0.25f);
    EXPECT_EQ(to_f32<F32>(-1.5f), -1.5f);  // floats are not limited on the way in
    EXPECT_EQ(to_f32<F32>(kNaN), 0.0f);
    EXPECT_EQ(to_f32<F32>(kInf), 0.0f);
    EXPECT_EQ(to_f32<F32>(-kInf), 0.0f);
    EXPECT_EQ(to_f32<F64>(0.1), 0.1f);    // nearest single
    EXPECT_EQ(to_f32<F64>(1e300), 0.0f);  // overflows single precision
    EXPECT_EQ(to_f32<F64>(std::numeric_limits<double>::quiet_NaN()), 0.0f);
}

// Outputs: f32 → raw sample, truncated toward zero and saturated.
TEST(FromF32, ScalesTruncatesAndSaturates) {
    EXPECT_EQ(from_f32<I8>(0.5f), 64);
    EXPECT_EQ(from_f32<I8>(1.0f), 127);
    EXPECT_EQ(from_f32<I8>(-1.0f), -128);
    EXPECT_EQ(from_f32<I8>(-2.0f), -128);
    EXPECT_EQ(from_f32<I8>(0.0117f), 1);  // 1.4976 truncates to 1
    EXPECT_EQ(from_f32<I8>(-0.0117f), -1);
    EXPECT_EQ(from_f32<I16>(1.0f), 32767);
    EXPECT_EQ(from_f32<I16>(-1.0f), -32768);
    EXPECT_EQ(from_f32<I16>(0.5f), 16384);
    EXPECT_EQ(from_f32<I32>(1.0f), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(from_f32<I32>(-1.0f), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(from_f32<I32>(0.5f), 1 << 30);
    EXPECT_EQ(from_f32<I64>(1.0f), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(from_f32<I64>(-1.0f), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(from_f32<I64>(0.5f), std::int64_t{1} << 62);
    EXPECT_EQ(from_f32<U8>(-1.0f), 0);
    EXPECT_EQ(from_f32<U8>(0.0f), 128);
    EXPECT_EQ(from_f32<U8>(1.0f), 255);
    EXPECT_EQ(from_f32<U16>(0.0f), 32768);
    EXPECT_EQ(from_f32<U16>(1.0f), 65535);
    EXPECT_EQ(from_f32<U16>(-1.0f), 0);
    EXPECT_EQ(from_f32<U32>(0.0f), 0x80000000u);
    EXPECT_EQ(from_f32<U32>(1.0f), 0xFFFFFFFFu);
    EXPECT_EQ(from_f32<U32>(-1.0f), 0u);
    EXPECT_EQ(from_f32<U64>(0.0f), 0x8000000000000000u);
    EXPECT_EQ(from_f32<U64>(1.0f), 0xFFFFFFFFFFFFFFFFu);
    EXPECT_EQ(from_f32<F32>(-0.75f), -0.75f);
    EXPECT_EQ(from_f32<F64>(0.1f), static_cast<double>(0.1f));
}

TEST(FromF32, TwentyFourBitsSaturateAtTheirOwnLimits) {
    // 1.0 × 8388608 lies outside 24 bits; written unsaturated it plays as negative full scale.
    EXPECT_EQ(from_f32<I24>(1.0f), 8388607);
    EXPECT_EQ(from_f32<I24>(1.5f), 8388607);
    EXPECT_EQ(from_f32<I24>(-1.0f), -8388608);
    EXPECT_EQ(from_f32<I24>(-3.0f), -8388608);
    EXPECT_EQ(from_f32<I24>(0.5f), 4194304);
    EXPECT_EQ(from_f32<U24>(1.0f), 16777215u);
    EXPECT_EQ(from_f32<U24>(-1.0f), 0u);
    EXPECT_EQ(from_f32<U24>(0.0f), 8388608u);
    // What the 24-bit output writes reads back below full scale, never as −1.
    EXPECT_EQ(to_f32<I24>(from_f32<I24>(1.0f)), 8388607.0f / 8388608.0f);
}

TEST(FromF32, NaNIsTheFormatsZero) {
    EXPECT_EQ(from_f32<I8>(kNaN), 0);
    EXPECT_EQ(from_f32<I16>(kNaN), 0);
    EXPECT_EQ(from_f32<I24>(kNaN), 0);
    EXPECT_EQ(from_f32<I32>(kNaN), 0);
    EXPECT_EQ(from_f32<I64>(kNaN), 0);
    EXPECT_EQ(from_f32<U8>(kNaN), 128);
    EXPECT_EQ(from_f32<U16>(kNaN), 32768);
    EXPECT_EQ(from_f32<U24>(kNaN), 8388608u);
    EXPECT_EQ(from_f32<U32>(kNaN), 0x80000000u);
    EXPECT_EQ(from_f32<U64>(kNaN), 0x8000000000000000u);
    EXPECT_EQ(from_f32<I16>(kInf), 32767);
    EXPECT_EQ(from_f32<I16>(-kInf), -32768);
}

TEST(FromF32, RoundTripOfEveryIntegerFormatKeepsHalfScale) {
    // One pass per format through visit_format: a value written and read back in each format.
    for (int f = 0; f < kKnownFormats; ++f) {
        const auto format = static_cast<SampleFormat>(f);
        const float back = visit_format(
            format, [&]<SampleFormat F>() { return to_f32<F>(from_f32<F>(-0.5f)); }, 1.0f);
        EXPECT_EQ(back, -0.5f) << format_name(format);
    }
    EXPECT_EQ(visit_format(
                  Other, []<SampleFormat F>() { return 0.0f; }, 7.0f),
              7.0f);
}

TEST(FormatNames, RoundTripAndSizes) {
    for (int f = 0; f < kKnownFormats; ++f) {
        const auto format = static_cast<SampleFormat>(f);
        EXPECT_EQ(format_from_name(format_name(format)), format);
    }
    EXPECT_EQ(format_from_name("S24_3LE"), std::nullopt);
    EXPECT_EQ(sample_bytes(I24), 4u);
    EXPECT_EQ(sample_bytes(U8), 1u);
    EXPECT_EQ(sample_bytes(F64), 8u);
    EXPECT_EQ(sample_bytes(Other), 0u);
}

}  // namespace
}  // namespace kv::audio
