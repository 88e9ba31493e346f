#include "proto/spl_log.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

namespace kv::proto {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int32_t centi(float db) {
    if (std::isnan(db)) return 0;
    const double v = std::round(static_cast<double>(db) * 100.0);
    // The floor of a level with no energy, and a bound that no level reaches.
    return static_cast<std::int32_t>(std::clamp(v, -100000.0, 100000.0));
}

float from_centi(std::int32_t v) {
    return static_cast<float>(static_cast<double>(v) / 100.0);
}

double row_energy(const SplRow& row, settings::LimitWeighting w) {
    return spl_energy(equivalent_of(row, w));
}

}  // namespace

std::uint32_t step_secs(SplResolution r) {
    switch (r) {
        case SplResolution::Second:
            return 1;
        case SplResolution::Minute:
            return 60;
        case SplResolution::QuarterHour:
            break;
    }
    return 900;
}

double spl_energy(float db) {
    if (!std::isfinite(db)) return 0.0;
    return std::pow(10.0, static_cast<double>(db) / 10.0);
}

float spl_level(double energy) {
    // The meter's own floor: 10·log10(1e-12).
    return static_cast<float>(10.0 * std::log10(std::max(energy, 1e-12)));
}

float equivalent_of(const SplRow& row, settings::LimitWeighting w) {
    return w == settings::LimitWeighting::C ? row.lceq : row.laeq;
}

std::vector<SplRow> spl_rows(std::span<const SplEntry> entries, std::int64_t from_ms,
                             std::int64_t to_ms, SplResolution r) {
    std::vector<SplRow> rows;
    if (to_ms <= from_ms) return rows;
    const std::int64_t step_ms = std::int64_t{step_secs(r)} * 1000;
    double a = 0.0;
    double c = 0.0;
    std::int64_t slot = 0;
    auto close = [&] {
        if (rows.empty()) return;
        SplRow& row = rows.back();
        const double n = static_cast<double>(row.seconds);
        row.laeq = spl_level(a / n);
        row.lceq = spl_level(c / n);
    };
    for (const SplEntry& e : entries) {
        if (e.time_ms < from_ms || e.time_ms >= to_ms) continue;
        const std::int64_t s = floor_div(e.time_ms, step_ms);
        if (rows.empty() || s != slot || step_ms == 1000) {
            close();
            slot = s;
            a = 0.0;
            c = 0.0;
            SplRow row;
            row.time_ms = step_ms == 1000 ? e.time_ms : s * step_ms;
            row.offset_min = e.offset_min;
            row.lafmax = kNegInf;
            row.lcfmax = kNegInf;
            row.calibrated = true;
            rows.push_back(row);
        }
        SplRow& row = rows.back();
        ++row.seconds;
        a += spl_energy(e.laeq);
        c += spl_energy(e.lceq);
        row.lafmax = std::max(row.lafmax, e.lafmax);
        row.lcfmax = std::max(row.lcfmax, e.lcfmax);
        row.calibrated = row.calibrated && e.calibrated;
        row.marks |= e.marks;
    }
    close();
    return rows;
}

SplSeries to_series(std::span<const SplRow> rows, std::int64_t from_ms, std::int64_t to_ms,
                    SplResolution r) {
    SplSeries s;
    s.from_ms = from_ms;
    s.to_ms = to_ms;
    s.resolution = r;
    const std::size_t n = std::min(rows.size(), kMaxSeriesRows);
    if (n < rows.size()) s.next_ms = rows[n].time_ms;
    if (n == 0) return s;
    s.start_ms = rows.front().time_ms;
    const bool per_second = r == SplResolution::Second;
    s.dt_ms.reserve(n);
    if (!per_second) s.seconds.reserve(n);
    for (auto* column : {&s.laeq, &s.lceq, &s.lafmax, &s.lcfmax})
        column->reserve(n);
    s.marks.reserve(n);
    std::int64_t previous = s.start_ms;
    for (std::size_t i = 0; i < n; ++i) {
        const SplRow& row = rows[i];
        s.dt_ms.push_back(row.time_ms - previous);
        previous = row.time_ms;
        if (!per_second) s.seconds.push_back(row.seconds);
        s.laeq.push_back(centi(row.laeq));
        s.lceq.push_back(centi(row.lceq));
        s.lafmax.push_back(centi(row.lafmax));
        s.lcfmax.push_back(centi(row.lcfmax));
        s.marks.push_back(static_cast<std::uint8_t>((row.marks & spl_mark::kAll) |
                                                    (row.calibrated ? kCalibratedBit : 0)));
        if (i == 0 || row.offset_min != rows[i - 1].offset_min)
            s.offsets.emplace_back(static_cast<std::uint32_t>(i), row.offset_min);
    }
    return s;
}

std::vector<SplRow> from_series(const SplSeries& s) {
    const std::size_t n = s.dt_ms.size();
    const bool per_second = s.resolution == SplResolution::Second;
    if (s.laeq.size() != n || s.lceq.size() != n || s.lafmax.size() != n || s.lcfmax.size() != n ||
        s.marks.size() != n || (!per_second && s.seconds.size() != n)) {
        return {};
    }
    std::vector<SplRow> rows(n);
    std::int64_t t = s.start_ms;
    std::size_t next_offset = 0;
    std::int32_t offset = 0;
    for (std::size_t i = 0; i < n; ++i) {
        while (next_offset < s.offsets.size() && s.offsets[next_offset].first <= i)
            offset = s.offsets[next_offset++].second;
        t += s.dt_ms[i];
        SplRow& row = rows[i];
        row.time_ms = t;
        row.offset_min = offset;
        row.seconds = per_second ? 1 : s.seconds[i];
        row.laeq = from_centi(s.laeq[i]);
        row.lceq = from_centi(s.lceq[i]);
        row.lafmax = from_centi(s.lafmax[i]);
        row.lcfmax = from_centi(s.lcfmax[i]);
        row.calibrated = (s.marks[i] & kCalibratedBit) != 0;
        row.marks = static_cast<std::uint8_t>(s.marks[i] & spl_mark::kAll);
    }
    return rows;
}

std::vector<float> rolling_leq(std::span<const SplRow> rows, std::uint32_t window_secs,
                               settings::LimitWeighting w) {
    std::vector<float> out;
    out.reserve(rows.size());
    const double window = std::max<double>(window_secs, 1.0);
    // Energy sum of the rows from `first` to the newest: as few as cover the window, so only
    // the oldest of them can reach past its start.
    double sum = 0.0;
    double secs = 0.0;
    std::size_t first = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const double n = static_cast<double>(rows[i].seconds);
        sum += row_energy(rows[i], w) * n;
        secs += n;
        while (first < i && secs - static_cast<double>(rows[first].seconds) >= window) {
            secs -= static_cast<double>(rows[first].seconds);
            sum -= row_energy(rows[first], w) * static_cast<double>(rows[first].seconds);
            ++first;
        }
        double total = sum;
        double held = secs;
        if (held > window) {
            // The oldest row reaches past the window's start: only its part inside counts.
            const double over = held - window;
            total -= row_energy(rows[first], w) * over;
            held = window;
        }
        out.push_back(held > 0.0 ? spl_level(std::max(total, 0.0) / held) : kNegInf);
    }
    return out;
}

std::optional<float> minutes_left(std::span<const SplRow> rows, std::uint32_t window_secs,
                                  settings::LimitWeighting w, float limit_db, float current_db) {
    const double window = std::max<double>(window_secs, 1.0);
    const double limit = spl_energy(limit_db);
    const double now = spl_energy(current_db);
    // The newest window's seconds, newest first, as (energy, seconds) runs.
    std::vector<std::pair<double, double>> runs;
    double held = 0.0;
    double sum = 0.0;
    for (std::size_t i = rows.size(); i-- > 0 && held < window;) {
        const double n = std::min(static_cast<double>(rows[i].seconds), window - held);
        const double e = row_energy(rows[i], w);
        runs.emplace_back(e, n);
        held += n;
        sum += e * n;
    }
    // The window as the rule reads it now: what is logged, over the seconds it holds.
    if (held > 0.0 && sum / held > limit) return 0.0f;
    if (now <= limit) return std::nullopt;
    // k more seconds at `now` push the oldest k seconds out of a full window, or fill a window
    // not yet full. Find the smallest k whose mean passes the limit.
    double k = 0.0;
    double total = sum;
    double count = held;
    // Filling: the mean of (sum + k·now) / (held + k) rises toward `now`.
    if (count < window) {
        const double room = window - count;
        // (total + k·now) / (count + k) > limit  ⇔  k > (limit·count − total) / (now − limit)
        const double need = (limit * count - total) / (now - limit);
        if (need < room) return static_cast<float>(std::max(need, 0.0) / 60.0);
        k = room;
        total += room * now;
        count = window;
    }
    // Sliding: each second at `now` replaces the oldest one of the window.
    for (std::size_t j = runs.size(); j-- > 0;) {
        const auto [e, n] = runs[j];
        // Within this run the mean rises by (now − e) / window per second.
        const double gain = (now - e) / window;
        const double mean = total / window;
        if (gain > 0.0) {
            const double need = (limit - mean) / gain;
            if (need < n) return static_cast<float>((k + std::max(need, 0.0)) / 60.0);
        }
        k += n;
        total += (now - e) * n;
    }
    return static_cast<float>(k / 60.0);
}

std::int32_t local_offset_min(std::int64_t utc_ms) {
    const std::time_t t = static_cast<std::time_t>(utc_ms / 1000);
    std::tm local{};
    if (!::localtime_r(&t, &local)) return 0;
    return static_cast<std::int32_t>(local.tm_gmtoff / 60);
}

LimitState limit_state(float rolling_db, float limit_db) {
    if (std::isnan(rolling_db) || std::isnan(limit_db)) return LimitState::Below;
    if (rolling_db > limit_db) return LimitState::Over;
    if (rolling_db >= limit_db - kNearLimitDb) return LimitState::Near;
    return LimitState::Below;
}

}  // namespace kv::proto
