/*
 * Collects one span of the engine's SPL log, turns it into CSV and summary texts and saves both.
 * The span goes out as one or more asks, each answer is looked for in the window state's
 * `spl_answer` signal, and the rows of successive answers pile up in one vector. Signals are read
 * on the interface thread alone: the pool's job gets its own rows, resolution and heading. The
 * summary is written last, because its place follows from the path the CSV was saved under.
 */
#include "ui/window/spl_export.hpp"

#include <utility>
#include <vector>

#include "dravik/runtime.hpp"
#include "log/log.hpp"
#include "ui/link/commands.hpp"
#include "ui/window/project_flows.hpp"
#include "util/files.hpp"
#include "util/number_text.hpp"

namespace kv::ui::window {

namespace {

constexpr std::string_view kTitle = "Export SPL log";
constexpr std::int64_t kMinuteMs = 60'000;

struct Texts {
    std::string csv;
    std::string summary;
};

// The answer signal is not tied to one ask, so an answer counts only if it repeats the ask's
// start, end and resolution exactly.
bool answers(const proto::SplSeries& s, const proto::cmd::SplLog& ask) {
    return s.from_ms == ask.from_ms && s.to_ms == ask.to_ms && s.resolution == ask.resolution;
}

}  // namespace

std::optional<proto::cmd::SplLog> spl_export_ask(const link::SplHistory& history,
                                                 state::SplSpan span, bool seconds) {
    if (history.minutes.empty()) return std::nullopt;
    // A minute is stamped with its start, so one more minute takes in the whole of the newest: a
    // newest minute at 7,200,000 ends the span at 7,260,000, and a span of 3,600,000 ms then
    // starts at 3,660,000. The start is not clamped to the oldest minute held.
    const std::int64_t end = history.minutes.back().time_ms + kMinuteMs;
    return proto::cmd::SplLog{end - state::span_info(span).ms, end,
                              seconds ? proto::SplResolution::Second : proto::SplResolution::Minute,
                              true};
}

std::string spl_export_name(std::int64_t from_ms, std::int32_t offset_min) {
    // "2024-06-10 20:00:00" to "2024-06-10 2000"
    const std::string t = exports::local_time_text(from_ms, offset_min);
    // Cuts by position: date at 0, hour at 11, minute at 14. The colons drop out, which Windows
    // would not take in a file name; a text shorter than 14 characters would make substr throw.
    return "SPL log " + t.substr(0, 10) + " " + t.substr(11, 2) + t.substr(14, 2) + ".csv";
}

std::filesystem::path summary_path(const std::filesystem::path& csv) {
    std::filesystem::path out = csv;
    // Replaces the last extension only: "show.v2.csv" gives "show.v2.summary.txt".
    out.replace_extension(".summary.txt");
    return out;
}

exports::SplLogHeading spl_log_heading(const settings::EngineSettings& engine) {
    const settings::Input& in = engine.spl_input;
    exports::SplLogHeading h;
    // Channels are stored from 0 and shown from 1.
    h.input = (in.device_name.empty() ? in.device : in.device_name) + ", channel " +
              std::to_string(in.mic_channel + 1);
    h.calibration = std::filesystem::path(in.mic_cal_path).filename().string();
    // The log's levels carry the offset: the header says which.
    if (engine.spl_offset_db != 0.0f) {
        const std::string offset = "offset " + num::fixed_signed(engine.spl_offset_db, 1) + " dB";
        // An empty calibration path has an empty file name, so the offset then stands alone,
        // without a leading comma.
        h.calibration = h.calibration.empty() ? offset : h.calibration + ", " + offset;
    }
    h.limit = engine.spl_limit;
    return h;
}

dravik::Task<void> export_spl_log(state::WindowState s,
                                  std::shared_ptr<panels::SaveFileChooser> chooser,
                                  panels::BlockingPool pool) {
    if (!link::link_connected.load()) {
        state::show_notice(s.dialog, std::string(kTitle), kNotConnected);
        co_return;
    }
    const state::SplChoice choice = s.spl_choice.peek();
    std::optional<proto::cmd::SplLog> ask =
        spl_export_ask(s.link.spl_history.peek(), choice.span, choice.export_seconds);
    if (!ask) {
        state::show_notice(s.dialog, std::string(kTitle), "The SPL log holds nothing yet.");
        co_return;
    }
    // Kept apart because the loop below moves the ask's start forward and finally clears the ask,
    // while the CSV needs the resolution and the file name the first start.
    const proto::SplResolution resolution = ask->resolution;
    const std::int64_t from = ask->from_ms;

    // An answer holds at most a day at 1 s; the rest comes from where it stopped.
    std::vector<proto::SplRow> rows;
    while (ask) {
        // Must be read before the ask is sent: an answer already in the signal, even one for the
        // same span, then does not pass as the new one.
        const std::uint64_t before = s.link.spl_answer.peek().counter;
        const dravik::TimePoint asked = dravik::now();
        link::send_if_connected(link::LinkMessage(proto::Command(*ask)));
        std::optional<proto::SplSeries> got;
        while (!got) {
            co_await dravik::sleep(kProjectLook);
            const link::SplAnswer& last = s.link.spl_answer.peek();
            if (last.counter != before && answers(last.series, *ask)) {
                got = last.series;
            } else if (dravik::now() - asked > kSplExportBound) {
                state::show_notice(s.dialog, std::string(kTitle), "No answer from the engine.");
                co_return;
            }
        }
        for (proto::SplRow& r : proto::from_series(*got))
            rows.push_back(std::move(r));
        // The end stays and the start moves up to where the answer stopped. A `next_ms` of 0 ends
        // the loop, and so does one that does not advance, which would otherwise ask for the same
        // piece forever.
        if (got->next_ms != 0 && got->next_ms > ask->from_ms)
            ask->from_ms = got->next_ms;
        else
            ask.reset();
    }
    if (rows.empty()) {
        state::show_notice(s.dialog, std::string(kTitle),
                           "The SPL log holds nothing in this span.");
        co_return;
    }

    const exports::SplLogHeading heading = spl_log_heading(s.link.settings.peek());
    // Read before the rows are moved into the job; the check above guarantees a first row.
    const std::int32_t offset = rows.front().offset_min;
    // A day at 1 s is some megabytes of text: made off the interface thread.
    dravik::Task<std::optional<Texts>> making = panels::run_blocking<Texts>(
        pool, "spl log export", [rows = std::move(rows), resolution, heading]() {
            Texts t;
            t.csv = exports::spl_log_csv(rows, resolution, heading);
            if (auto summary = exports::summarize(rows, heading.limit))
                t.summary = exports::spl_summary_text(*summary, heading);
            return t;
        });
    std::optional<Texts> made = co_await std::move(making);
    if (!made || !chooser) co_return;

    panels::SaveRequest request{std::string(kTitle), spl_export_name(from, offset),
                                panels::SaveFilter{"CSV", {"csv"}}};
    // Moves out the CSV text alone; `made->summary` is still needed after the dialog.
    dravik::Task<panels::SaveOutcome> saving =
        panels::save_file_dialog(std::move(chooser), std::move(request), std::move(made->csv));
    const panels::SaveOutcome outcome = co_await std::move(saving);
    if (const auto* failed = std::get_if<panels::save::Failed>(&outcome)) {
        state::show_notice(s.dialog, "Export failed", failed->error);
        co_return;
    }
    const auto* saved = std::get_if<panels::save::Saved>(&outcome);
    // Neither failed nor saved: the export ends without a notice or a summary.
    if (!saved) co_return;
    const std::filesystem::path beside = summary_path(saved->path);
    if (auto written = write_atomic(beside, made->summary); !written) {
        state::show_notice(s.dialog, "Export failed", written.error());
        co_return;
    }
    log::log_target("karvelt::window").info("SPL log exported: {}", saved->path);
}

}  // namespace kv::ui::window
