#pragma once
// What the user chose in the level view's history: the span it shows, and whether the SPL log's
// export writes a line a second or a minute. The window's own, not the engine's; kept while the
// window is open. Interface thread only, as every signal.
#include <array>
#include <cstdint>
#include <string_view>

namespace kv::ui::state {

enum class SplSpan : std::uint8_t { TenMinutes, Hour, FourHours, Day };

struct SplSpanInfo {
    SplSpan span;
    std::int64_t ms;
    std::string_view label;  // the zoom button's text
    std::string_view name;   // its accessible name
};
inline constexpr std::array<SplSpanInfo, 4> kSplSpans{{
    {SplSpan::TenMinutes, 600'000, "10 min", "Show the last 10 minutes"},
    {SplSpan::Hour, 3'600'000, "1 h", "Show the last hour"},
    {SplSpan::FourHours, 14'400'000, "4 h", "Show the last 4 hours"},
    {SplSpan::Day, 86'400'000, "Day", "Show the whole day"},
}};

constexpr const SplSpanInfo& span_info(SplSpan s) {
    return kSplSpans[static_cast<std::size_t>(s)];
}

struct SplChoice {
    SplSpan span = SplSpan::FourHours;
    bool export_seconds = false;  // else a line a minute
    bool operator==(const SplChoice&) const = default;
};

}  // namespace kv::ui::state
