#include "export/spl_log_text.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <vector>

#include "util/number_text.hpp"

namespace kv::exports {

namespace {

constexpr std::string_view kEol = "\r\n";

std::string csv_field(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string level(float db) {
    return std::isfinite(db) ? num::fixed(db, 2) : std::string();
}

std::string offset_text(std::int32_t offset_min) {
    const std::int32_t a = std::abs(offset_min);
    std::string out = offset_min < 0 ? "UTC-" : "UTC+";
    out += std::to_string(a / 60 / 10) + std::to_string(a / 60 % 10) + ":" +
           std::to_string(a % 60 / 10) + std::to_string(a % 10);
    return out;
}

std::string utc_text(std::int64_t time_ms) {
    // The local text with no offset, in ISO form.
    std::string t = local_time_text(time_ms, 0);
    t[10] = 'T';
    return t + "Z";
}

std::string names_of(std::uint8_t marks) {
    static constexpr std::string_view kNames[] = {"restart", "input", "dropout", "clipping",
                                                  "calibration"};
    std::string out;
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        if (!(marks & (1u << i))) continue;
        if (!out.empty()) out.push_back(';');
        out.append(kNames[i]);
    }
    return out;
}

std::string weighting_letter(settings::LimitWeighting w) {
    return w == settings::LimitWeighting::C ? "C" : "A";
}

std::int64_t row_end(const proto::SplRow& row) {
    // A row at 1 s spans its second; a longer one its step on the grid (60 or 900 s), of
    // which `seconds` were logged. Rows longer than a second end at their grid step's end.
    const std::int64_t span = row.seconds <= 1 ? 1000 : (row.seconds <= 60 ? 60000 : 900000);
    return row.time_ms + span;
}

// The highest rolling level over `window` seconds among the rows at which a whole window is
// logged.
std::optional<SplPeak> highest(std::span<const proto::SplRow> rows, std::uint32_t window,
                               settings::LimitWeighting w) {
    const auto rolling = proto::rolling_leq(rows, window, w);
    std::optional<SplPeak> best;
    std::uint64_t held = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        held += rows[i].seconds;
        if (held < window) continue;
        if (!best || rolling[i] > best->db) {
            best = SplPeak{rolling[i], row_end(rows[i]), rows[i].offset_min};
        }
    }
    return best;
}

}  // namespace

std::string limit_text(const settings::SplLimit& limit) {
    return "L" + weighting_letter(limit.weighting) + "eq," + std::to_string(limit.window_min) +
           "min " + num::fixed(limit.level_db, 1) + " dB";
}

std::string local_time_text(std::int64_t time_ms, std::int32_t offset_min) {
    const std::int64_t local = time_ms + std::int64_t{offset_min} * 60000;
    const std::int64_t secs = local >= 0 ? local / 1000 : (local - 999) / 1000;
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char out[32];
    const std::size_t n = std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(out, n);
}

std::string spl_log_csv(std::span<const proto::SplRow> rows, proto::SplResolution resolution,
                        const SplLogHeading& heading) {
    const std::uint32_t window = heading.limit.window_min * 60;
    const auto rolling = proto::rolling_leq(rows, window, heading.limit.weighting);
    std::string out;
    out.reserve(128 + rows.size() * 110);
    auto line = [&](std::initializer_list<std::string> fields) {
        bool first = true;
        for (const std::string& f : fields) {
            if (!first) out.push_back(',');
            out += csv_field(f);
            first = false;
        }
        out += kEol;
    };
    line({"Karvelt SPL log"});
    line({"Input", heading.input});
    line({"Calibration", heading.calibration.empty() ? "none" : heading.calibration});
    line({"Weighting", weighting_letter(heading.limit.weighting)});
    line({"Limit", limit_text(heading.limit)});
    line({"Resolution", resolution == proto::SplResolution::Second ? "1 s" : "1 min"});
    if (!rows.empty()) line({"Times", "local, " + offset_text(rows.front().offset_min)});
    out += kEol;
    const std::string rolling_name = "L" + weighting_letter(heading.limit.weighting) + "eq " +
                                     std::to_string(heading.limit.window_min) + " min rolling (dB)";
    line({"Local time", "UTC", "Seconds", "LAeq (dB)", "LCeq (dB)", "LAFmax (dB)", "LCFmax (dB)",
          rolling_name, "Calibrated", "Marks"});
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const proto::SplRow& r = rows[i];
        line({local_time_text(r.time_ms, r.offset_min), utc_text(r.time_ms),
              std::to_string(r.seconds), level(r.laeq), level(r.lceq), level(r.lafmax),
              level(r.lcfmax), level(rolling[i]), r.calibrated ? "yes" : "no", names_of(r.marks)});
    }
    return out;
}

std::optional<SplSummary> summarize(std::span<const proto::SplRow> rows,
                                    const settings::SplLimit& limit) {
    if (rows.empty()) return std::nullopt;
    SplSummary s;
    s.start_ms = rows.front().time_ms;
    s.offset_min = rows.front().offset_min;
    double a = 0.0;
    double c = 0.0;
    double secs = 0.0;
    for (const auto& r : rows) {
        s.end_ms = std::max(s.end_ms, row_end(r));
        a += proto::spl_energy(r.laeq) * r.seconds;
        c += proto::spl_energy(r.lceq) * r.seconds;
        secs += r.seconds;
    }
    s.laeq = proto::spl_level(a / secs);
    s.lceq = proto::spl_level(c / secs);
    s.highest_15 = highest(rows, 900, limit.weighting);
    s.highest_60 = highest(rows, 3600, limit.weighting);
    const auto rolling = proto::rolling_leq(rows, limit.window_min * 60, limit.weighting);
    double over = 0.0;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rolling[i] > limit.level_db) over += rows[i].seconds;
    s.minutes_over = static_cast<std::uint32_t>(std::ceil(over / 60.0));
    return s;
}

std::string spl_summary_text(const SplSummary& s, const SplLogHeading& heading) {
    auto peak = [&](const std::optional<SplPeak>& p, std::string_view name, std::string_view mins) {
        if (!p) {
            return std::string(name) + ": not reached, the span is shorter than " +
                   std::string(mins) + " min";
        }
        return std::string(name) + ": " + num::fixed(p->db, 1) + " dB, ending " +
               local_time_text(p->end_ms, p->offset_min).substr(11, 5);
    };
    const std::string w = weighting_letter(heading.limit.weighting);
    std::string out = "Karvelt SPL log summary\n";
    out += "Input: " + heading.input + " \u00b7 calibration: " +
           (heading.calibration.empty() ? std::string("none") : heading.calibration) + "\n";
    out += "From " + local_time_text(s.start_ms, s.offset_min).substr(0, 16) + " to " +
           local_time_text(s.end_ms, s.offset_min).substr(0, 16) + " (" +
           offset_text(s.offset_min) + ")\n";
    out += "LAeq over the span: " + num::fixed(s.laeq, 1) +
           " dB \u00b7 LCeq: " + num::fixed(s.lceq, 1) + " dB\n";
    out += peak(s.highest_15, "Highest L" + w + "eq,15min", "15") + "\n";
    out += peak(s.highest_60, "Highest L" + w + "eq,60min", "60") + "\n";
    out += "Limit " + limit_text(heading.limit) + ": " + std::to_string(s.minutes_over) +
           (s.minutes_over == 1 ? " minute" : " minutes") + " over\n";
    return out;
}

}  // namespace kv::exports
