#include "ui/link/spl_history.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace kv::ui::link {

namespace {

constexpr std::int64_t kMinuteMs = 60'000;
// Seconds the engine stamps up to about a second and a tick before it logs them.
constexpr std::int64_t kSplitBackMs = 10'000;
// A second comes at most twice, the two within a minute or so of each other.
constexpr std::size_t kRecentKept = 256;

std::int64_t minute_of(std::int64_t t) {
    const std::int64_t q = t / kMinuteMs;
    return (t % kMinuteMs < 0 ? q - 1 : q) * kMinuteMs;
}

float max_level(float a, float b) {
    // A level that is not finite (no energy, or none measured) never wins.
    if (!std::isfinite(a)) return b;
    if (!std::isfinite(b)) return a;
    return std::max(a, b);
}

proto::SplRow row_of(const proto::SplEntry& e) {
    return proto::SplRow{e.time_ms, e.offset_min, 1,      e.laeq, e.lceq, e.lafmax,
                         e.lcfmax,  e.calibrated, e.marks};
}

bool seen(const SplHistory& h, std::int64_t t) {
    return std::find(h.recent.begin(), h.recent.end(), t) != h.recent.end();
}

void remember(SplHistory& h, std::int64_t t) {
    h.recent.push_back(t);
    if (h.recent.size() > kRecentKept)
        h.recent.erase(h.recent.begin(), h.recent.begin() + static_cast<std::ptrdiff_t>(
                                                                h.recent.size() - kRecentKept));
}

void trim_to_day(std::vector<proto::SplRow>& minutes) {
    if (minutes.empty()) return;
    const std::int64_t oldest = minutes.back().time_ms - kSplDayMs;
    const auto keep = std::find_if(minutes.begin(), minutes.end(),
                                   [&](const proto::SplRow& r) { return r.time_ms > oldest; });
    minutes.erase(minutes.begin(), keep);
}

}  // namespace

SplAsks spl_history_asks(std::int64_t now_ms) {
    const std::int64_t split = minute_of(now_ms - kSplitBackMs);
    return SplAsks{
        proto::cmd::SplLog{split - kSplDayMs, split, proto::SplResolution::Minute, true},
        proto::cmd::SplLog{split, split + kSplDayMs, proto::SplResolution::Second, true},
    };
}

SplHistory spl_history_for(const SplAsks& asks) {
    SplHistory h;
    h.split_ms = asks.day.to_ms;
    return h;
}

bool answers_history(const SplHistory& h, const proto::SplSeries& s) {
    if (h.split_ms == 0) return false;
    if (s.resolution == proto::SplResolution::Minute)
        return !h.day_answered && s.from_ms == h.split_ms - kSplDayMs && s.to_ms == h.split_ms;
    if (s.resolution == proto::SplResolution::Second)
        return !h.seconds_answered && s.from_ms == h.split_ms && s.to_ms == h.split_ms + kSplDayMs;
    return false;
}

void add_second(std::vector<proto::SplRow>& minutes, const proto::SplRow& s) {
    const std::int64_t grid = minute_of(s.time_ms);
    auto at = minutes.end();
    while (at != minutes.begin() && std::prev(at)->time_ms > grid)
        --at;
    if (at != minutes.begin() && std::prev(at)->time_ms == grid) {
        proto::SplRow& row = *std::prev(at);
        const double n = row.seconds;
        row.laeq = proto::spl_level((proto::spl_energy(row.laeq) * n + proto::spl_energy(s.laeq)) /
                                    (n + 1.0));
        row.lceq = proto::spl_level((proto::spl_energy(row.lceq) * n + proto::spl_energy(s.lceq)) /
                                    (n + 1.0));
        row.lafmax = max_level(row.lafmax, s.lafmax);
        row.lcfmax = max_level(row.lcfmax, s.lcfmax);
        row.calibrated = row.calibrated && s.calibrated;
        row.marks |= s.marks;
        row.offset_min = s.offset_min;
        row.seconds += 1;
        return;
    }
    proto::SplRow row = s;
    row.time_ms = grid;
    row.seconds = 1;
    minutes.insert(at, row);
}

void take_answer(SplHistory& h, const proto::SplSeries& series) {
    const std::vector<proto::SplRow> rows = proto::from_series(series);
    if (series.resolution == proto::SplResolution::Minute) {
        h.day_answered = true;
        // Rows before the split come only from this answer; those after it only from seconds.
        std::vector<proto::SplRow> merged;
        merged.reserve(rows.size() + h.minutes.size());
        for (const proto::SplRow& r : rows)
            if (r.time_ms < h.split_ms) merged.push_back(r);
        for (const proto::SplRow& r : h.minutes)
            if (r.time_ms >= h.split_ms) merged.push_back(r);
        h.minutes = std::move(merged);
    } else {
        h.seconds_answered = true;
        for (const proto::SplRow& r : rows) {
            if (seen(h, r.time_ms)) continue;
            remember(h, r.time_ms);
            add_second(h.minutes, r);
        }
    }
    trim_to_day(h.minutes);
}

bool take_second(SplHistory& h, const proto::delta::SplSecond& second) {
    h.now = second;
    const std::int64_t t = second.entry.time_ms;
    if (seen(h, t)) return false;
    remember(h, t);
    add_second(h.minutes, row_of(second.entry));
    trim_to_day(h.minutes);
    return true;
}

}  // namespace kv::ui::link
