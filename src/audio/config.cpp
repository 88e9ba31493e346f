#include "audio/config.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

namespace kv::audio::audio_watcher {

int format_rank(SampleFormat format) {
    using enum SampleFormat;
    switch (format) {
        case F32:
            return 10;
        case I32:
            return 9;
        case I24:
            return 8;
        case I16:
            return 7;
        case F64:
            return 6;
        case I64:
            return 5;
        case U32:
            return 4;
        case U16:
            return 3;
        case U24:
            return 3;
        case U64:
            return 2;
        case I8:
            return 1;
        case U8:
            return 1;
        case Other:
            return 0;
    }
    return 0;
}

std::uint32_t rate_closeness(std::uint32_t w, std::uint32_t r) {
    if (w == r) return std::numeric_limits<std::uint32_t>::max();
    if (w == 0 || r == 0) return 0;
    const std::uint32_t hi = std::max(w, r);
    const std::uint32_t lo = std::min(w, r);
    if (hi % lo != 0) return 0;
    const std::uint32_t ratio = hi / lo;
    return ratio <= 100 ? 100 - ratio : 0;
}

std::uint32_t fit_rate(std::uint32_t wanted, std::uint32_t min_rate, std::uint32_t max_rate) {
    if (min_rate <= wanted && wanted <= max_rate) return wanted;
    const std::uint32_t floor = (min_rate <= 44100 && 44100 <= max_rate) ? 44100 : min_rate;
    std::uint32_t result = std::clamp(wanted, std::min(floor, max_rate), max_rate);
    std::uint32_t best = 0;
    const auto consider = [&](std::uint32_t candidate) {
        if (candidate < floor || candidate > max_rate) return;
        const std::uint32_t score = rate_closeness(wanted, candidate);
        if (score > best) {
            best = score;
            result = candidate;
        }
    };
    for (std::uint32_t i = 2; i <= 32; ++i) {
        if (wanted % i == 0) consider(wanted / i);
        consider(wanted * i);  // wraps as unsigned 32-bit arithmetic does
    }
    return result;
}

std::optional<FittedRange> best_config(std::span<const ConfigRange> ranges, std::uint32_t wanted) {
    std::optional<FittedRange> best;
    std::tuple<bool, int, std::uint32_t, std::uint16_t> best_key;
    for (const ConfigRange& range : ranges) {
        const std::uint32_t rate = fit_rate(wanted, range.min_rate, range.max_rate);
        const auto key = std::make_tuple(rate >= 44100, format_rank(range.format),
                                         rate_closeness(wanted, rate), range.channels);
        if (!best || key >= best_key) {
            best = FittedRange{&range, rate};
            best_key = key;
        }
    }
    return best;
}

}  // namespace kv::audio::audio_watcher
