// The SPL log's files: lines, a day a file, a restart, a torn tail, damage by hand, clock steps,
// retention and a folder that cannot be written.
#include "engine/spl_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/spl_owner.hpp"
#include "util/clock.hpp"
#include "util/testing/scratch.hpp"

namespace kv::engine::spl_log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Milliseconds, as in time_ms: 24 * 3600 * 1000. Tests add and subtract it to reach the same time
// of day in another day's file.
constexpr std::int64_t kDay = 86400000;
// 2024-06-10 20:00:00 UTC.
constexpr std::int64_t kEvening = 1718049600000;

// The three other levels sit at different distances above laeq (7.5, 2.25 and 9 dB), so two
// columns swapped in a line would show. An laeq of 95 gives 102.5, 97.25 and 104.
proto::SplEntry second(std::int64_t t, std::uint64_t samples, float laeq = 95.0f) {
    proto::SplEntry e;
    e.time_ms = t;
    e.offset_min = 0;
    e.samples = samples;
    e.laeq = laeq;
    e.lceq = laeq + 7.5f;
    e.lafmax = laeq + 2.25f;
    e.lcfmax = laeq + 9.0f;
    e.calibrated = true;
    return e;
}

// Times run 1000 ms apart and sample counts 48000 apart, one second of audio at 48 kHz, while the
// levels cycle from 90 to 99. A test that appends several runs passes first_sample to carry the
// count on, so that order can be checked by samples even where the times jump.
std::vector<proto::SplEntry> seconds(std::int64_t from, int n, std::uint64_t first_sample = 48000) {
    std::vector<proto::SplEntry> out;
    for (int i = 0; i < n; ++i)
        out.push_back(second(from + std::int64_t{i} * 1000,
                             first_sample + static_cast<std::uint64_t>(i) * 48000,
                             90.0f + static_cast<float>(i % 10)));
    return out;
}

// Splits at newlines and drops them. "a\n" gives one line, not a second empty one, and "a\nb"
// gives two, so a missing last newline cannot be seen here and has to be checked on the raw text.
// An empty file gives no lines.
std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> out;
    const std::string text = test::get(p);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        out.push_back(text.substr(pos, end - pos));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return out;
}

// The log is handed a plain pointer to the clock, so each test declares its Fixture before the log
// and the log handle goes first. The order of members matters too: folder is built from dir. The
// folder is not created here; tests that need files in it before the start make it themselves.
struct Fixture {
    test::ScratchDir dir;
    ManualClock clock{Clock::Wall(std::chrono::milliseconds(kEvening + 3600000))};
    fs::path folder = dir / "spl-log";
    const Source pa{"USB Audio, channel 1", "mic.cal"};

    // Each call opens the log anew on the same folder and clock, which is how the tests play a
    // restart. The short retry time lets a log that failed to write recover well inside a flush of
    // 5 s.
    std::shared_ptr<SplLog> open(std::uint32_t keep_days = 90) {
        Options o;
        o.folder = folder;
        o.keep_days = keep_days;
        o.clock = &clock;
        o.retry_every = 10ms;
        return SplLog::open(o);
    }
    std::vector<proto::SplRow> all(SplLog& log) {
        return proto::from_series(
            log.query(kEvening - 30 * kDay, kEvening + 30 * kDay, proto::SplResolution::Second));
    }
};

TEST(SplLogLines, AnEntryReadsBackAndAnythingElseIsRefused) {
    // 93.466 needs rounding in every level column: 93.466, 100.966, 95.716 and 102.466 become
    // 93.47, 100.97, 95.72 and 102.47. The level read back is therefore compared with 93.47, not
    // with the value put in.
    proto::SplEntry e = second(kEvening + 125, 96000, 93.466f);
    // The offset has a column of its own and does not shift the time, which stays 20:00 in UTC.
    e.offset_min = -330;
    e.marks = proto::spl_mark::kRestart | proto::spl_mark::kClipping;
    const std::string line = entry_line(e);
    EXPECT_EQ(line,
              "2024-06-10T20:00:00.125Z,-330,96000,93.47,100.97,95.72,102.47,1,"
              "restart;clipping\n");
    // The reader takes a line without its newline, so the last character is left off.
    auto back = read_entry_line(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->time_ms, e.time_ms);
    EXPECT_EQ(back->marks, e.marks);
    EXPECT_NEAR(back->laeq, 93.47f, 1e-4f);
    // In order: nothing at all, eight fields, ten fields, a space for the T, month 13, a negative
    // sample count, a word for a level, a calibrated flag of 2 and an unknown mark. A good line
    // has nine fields, the last of them empty when there are no marks.
    for (const char* bad :
         {"", "2024-06-10T20:00:00.125Z,0,1,1,1,1,1,1",
          "2024-06-10T20:00:00.125Z,0,1,1,1,1,1,1,,extra",
          "2024-06-10 20:00:00.125Z,0,1,1,1,1,1,1,", "2024-13-10T20:00:00.125Z,0,1,1,1,1,1,1,",
          "2024-06-10T20:00:00.125Z,0,-1,1,1,1,1,1,", "2024-06-10T20:00:00.125Z,0,1,loud,1,1,1,1,",
          "2024-06-10T20:00:00.125Z,0,1,1,1,1,1,2,",
          "2024-06-10T20:00:00.125Z,0,1,1,1,1,1,1,applause"}) {
        EXPECT_FALSE(read_entry_line(bad)) << bad;
    }
}

TEST(SplLogFile, ADayIsWrittenAsItGrowsAndComesBackAfterARestart) {
    Fixture f;
    {
        auto log = f.open();
        // append returns the entries as logged, with the marks it set by comparing the source with
        // the one before.
        auto logged = log->append(seconds(kEvening, 100), f.pa);
        EXPECT_EQ(logged.front().marks, 0) << "the first source of a fresh log marks nothing";
        ASSERT_TRUE(log->flush(5s));
        EXPECT_EQ(log->status().synced, 100u);
    }
    const auto lines = lines_of(f.folder / "2024-06-10.csv");
    ASSERT_EQ(lines.size(), 103u) << "a comment, the header, the source, 100 seconds";
    EXPECT_EQ(lines[1], kHeader);
    EXPECT_EQ(lines[2], "# input: USB Audio, channel 1 \u00b7 calibration: mic.cal");
    // The next append goes straight after these bytes, so the last line has to be a whole one.
    EXPECT_TRUE(test::get(f.folder / "2024-06-10.csv").ends_with("\n"));

    auto log = f.open();
    EXPECT_EQ(f.all(*log).size(), 100u);
    // The same input after the restart marks nothing; another one marks its first second.
    auto same = log->append(seconds(kEvening + 200000, 1), f.pa);
    EXPECT_EQ(same.front().marks, 0);
    // Both the input's name and its calibration differ from the last source, hence both marks.
    auto other = log->append(seconds(kEvening + 201000, 1), Source{"USB Audio, channel 2", ""});
    EXPECT_EQ(other.front().marks, proto::spl_mark::kInput | proto::spl_mark::kCalibration);
    ASSERT_TRUE(log->flush(5s));
    const auto rows = f.all(*log);
    ASSERT_EQ(rows.size(), 102u);
    EXPECT_EQ(rows.back().marks, proto::spl_mark::kInput | proto::spl_mark::kCalibration);
    EXPECT_TRUE(log->take_notices().empty());
}

// The two kinds of damage are treated differently: a last line without its end is dropped
// silently, while a bad line with more after it moves to a .bad file and is told.
TEST(SplLogFile, ATornTailIsCutOffAndDamageIsSetAsideWithANotice) {
    Fixture f;
    fs::create_directories(f.folder);
    std::string good;
    for (const auto& e : seconds(kEvening, 10))
        good += entry_line(e);
    // A kill in the middle of a line: the line is cut off, the rest stays.
    test::put(f.folder / "2024-06-10.csv", std::string(kHeader) + "\n" + good + "2024-06-10T20:0");
    // A day edited by hand: read up to the damage, the rest kept beside it.
    std::string before;
    std::string after;
    for (const auto& e : seconds(kEvening - kDay, 5))
        before += entry_line(e);
    // These four lines are well formed, yet they go to the .bad file with the damaged one, because
    // reading stops at the first bad line.
    for (const auto& e : seconds(kEvening - kDay + 10000, 4))
        after += entry_line(e);
    const std::string damage = "2024-06-09T20:00:05.000Z,0,oops\n";
    test::put(f.folder / "2024-06-09.csv", before + damage + after);

    auto log = f.open();
    const auto rows = f.all(*log);
    // Ten seconds of the torn day and five from before the damage.
    EXPECT_EQ(rows.size(), 15u);
    EXPECT_EQ(test::get(f.folder / "2024-06-10.csv"), std::string(kHeader) + "\n" + good);
    EXPECT_EQ(test::get(f.folder / "2024-06-09.csv"), before);
    EXPECT_EQ(test::get(f.folder / "2024-06-09.csv.bad"), damage + after);
    EXPECT_EQ(log->take_notices(),
              std::vector<std::string>{"The SPL log of 2024-06-09 is damaged at line 6: it is "
                                       "read up to there, and the rest is kept as "
                                       "2024-06-09.csv.bad"});

    // Appending after the cut continues with whole lines.
    log->append(seconds(kEvening + 20000, 3, 10 * 48000), f.pa);
    ASSERT_TRUE(log->flush(5s));
    // The first log is let go before the folder is opened again. The damaged day was cut at the
    // first start, so the second start has nothing to tell.
    log.reset();
    auto again = f.open();
    EXPECT_EQ(f.all(*again).size(), 18u);
    EXPECT_TRUE(again->take_notices().empty());
}

// The wall clock stepped back an hour across midnight, then forward a day: the seconds stay in
// the audio's order, in files that never go back a day.
TEST(SplLogFile, ClockStepsNeitherReorderNorDropSeconds) {
    Fixture f;
    auto log = f.open();
    const std::int64_t midnight = kEvening + 4 * 3600000;  // 2024-06-11 00:00 UTC
    // The sample counts run on through all three runs, 1 to 30, 31 to 60 and 61 to 90 times 48000,
    // while the times go from 00:00:01 back to 23:00 and then on to the day after.
    auto before = seconds(midnight + 1000, 30, 48000);
    auto stepped_back = seconds(midnight - 3600000, 30, 31 * 48000);
    auto stepped_on = seconds(midnight + kDay + 5000, 30, 61 * 48000);
    log->append(before, f.pa);
    log->append(stepped_back, f.pa);
    log->append(stepped_on, f.pa);
    ASSERT_TRUE(log->flush(5s));

    auto samples_in = [&](const std::string& day) {
        std::vector<std::uint64_t> out;
        // Comments and the header are refused by read_entry_line, so only the seconds are
        // collected.
        for (const auto& line : lines_of(f.folder / (day + ".csv")))
            if (auto e = read_entry_line(line)) out.push_back(e->samples);
        return out;
    };
    const auto first = samples_in("2024-06-11");
    ASSERT_EQ(first.size(), 60u) << "the hour set back stays in the later day's file";
    // Entry 30, the first after the step back, must hold 31 * 48000 = 1488000. A file sorted by
    // time would begin with it instead.
    for (std::size_t i = 0; i < first.size(); ++i)
        EXPECT_EQ(first[i], 48000u * (i + 1));
    EXPECT_EQ(samples_in("2024-06-12").size(), 30u);
    EXPECT_FALSE(fs::exists(f.folder / "2024-06-10.csv"));

    log.reset();
    auto reopened = f.open();
    const auto rows = proto::from_series(
        reopened->query(midnight - kDay, midnight + 2 * kDay, proto::SplResolution::Second));
    ASSERT_EQ(rows.size(), 90u);
    EXPECT_EQ(rows[30].time_ms, midnight - 3600000) << "kept in the log's order, not the clock's";
}

// A file left by a clock once set years ahead does not pin the log after a restart.
TEST(SplLogFile, AFileFromFarAheadIsNotWrittenOnAfterAStart) {
    Fixture f;
    fs::create_directories(f.folder);
    test::put(f.folder / "2099-01-01.csv", std::string(kHeader) + "\n");
    auto log = f.open();
    log->append(seconds(kEvening + 3600000, 5), f.pa);
    ASSERT_TRUE(log->flush(5s));
    EXPECT_EQ(lines_of(f.folder / "2099-01-01.csv").size(), 1u);
    // The comment, the header, the source and five seconds.
    EXPECT_EQ(lines_of(f.folder / "2024-06-10.csv").size(), 8u);
}

TEST(SplLogFile, DaysOlderThanTheSettingAreRemovedAtStart) {
    Fixture f;
    fs::create_directories(f.folder);
    struct Day {
        const char* name;
        bool kept;
    };
    // The clock reads 2024-06-10 21:00 UTC; 90 days keep 2024-03-13 and later.
    const Day days[] = {{"2024-03-01.csv", false},     {"2024-03-12.csv", false},
                        {"2024-03-12.csv.bad", false}, {"2024-03-13.csv", true},
                        {"2024-06-10.csv", true},      {"notes.txt", true}};
    for (const Day& d : days)
        test::put(f.folder / d.name, std::string(kHeader) + "\n");
    auto log = f.open(90);
    for (const Day& d : days)
        EXPECT_EQ(fs::exists(f.folder / d.name), d.kept) << d.name;
}

// The folder is a file (as good as a full disk or a read-only folder, and binding root too):
// said once, the seconds kept, all written when the folder can be made again.
TEST(SplLogFile, AFolderThatCannotBeWrittenIsSaidOnceAndWritingResumes) {
    Fixture f;
    // A plain file at this path keeps the folder from being created.
    test::put(f.folder, "not a folder");
    auto log = f.open();
    for (int i = 0; i < 5; ++i) {
        log->append(seconds(kEvening + i * 10000, 10, static_cast<std::uint64_t>(i) * 480000),
                    f.pa);
        // Nothing can reach the disk, so flush gives up when its time is over and answers false.
        EXPECT_FALSE(log->flush(50ms));
    }
    // Taking the notices empties the list, so the later call sees only what was said since.
    const auto said = log->take_notices();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_TRUE(said[0].starts_with("The SPL log cannot be written (")) << said[0];
    EXPECT_TRUE(log->status().failing);
    EXPECT_EQ(f.all(*log).size(), 50u) << "the seconds are there to see meanwhile";

    fs::remove(f.folder);
    ASSERT_TRUE(log->flush(5s));
    EXPECT_EQ(log->take_notices(), std::vector<std::string>{"The SPL log is written again"});
    std::size_t entries = 0;
    std::uint64_t last = 0;
    for (const auto& line : lines_of(f.folder / "2024-06-10.csv")) {
        if (auto e = read_entry_line(line)) {
            // The first entry has sample count 0, the same as the starting value of last, so the
            // comparison begins with the second.
            if (entries > 0) {
                EXPECT_GT(e->samples, last);
            }
            last = e->samples;
            ++entries;
        }
    }
    // Five runs of ten, so nothing was lost during the failure or written twice by the retries.
    EXPECT_EQ(entries, 50u);
}

TEST(SplLogQuery, OlderDaysComeFromTheirFilesAndAnEmptySpanAnswersNothing) {
    Fixture f;
    fs::create_directories(f.folder);
    for (int d = 1; d <= 5; ++d) {
        std::string text = std::string(kHeader) + "\n";
        for (const auto& e : seconds(kEvening - d * kDay, 120))
            text += entry_line(e);
        test::put(f.folder / (local_date(kEvening - d * kDay, 0) + ".csv"), text);
    }
    auto log = f.open();
    // The sixth day is appended and not flushed before the query, while the five older ones exist
    // only as files.
    log->append(seconds(kEvening, 120), f.pa);
    const auto week = proto::from_series(
        log->query(kEvening - 6 * kDay, kEvening + kDay, proto::SplResolution::Minute));
    ASSERT_EQ(week.size(), 12u) << "two minutes of each of six days";
    for (std::size_t i = 1; i < week.size(); ++i)
        EXPECT_LT(week[i - 1].time_ms, week[i].time_ms);
    const auto nothing =
        log->query(kEvening - 40 * kDay, kEvening - 30 * kDay, proto::SplResolution::QuarterHour);
    EXPECT_TRUE(nothing.dt_ms.empty());
    // A span that ends before it begins gives an empty series.
    EXPECT_TRUE(log->query(kEvening, kEvening - 1, proto::SplResolution::Second).dt_ms.empty());
}

// The meter reads levels before the input's calibration offset; the log, like the cards and the
// limit, is in dB SPL.
TEST(SplLogOffset, TheOffsetIsInTheLoggedLevelsAndANewOneMarksItsFirstSecond) {
    proto::SplEntry metered = second(kEvening, 48000, 60.0f);
    metered.calibrated = false;
    // With an offset of 0 the calibrated flag stays false too; only a real offset sets it.
    const proto::SplEntry plain = owner::with_offset(metered, 0.0f);
    EXPECT_EQ(plain, metered) << "no offset, no change";
    // The offset is added to all four levels: 60, 67.5, 62.25 and 69 each rise by 34.5.
    const proto::SplEntry spl = owner::with_offset(metered, 34.5f);
    EXPECT_FLOAT_EQ(spl.laeq, 94.5f);
    EXPECT_FLOAT_EQ(spl.lceq, 102.0f);
    EXPECT_FLOAT_EQ(spl.lafmax, 96.75f);
    EXPECT_FLOAT_EQ(spl.lcfmax, 103.5f);
    EXPECT_TRUE(spl.calibrated);

    Fixture f;
    auto log = f.open();
    const Source none{"USB Audio, channel 1", ""};
    log->append(seconds(kEvening, 3), owner::with_offset(none, 0.0f));
    // The input is the same, but its calibration text goes from empty to "offset +12.0 dB", and
    // that change sets the mark on the first second only.
    const auto later = log->append(seconds(kEvening + 3000, 2), owner::with_offset(none, 12.0f));
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0].marks & proto::spl_mark::kCalibration, proto::spl_mark::kCalibration);
    EXPECT_EQ(later[1].marks, 0);
    // The offset is written with its sign and one decimal, after the calibration file's name when
    // there is one.
    EXPECT_EQ(owner::with_offset(f.pa, -3.5f).calibration, "mic.cal, offset -3.5 dB");
    EXPECT_EQ(owner::with_offset(none, 12.0f).calibration, "offset +12.0 dB");
}

}  // namespace
}  // namespace kv::engine::spl_log
