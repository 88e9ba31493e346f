#pragma once
// The SPL log: every second the level meter analyses, kept for the whole show and on disk, a file
// a day ("spl-log/YYYY-MM-DD.csv" in the data folder, named by the local date on which its
// first second began). Each line is written as it comes and the file is synced at least every
// `sync_every`, so a crash or a power cut loses at most that much; a torn last line is cut off
// when the file is opened again, and a file damaged by hand is read up to the damage, the rest
// moved beside it as "YYYY-MM-DD.csv.bad" with a notice. A folder that cannot be written is said
// once, the seconds are kept in memory meanwhile and written when it can be again.
//
// Threads: `append`, `take_notices` and the settings calls come from the owner thread; `query`
// from any thread (the connections' blocking pool); the writer thread "spl-log" owns the open
// file. The store's lists are under one mutex, held only to copy or append.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proto/spl_log.hpp"
#include "settings/engine.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace kv::engine::spl_log {

inline constexpr std::string_view kFolder = "spl-log";
inline constexpr std::string_view kHeader =
    "time_utc,offset_min,samples,laeq,lceq,lafmax,lcfmax,calibrated,marks";

// ---- the file's text ----

// "2024-06-10T19:02:03.125Z,120,48000,93.47,101.02,96.10,104.33,1,restart;clipping\n"
std::string entry_line(const proto::SplEntry& e);
// One line without its line feed; nothing for a line that is not an entry.
std::optional<proto::SplEntry> read_entry_line(std::string_view line);
// "; "-joined names of the marks: restart, input, dropout, clipping, calibration.
std::string mark_names(std::uint8_t marks);
// "2024-06-10T19:02:03.125Z"
std::string utc_text(std::int64_t time_ms);
// "2024-06-10" of the local date at `time_ms` with `offset_min`.
std::string local_date(std::int64_t time_ms, std::int32_t offset_min);

// The input and calibration the seconds after it were metered with, as a comment line:
// "# input: {} · calibration: {}" ("none" without one).
struct Source {
    std::string input;
    std::string calibration;
    bool operator==(const Source&) const = default;
};
std::string source_line(const Source& s);

// What a day's file holds, read up to its first damaged line.
struct DayText {
    std::vector<proto::SplEntry> entries;
    std::optional<Source> last_source;
    std::size_t good_bytes = 0;    // up to the end of the last line read
    bool torn = false;             // the text ends inside a line: the writer was cut short
    std::size_t damaged_line = 0;  // 1-based line that could not be read; 0 when none
};
DayText read_day(std::string_view text);

// ---- the log ----

struct Options {
    std::filesystem::path folder;  // the "spl-log" folder
    std::uint32_t keep_days = 90;
    const Clock* clock = &system_clock();
    std::chrono::milliseconds sync_every{10000};
    // A folder that failed is tried again this often.
    std::chrono::milliseconds retry_every{10000};
};

// How writing stands, for tests and the log.
struct WriterStatus {
    bool failing = false;
    std::uint64_t written = 0;  // entries written since the start
    std::uint64_t synced = 0;   // of them, synced to disk
    std::size_t pending = 0;    // waiting for the folder
};

class SplLog {
  public:
    // Removes days older than `keep_days`, reads the newest days back into memory (cutting a
    // torn tail, setting damage aside), and starts the writer. Never fails: a folder that cannot
    // be made is said by the first notice and tried again as writing goes on.
    static std::shared_ptr<SplLog> open(Options options);
    ~SplLog();
    SplLog(const SplLog&) = delete;
    SplLog& operator=(const SplLog&) = delete;

    // Logs the seconds, in order, metered from `source`; a source unlike the last one marks
    // the first of them. Returns them as logged.
    std::vector<proto::SplEntry> append(std::span<const proto::SplEntry> seconds,
                                        const Source& source);

    // The rows between two times at a resolution, from memory and, for older days, from their
    // files. Any span answers, an empty one with no rows.
    proto::SplSeries query(std::int64_t from_ms, std::int64_t to_ms,
                           proto::SplResolution resolution);

    // The newest `secs` seconds held, oldest first, as one-second rows.
    std::vector<proto::SplRow> newest(std::uint32_t secs) const;

    // Notices for every client, each said once.
    std::vector<std::string> take_notices();

    // Waits until the writer has written and synced everything appended so far, or `wait` has
    // passed; true when it has. For shutdown and tests.
    bool flush(std::chrono::milliseconds wait);
    WriterStatus status() const;

  private:
    explicit SplLog(Options options);
    void start();
    void writer_loop();
    std::vector<proto::SplEntry> read_days(std::int64_t from_ms, std::int64_t to_ms);
    // Reads a day's file; with `cut`, a torn tail is cut off and damage set aside.
    DayText load_day(const std::filesystem::path& file, bool cut);
    void notice(std::string text);

    // A line for the writer, with the day whose file it goes to.
    struct Line {
        std::string text;
        std::string date;
        bool entry = false;  // else a comment line
    };

    Options options_;
    mutable std::mutex mu_;
    // Reads of older days that may set damage aside, one at a time.
    std::mutex files_mu_;
    std::condition_variable wake_;
    std::condition_variable flushed_;
    // The newest days' seconds by local date, in the audio's order; older days are read from
    // their files.
    std::map<std::string, std::vector<proto::SplEntry>> days_;
    // The day the writer's file is for; it never goes back.
    std::string current_date_;
    std::optional<Source> last_source_;
    std::deque<Line> queue_;
    std::uint64_t appended_ = 0;
    WriterStatus status_;
    std::vector<std::string> notices_;
    bool flush_asked_ = false;
    bool stop_ = false;
    std::thread writer_;
};

}  // namespace kv::engine::spl_log
