#include "audio/format.hpp"

#include <array>

namespace kv::audio {

namespace {

struct FormatInfo {
    std::string_view name;
    std::size_t bytes;
};

constexpr std::array<FormatInfo, kKnownFormats + 1> kFormats{{
    {"i8", 1},
    {"i16", 2},
    {"i24", 4},
    {"i32", 4},
    {"i64", 8},
    {"u8", 1},
    {"u16", 2},
    {"u24", 4},
    {"u32", 4},
    {"u64", 8},
    {"f32", 4},
    {"f64", 8},
    {"other", 0},
}};

}  // namespace

std::string_view format_name(SampleFormat format) {
    return kFormats[static_cast<std::size_t>(format)].name;
}

std::size_t sample_bytes(SampleFormat format) {
    return kFormats[static_cast<std::size_t>(format)].bytes;
}

std::optional<SampleFormat> format_from_name(std::string_view name) {
    for (int i = 0; i < kKnownFormats; ++i) {
        if (kFormats[static_cast<std::size_t>(i)].name == name) return static_cast<SampleFormat>(i);
    }
    return std::nullopt;
}

}  // namespace kv::audio
