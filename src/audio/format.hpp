#pragma once
// Sample formats of the audio layer and the conversions between their samples and f32.
//
// Twelve formats are known by number (I8 = 0 … F64 = 11); a backend format outside them is
// `Other` and keeps the backend's own name beside it. Conversions are pure functions, safe on any
// thread, and allocate nothing: the audio callbacks call them per sample.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace kv::audio {

enum class SampleFormat : std::uint8_t {
    I8,
    I16,
    I24,  // 24 bits in a 32-bit container, value in the low three bytes
    I32,
    I64,
    U8,
    U16,
    U24,  // 24 bits in a 32-bit container, value in the low three bytes
    U32,
    U64,
    F32,
    F64,
    Other,
};

inline constexpr int kKnownFormats = 12;

// "i8", "i16", "i24", … "f32", "f64"; "other" for Other.
std::string_view format_name(SampleFormat format);
// Bytes per sample; 0 for Other.
std::size_t sample_bytes(SampleFormat format);
// The format of a name format_name gives; nothing for any other text.
std::optional<SampleFormat> format_from_name(std::string_view name);

// The storage type of one sample of a known format.
template <SampleFormat F>
struct Sample;
template <>
struct Sample<SampleFormat::I8> {
    using Raw = std::int8_t;
};
template <>
struct Sample<SampleFormat::I16> {
    using Raw = std::int16_t;
};
template <>
struct Sample<SampleFormat::I24> {
    using Raw = std::int32_t;
};
template <>
struct Sample<SampleFormat::I32> {
    using Raw = std::int32_t;
};
template <>
struct Sample<SampleFormat::I64> {
    using Raw = std::int64_t;
};
template <>
struct Sample<SampleFormat::U8> {
    using Raw = std::uint8_t;
};
template <>
struct Sample<SampleFormat::U16> {
    using Raw = std::uint16_t;
};
template <>
struct Sample<SampleFormat::U24> {
    using Raw = std::uint32_t;
};
template <>
struct Sample<SampleFormat::U32> {
    using Raw = std::uint32_t;
};
template <>
struct Sample<SampleFormat::U64> {
    using Raw = std::uint64_t;
};
template <>
struct Sample<SampleFormat::F32> {
    using Raw = float;
};
template <>
struct Sample<SampleFormat::F64> {
    using Raw = double;
};

template <SampleFormat F>
using RawOf = typename Sample<F>::Raw;

namespace detail {

// Float to integer: truncated toward zero, saturated at [lo, hi], NaN gives 0. Written without
// branches for the limits, so that loops over samples stay straight.
template <class I>
inline I saturate(float x, I lo, I hi) {
    x = x == x ? x : 0.0f;
    const float flo = static_cast<float>(lo);  // a negative power of two: exact
    const float fhi = static_cast<float>(hi);
    if constexpr (std::numeric_limits<I>::digits <= 24) {
        // Both limits are exact floats.
        return static_cast<I>(std::min(std::max(x, flo), fhi));
    } else {
        // `hi` rounds up to a power of two as a float: everything from there on is `hi`.
        return x >= fhi ? hi : static_cast<I>(std::max(x, flo));
    }
}

}  // namespace detail

// One sample as f32: integers scaled by their full scale (unsigned ones around their middle),
// floats passed through with every non-finite value as 0. I24 and U24 read only the low 24 bits
// of their container: the top byte may hold anything.
template <SampleFormat F>
inline float to_f32(RawOf<F> x) {
    using enum SampleFormat;
    if constexpr (F == I8) {
        return static_cast<float>(x) * (1.0f / 128.0f);
    } else if constexpr (F == I16) {
        return static_cast<float>(x) * (1.0f / 32768.0f);
    } else if constexpr (F == I24) {
        const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(x) << 8) >> 8;
        return static_cast<float>(v) * (1.0f / 8388608.0f);
    } else if constexpr (F == I32) {
        return static_cast<float>(x) * (1.0f / 2147483648.0f);
    } else if constexpr (F == I64) {
        return static_cast<float>(x) * (1.0f / 9223372036854775808.0f);
    } else if constexpr (F == U8) {
        return static_cast<float>(static_cast<std::int8_t>(x ^ 0x80u)) * (1.0f / 128.0f);
    } else if constexpr (F == U16) {
        return static_cast<float>(static_cast<std::int16_t>(x ^ 0x8000u)) * (1.0f / 32768.0f);
    } else if constexpr (F == U24) {
        const std::uint32_t flipped = (x ^ 0x800000u) << 8;
        return static_cast<float>(static_cast<std::int32_t>(flipped) >> 8) * (1.0f / 8388608.0f);
    } else if constexpr (F == U32) {
        return static_cast<float>(static_cast<std::int32_t>(x ^ 0x80000000u)) *
               (1.0f / 2147483648.0f);
    } else if constexpr (F == U64) {
        return static_cast<float>(static_cast<std::int64_t>(x ^ 0x8000000000000000u)) *
               (1.0f / 9223372036854775808.0f);
    } else if constexpr (F == F32) {
        return std::isfinite(x) ? x : 0.0f;
    } else {
        const auto v = static_cast<float>(x);
        return std::isfinite(v) ? v : 0.0f;
    }
}

// One f32 sample in a format: scaled by full scale, truncated toward zero and saturated at the
// format's limits, NaN as the format's zero. 24-bit values saturate at their own 24-bit limits
// (1.0 must not wrap to negative full scale); U24 is the saturated I24 value + 8388608.
template <SampleFormat F>
inline RawOf<F> from_f32(float x) {
    using enum SampleFormat;
    using detail::saturate;
    if constexpr (F == I8) {
        return saturate<std::int8_t>(x * 128.0f, -128, 127);
    } else if constexpr (F == I16) {
        return saturate<std::int16_t>(x * 32768.0f, -32768, 32767);
    } else if constexpr (F == I24) {
        return saturate<std::int32_t>(x * 8388608.0f, -8388608, 8388607);
    } else if constexpr (F == I32) {
        return saturate<std::int32_t>(x * 2147483648.0f, std::numeric_limits<std::int32_t>::min(),
                                      std::numeric_limits<std::int32_t>::max());
    } else if constexpr (F == I64) {
        return saturate<std::int64_t>(x * 9223372036854775808.0f,
                                      std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::max());
    } else if constexpr (F == U8) {
        return static_cast<std::uint8_t>(from_f32<I8>(x) + 128);
    } else if constexpr (F == U16) {
        return static_cast<std::uint16_t>(static_cast<std::uint16_t>(from_f32<I16>(x)) ^ 0x8000u);
    } else if constexpr (F == U24) {
        return static_cast<std::uint32_t>(from_f32<I24>(x) + 8388608);
    } else if constexpr (F == U32) {
        return static_cast<std::uint32_t>(from_f32<I32>(x)) ^ 0x80000000u;
    } else if constexpr (F == U64) {
        return static_cast<std::uint64_t>(from_f32<I64>(x)) ^ 0x8000000000000000u;
    } else if constexpr (F == F32) {
        return x;
    } else {
        return static_cast<double>(x);
    }
}

// Calls `f.template operator()<F>()` with the known format `format` as a template argument and
// returns what it returns; `other` is returned for Other.
template <class Fn, class R>
R visit_format(SampleFormat format, Fn&& f, R other) {
    using enum SampleFormat;
    switch (format) {
        case I8:
            return f.template operator()<I8>();
        case I16:
            return f.template operator()<I16>();
        case I24:
            return f.template operator()<I24>();
        case I32:
            return f.template operator()<I32>();
        case I64:
            return f.template operator()<I64>();
        case U8:
            return f.template operator()<U8>();
        case U16:
            return f.template operator()<U16>();
        case U24:
            return f.template operator()<U24>();
        case U32:
            return f.template operator()<U32>();
        case U64:
            return f.template operator()<U64>();
        case F32:
            return f.template operator()<F32>();
        case F64:
            return f.template operator()<F64>();
        case Other:
            break;
    }
    return other;
}

}  // namespace kv::audio
