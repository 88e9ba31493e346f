#include "engine/spl_log.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>
#include <utility>

#include "log/log.hpp"
#include "util/files.hpp"
#include "util/number_text.hpp"

namespace kv::engine::spl_log {

namespace fs = std::filesystem;

namespace {

spdlog::logger& log_target() {
    return log::log_target("Karvelt::engine::spl_log");
}

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::array<std::string_view, 5> kMarkNames = {"restart", "input", "dropout", "clipping",
                                                        "calibration"};
// A day's file is read whole; no day of seconds comes near this.
constexpr std::size_t kDayFileCap = std::size_t{64} << 20;
constexpr std::size_t kDaysInMemory = 3;

std::string system_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t y;
    unsigned m;
    unsigned d;
};

Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

void append_2(std::string& out, unsigned v) {
    out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

std::string date_of_days(std::int64_t days) {
    const Civil c = civil_from_days(days);
    std::string out = std::to_string(c.y);
    out.push_back('-');
    append_2(out, c.m);
    out.push_back('-');
    append_2(out, c.d);
    return out;
}

template <class T>
bool parse_int(std::string_view text, T& out) {
    if (text.empty()) return false;
    if (text.front() == '+') text.remove_prefix(1);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

bool parse_level(std::string_view text, float& out) {
    if (text == "-inf") {
        out = -std::numeric_limits<float>::infinity();
        return true;
    }
    double v = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return false;
    out = static_cast<float>(v);
    return true;
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ"
std::optional<std::int64_t> parse_utc(std::string_view t) {
    if (t.size() != 24 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
        t[16] != ':' || t[19] != '.' || t[23] != 'Z')
        return std::nullopt;
    int y = 0;
    unsigned mo = 0;
    unsigned d = 0;
    unsigned h = 0;
    unsigned mi = 0;
    unsigned s = 0;
    unsigned ms = 0;
    if (!parse_int(t.substr(0, 4), y) || !parse_int(t.substr(5, 2), mo) ||
        !parse_int(t.substr(8, 2), d) || !parse_int(t.substr(11, 2), h) ||
        !parse_int(t.substr(14, 2), mi) || !parse_int(t.substr(17, 2), s) ||
        !parse_int(t.substr(20, 3), ms))
        return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
    const std::int64_t days = days_from_civil(y, mo, d);
    return ((days * 24 + h) * 60 + mi) * 60'000 + std::int64_t{s} * 1000 + ms;
}

std::optional<std::uint8_t> parse_marks(std::string_view text) {
    std::uint8_t marks = 0;
    while (!text.empty()) {
        const std::size_t cut = text.find(';');
        const std::string_view name = text.substr(0, cut);
        const auto it = std::find(kMarkNames.begin(), kMarkNames.end(), name);
        if (it == kMarkNames.end()) return std::nullopt;
        marks |= static_cast<std::uint8_t>(1u << (it - kMarkNames.begin()));
        if (cut == std::string_view::npos) break;
        text.remove_prefix(cut + 1);
    }
    return marks;
}

// "YYYY-MM-DD.csv" → the date; nothing for any other name.
std::optional<std::string> date_of_file(const std::string& name) {
    if (name.size() != 14 || name.substr(10) != ".csv") return std::nullopt;
    const std::string date = name.substr(0, 10);
    int y = 0;
    unsigned m = 0;
    unsigned d = 0;
    if (date[4] != '-' || date[7] != '-' || !parse_int(std::string_view(date).substr(0, 4), y) ||
        !parse_int(std::string_view(date).substr(5, 2), m) ||
        !parse_int(std::string_view(date).substr(8, 2), d))
        return std::nullopt;
    return date;
}

std::vector<std::string> day_files(const fs::path& folder) {
    std::vector<std::string> dates;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (auto date = date_of_file(it->path().filename().string())) dates.push_back(*date);
    }
    std::sort(dates.begin(), dates.end());
    return dates;
}

fs::path day_path(const fs::path& folder, const std::string& date) {
    return folder / (date + ".csv");
}

constexpr std::string_view kSourcePrefix = "# input: ";
constexpr std::string_view kSourceMiddle = " \u00b7 calibration: ";

std::optional<Source> read_source_line(std::string_view line) {
    if (!line.starts_with(kSourcePrefix)) return std::nullopt;
    line.remove_prefix(kSourcePrefix.size());
    const std::size_t mid = line.rfind(kSourceMiddle);
    if (mid == std::string_view::npos) return std::nullopt;
    Source s{std::string(line.substr(0, mid)),
             std::string(line.substr(mid + kSourceMiddle.size()))};
    if (s.calibration == "none") s.calibration.clear();
    return s;
}

}  // namespace

std::string utc_text(std::int64_t time_ms) {
    const std::int64_t days = floor_div(time_ms, kDayMs);
    const std::int64_t in_day = time_ms - days * kDayMs;
    std::string out = date_of_days(days);
    out.push_back('T');
    append_2(out, static_cast<unsigned>(in_day / 3'600'000));
    out.push_back(':');
    append_2(out, static_cast<unsigned>(in_day / 60'000 % 60));
    out.push_back(':');
    append_2(out, static_cast<unsigned>(in_day / 1000 % 60));
    out.push_back('.');
    const auto ms = static_cast<unsigned>(in_day % 1000);
    out.push_back(static_cast<char>('0' + ms / 100));
    append_2(out, ms % 100);
    out.push_back('Z');
    return out;
}

std::string local_date(std::int64_t time_ms, std::int32_t offset_min) {
    return date_of_days(floor_div(time_ms + std::int64_t{offset_min} * 60'000, kDayMs));
}

std::string mark_names(std::uint8_t marks) {
    std::string out;
    for (std::size_t i = 0; i < kMarkNames.size(); ++i) {
        if (!(marks & (1u << i))) continue;
        if (!out.empty()) out.push_back(';');
        out.append(kMarkNames[i]);
    }
    return out;
}

std::string entry_line(const proto::SplEntry& e) {
    std::string out = utc_text(e.time_ms);
    out.push_back(',');
    out += std::to_string(e.offset_min);
    out.push_back(',');
    out += std::to_string(e.samples);
    for (const float v : {e.laeq, e.lceq, e.lafmax, e.lcfmax}) {
        out.push_back(',');
        if (std::isfinite(v)) {
            num::append_fixed(out, v, 2);
        } else {
            out += "-inf";
        }
    }
    out += e.calibrated ? ",1," : ",0,";
    out += mark_names(e.marks);
    out.push_back('\n');
    return out;
}

std::optional<proto::SplEntry> read_entry_line(std::string_view line) {
    std::array<std::string_view, 9> f;
    std::size_t n = 0;
    while (n < f.size()) {
        const std::size_t cut = line.find(',');
        f[n++] = line.substr(0, cut);
        if (cut == std::string_view::npos) {
            line = {};
            break;
        }
        line.remove_prefix(cut + 1);
        if (n == f.size()) return std::nullopt;  // more fields than an entry has
    }
    if (n != f.size()) return std::nullopt;
    proto::SplEntry e;
    const auto t = parse_utc(f[0]);
    if (!t) return std::nullopt;
    e.time_ms = *t;
    if (!parse_int(f[1], e.offset_min) || e.offset_min < -24 * 60 || e.offset_min > 24 * 60)
        return std::nullopt;
    if (!parse_int(f[2], e.samples)) return std::nullopt;
    if (!parse_level(f[3], e.laeq) || !parse_level(f[4], e.lceq) || !parse_level(f[5], e.lafmax) ||
        !parse_level(f[6], e.lcfmax))
        return std::nullopt;
    if (f[7] != "0" && f[7] != "1") return std::nullopt;
    e.calibrated = f[7] == "1";
    const auto marks = parse_marks(f[8]);
    if (!marks) return std::nullopt;
    e.marks = *marks;
    return e;
}

std::string source_line(const Source& s) {
    std::string out(kSourcePrefix);
    // One line, whatever the names hold.
    for (const char c : s.input)
        out.push_back(c == '\n' || c == '\r' ? ' ' : c);
    out += kSourceMiddle;
    if (s.calibration.empty()) {
        out += "none";
    } else {
        for (const char c : s.calibration)
            out.push_back(c == '\n' || c == '\r' ? ' ' : c);
    }
    out.push_back('\n');
    return out;
}

DayText read_day(std::string_view text) {
    DayText day;
    std::size_t pos = 0;
    std::size_t number = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            day.torn = true;
            break;
        }
        ++number;
        const std::string_view line = text.substr(pos, end - pos);
        if (line.starts_with('#')) {
            if (auto s = read_source_line(line)) day.last_source = std::move(*s);
        } else if (line != kHeader) {
            auto e = read_entry_line(line);
            if (!e) {
                day.damaged_line = number;
                break;
            }
            day.entries.push_back(*e);
        }
        pos = end + 1;
        day.good_bytes = pos;
    }
    return day;
}

// ---- the log ----

SplLog::SplLog(Options options) : options_(std::move(options)) {}

SplLog::~SplLog() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
}

void SplLog::notice(std::string text) {
    std::lock_guard lock(mu_);
    notices_.push_back(std::move(text));
}

DayText SplLog::load_day(const fs::path& file, bool cut) {
    auto bytes = read_regular_file(file, kDayFileCap);
    if (!bytes) {
        if (bytes.error().error != ENOENT)
            log_target().warn("spl log {} not read: {}", file.filename().string(),
                              bytes.error().message);
        return {};
    }
    DayText day = read_day(*bytes);
    if (!cut || (day.damaged_line == 0 && !day.torn)) return day;
    const std::string name = file.filename().string();
    if (day.damaged_line != 0) {
        // The lines from the damage on go beside the file, so that nothing of them is lost and
        // the file reads whole again.
        fs::path aside = file;
        aside += ".bad";
        for (int n = 2; fs::exists(aside) && n < 1000; ++n) {
            aside = file;
            aside += ".bad" + std::to_string(n);
        }
        auto kept = write_atomic(aside, std::string_view(*bytes).substr(day.good_bytes));
        if (!kept) {
            log_target().warn("spl log {} damaged at line {}, the rest not set aside: {}", name,
                              day.damaged_line, kept.error());
            return day;
        }
        notice("The SPL log of " + name.substr(0, 10) + " is damaged at line " +
               std::to_string(day.damaged_line) +
               ": it is read up to there, and the rest is kept as " + aside.filename().string());
        log_target().warn("spl log {} damaged at line {}, the rest kept as {}", name,
                          day.damaged_line, aside.filename().string());
    } else {
        log_target().info("spl log {}: a torn last line cut off", name);
    }
    if (::truncate(file.c_str(), static_cast<off_t>(day.good_bytes)) != 0) {
        log_target().warn("spl log {} not cut: {}", name, system_text(errno));
    }
    return day;
}

std::shared_ptr<SplLog> SplLog::open(Options options) {
    std::shared_ptr<SplLog> log(new SplLog(std::move(options)));
    log->start();
    return log;
}

void SplLog::start() {
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            options_.clock->wall_now().time_since_epoch())
                            .count();
    const std::int32_t offset = proto::local_offset_min(now_ms);
    // Days before the first one kept are removed, with what was set aside from them.
    const std::string oldest_kept =
        local_date(now_ms - std::int64_t{options_.keep_days - 1} * kDayMs, offset);
    std::error_code ec;
    for (fs::directory_iterator it(options_.folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() < 14 || !date_of_file(name.substr(0, 14))) continue;
        if (name.substr(0, 10) >= oldest_kept) continue;
        std::error_code removed;
        if (fs::remove(it->path(), removed)) {
            log_target().info("spl log {} removed, older than {} days", name, options_.keep_days);
        }
    }
    // The newest days come back into memory, so a restart in the middle of a show has the
    // evening at once; a torn tail or damage is dealt with before anything is appended.
    const std::vector<std::string> dates = day_files(options_.folder);
    const std::string latest_day = local_date(now_ms + kDayMs, offset);
    const std::size_t first = dates.size() > 2 ? dates.size() - 2 : 0;
    for (std::size_t i = first; i < dates.size(); ++i) {
        DayText day = load_day(day_path(options_.folder, dates[i]), true);
        if (day.last_source) last_source_ = day.last_source;
        auto& held = days_[dates[i]];
        held.insert(held.end(), day.entries.begin(), day.entries.end());
        // A day's file from a clock that was once set far ahead is kept but not written on: the
        // log would stay pinned to it.
        if (dates[i] > current_date_ && dates[i] <= latest_day) current_date_ = dates[i];
    }
    writer_ = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "spl-log");
        log::run_guarded("spl-log", [this] { writer_loop(); });
    });
}

std::vector<proto::SplEntry> SplLog::append(std::span<const proto::SplEntry> seconds,
                                            const Source& source) {
    std::vector<proto::SplEntry> logged;
    if (seconds.empty()) return logged;
    {
        std::lock_guard lock(mu_);
        bool first = true;
        for (proto::SplEntry e : seconds) {
            // A file a day; a clock set back never sends seconds to an earlier day's file, so
            // the files hold the seconds in the audio's order.
            const std::string date = local_date(e.time_ms, e.offset_min);
            if (date > current_date_) current_date_ = date;
            if (first && last_source_ != source) {
                if (last_source_) {
                    if (last_source_->input != source.input) e.marks |= proto::spl_mark::kInput;
                    if (last_source_->calibration != source.calibration)
                        e.marks |= proto::spl_mark::kCalibration;
                }
                last_source_ = source;
                queue_.push_back(Line{source_line(source), current_date_, false});
            }
            first = false;
            queue_.push_back(Line{entry_line(e), current_date_, true});
            days_[current_date_].push_back(e);
            logged.push_back(e);
            ++appended_;
        }
        while (days_.size() > kDaysInMemory)
            days_.erase(days_.begin());
    }
    wake_.notify_all();
    return logged;
}

std::vector<proto::SplEntry> SplLog::read_days(std::int64_t from_ms, std::int64_t to_ms) {
    // Local dates that may hold a second of the span: a day's margin either way covers every
    // offset and a clock set a while back.
    const std::string lo = local_date(from_ms - kDayMs, 0);
    const std::string hi = local_date(to_ms + kDayMs, 0);
    std::vector<std::string> wanted;
    std::map<std::string, std::vector<proto::SplEntry>> held;
    {
        std::lock_guard lock(mu_);
        for (const auto& [date, entries] : days_)
            if (date >= lo && date <= hi) held[date] = entries;
    }
    for (const std::string& date : day_files(options_.folder)) {
        if (date < lo || date > hi || held.count(date)) continue;
        std::lock_guard files(files_mu_);
        held[date] = load_day(day_path(options_.folder, date), true).entries;
    }
    std::vector<proto::SplEntry> out;
    for (auto& [date, entries] : held)
        out.insert(out.end(), entries.begin(), entries.end());
    return out;
}

proto::SplSeries SplLog::query(std::int64_t from_ms, std::int64_t to_ms,
                               proto::SplResolution resolution) {
    if (to_ms <= from_ms) return proto::to_series({}, from_ms, to_ms, resolution);
    const std::vector<proto::SplEntry> entries = read_days(from_ms, to_ms);
    const auto rows = proto::spl_rows(entries, from_ms, to_ms, resolution);
    return proto::to_series(rows, from_ms, to_ms, resolution);
}

std::vector<proto::SplRow> SplLog::newest(std::uint32_t secs) const {
    std::vector<proto::SplRow> rows;
    std::lock_guard lock(mu_);
    std::size_t left = secs;
    for (auto day = days_.rbegin(); day != days_.rend() && left > 0; ++day) {
        const auto& entries = day->second;
        const std::size_t take = std::min(left, entries.size());
        for (std::size_t i = entries.size() - take; i < entries.size(); ++i) {
            const auto& e = entries[i];
            rows.push_back(proto::SplRow{e.time_ms, e.offset_min, 1, e.laeq, e.lceq, e.lafmax,
                                         e.lcfmax, e.calibrated, e.marks});
        }
        // Older days go before: rotate them in front of what is there.
        std::rotate(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(take), rows.end());
        left -= take;
    }
    return rows;
}

std::vector<std::string> SplLog::take_notices() {
    std::lock_guard lock(mu_);
    return std::exchange(notices_, {});
}

WriterStatus SplLog::status() const {
    std::lock_guard lock(mu_);
    WriterStatus s = status_;
    s.pending = queue_.size();
    return s;
}

bool SplLog::flush(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    flush_asked_ = true;
    wake_.notify_all();
    const bool done = flushed_.wait_for(
        lock, wait, [&] { return status_.synced >= appended_ && queue_.empty(); });
    flush_asked_ = false;
    return done;
}

void SplLog::writer_loop() {
    using Steady = std::chrono::steady_clock;
    int fd = -1;
    std::string fd_date;
    std::size_t good_size = 0;
    bool unsynced = false;
    std::uint64_t unsynced_entries = 0;
    Steady::time_point last_sync = Steady::now();
    // After a failure the folder is tried again at `retry_at`.
    bool waiting = false;
    Steady::time_point retry_at{};
    std::string failure;

    auto close_fd = [&] {
        if (fd >= 0) ::close(fd);
        fd = -1;
        fd_date.clear();
    };
    // Opens the day's file for appending, cutting back to its last whole line.
    auto open_day = [&](const std::string& date) -> Status<> {
        close_fd();
        std::error_code ec;
        fs::create_directories(options_.folder, ec);
        if (ec) return Err(ec.message());
        const fs::path path = day_path(options_.folder, date);
        const int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
        if (f < 0) return Err(system_text(errno));
        struct stat st {};
        if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(f);
            return Err("not a regular file");
        }
        std::size_t size = static_cast<std::size_t>(st.st_size);
        if (size > 0) {
            // A line a write left unfinished (a failure, a kill) is cut off, not continued.
            char last = 0;
            if (::pread(f, &last, 1, static_cast<off_t>(size - 1)) == 1 && last != '\n') {
                std::string text(size, '\0');
                if (::pread(f, text.data(), size, 0) == static_cast<ssize_t>(size)) {
                    const std::size_t nl = text.rfind('\n');
                    size = nl == std::string::npos ? 0 : nl + 1;
                    if (::ftruncate(f, static_cast<off_t>(size)) != 0) {
                        const int e = errno;
                        ::close(f);
                        return Err(system_text(e));
                    }
                }
            }
        }
        fd = f;
        fd_date = date;
        good_size = size;
        if (size == 0) {
            const std::string head =
                "# Karvelt SPL log \u00b7 one line per second of audio \u00b7 "
                "levels in dB \u00b7 times in UTC\n" +
                std::string(kHeader) + "\n";
            if (::pwrite(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) {
                const int e = errno;
                (void)::ftruncate(fd, 0);
                close_fd();
                return Err(e ? system_text(e) : std::string("short write"));
            }
            good_size = head.size();
        }
        return ok();
    };
    auto write_line = [&](const std::string& text) -> Status<> {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done,
                                       static_cast<off_t>(good_size + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                const int e = errno;
                // Nothing of a line that failed stays: the next try writes it whole.
                (void)::ftruncate(fd, static_cast<off_t>(good_size));
                return Err(system_text(e));
            }
            if (n == 0) {
                (void)::ftruncate(fd, static_cast<off_t>(good_size));
                return Err(system_text(ENOSPC));
            }
            done += static_cast<std::size_t>(n);
        }
        good_size += text.size();
        return ok();
    };

    std::unique_lock lock(mu_);
    for (;;) {
        const auto now = Steady::now();
        const bool may_write = !queue_.empty() && (!waiting || now >= retry_at);
        const bool sync_due =
            unsynced && (flush_asked_ || stop_ || now - last_sync >= options_.sync_every);
        if (!may_write && !sync_due) {
            // Nothing to write now (or only lines for a folder that failed) and nothing unsynced.
            if (stop_) break;
            auto deadline = Steady::time_point::max();
            if (unsynced) deadline = last_sync + options_.sync_every;
            if (!queue_.empty() && waiting) deadline = std::min(deadline, retry_at);
            if (deadline == Steady::time_point::max()) {
                wake_.wait(lock);
            } else {
                wake_.wait_until(lock, deadline);
            }
            continue;
        }
        if (may_write) {
            // Lines leave the queue only once written, so a failure keeps them in order.
            std::vector<Line> batch(queue_.begin(), queue_.end());
            lock.unlock();
            std::size_t written = 0;
            std::uint64_t entries = 0;
            Status<> outcome = ok();
            for (const Line& line : batch) {
                if (fd < 0 || line.date > fd_date) {
                    if (auto opened = open_day(line.date); !opened) {
                        outcome =
                            Err("the folder " + options_.folder.string() + ": " + opened.error());
                        break;
                    }
                }
                if (auto w = write_line(line.text); !w) {
                    outcome = Err(w.error());
                    break;
                }
                ++written;
                if (line.entry) ++entries;
            }
            if (!outcome && fd >= 0 && written == 0) close_fd();
            lock.lock();
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(written));
            status_.written += entries;
            if (written > 0) {
                unsynced = true;
                unsynced_entries += entries;
            }
            if (!outcome) {
                close_fd();
                waiting = true;
                retry_at = Steady::now() + options_.retry_every;
                if (!status_.failing) {
                    status_.failing = true;
                    failure = outcome.error();
                    log_target().error("spl log not written: {}", failure);
                    notices_.push_back("The SPL log cannot be written (" + failure +
                                       "): the meter goes on, and the log is kept until it can be");
                }
            } else {
                waiting = false;
                if (status_.failing) {
                    status_.failing = false;
                    log_target().info("spl log written again");
                    notices_.push_back("The SPL log is written again");
                }
            }
            continue;
        }
        // sync_due
        lock.unlock();
        if (fd >= 0) ::fdatasync(fd);
        lock.lock();
        status_.synced += unsynced_entries;
        unsynced_entries = 0;
        unsynced = false;
        last_sync = Steady::now();
        flushed_.notify_all();
    }
    lock.unlock();
    close_fd();
}

}  // namespace kv::engine::spl_log
