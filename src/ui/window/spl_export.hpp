#pragma once
// File › Export SPL log…: the span the level view's history shows, asked of the engine at a line
// a second or a minute (the SPL log card's choice), written where the user chooses as CSV through
// the atomic writer, with its summary beside it ("<name>.summary.txt"). A task on the interface
// thread; the text is made on the pool for blocking work, the waits run on the runtime's clock.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "dravik/task.hpp"
#include "export/spl_log_text.hpp"
#include "proto/command.hpp"
#include "settings/engine.hpp"
#include "ui/panels/blocking.hpp"
#include "ui/panels/save_dialog.hpp"
#include "ui/state/window_state.hpp"

namespace kv::ui::window {

inline constexpr std::chrono::seconds kSplExportBound{30};

// The ask for the span that `span` shows of `history` (ending at its newest minute), at a line a
// second or a minute. It follows the log: an ask that does not would stop the history's seconds.
// None when the history holds nothing.
std::optional<proto::cmd::SplLog> spl_export_ask(const link::SplHistory& history,
                                                 state::SplSpan span, bool seconds);

// "SPL log 2024-06-10 2000.csv": the span's local start.
std::string spl_export_name(std::int64_t from_ms, std::int32_t offset_min);

// The summary's place beside the CSV: "show.csv" gives "show.summary.txt".
std::filesystem::path summary_path(const std::filesystem::path& csv);

// The input, its calibration and the limit as the export's header names them.
exports::SplLogHeading spl_log_heading(const settings::EngineSettings& engine);

// Notices titled "Export SPL log": a link that is down, a log with nothing in it, an engine that
// does not answer within 30 s, a write that fails.
dravik::Task<void> export_spl_log(state::WindowState s,
                                  std::shared_ptr<panels::SaveFileChooser> chooser,
                                  panels::BlockingPool pool);

}  // namespace kv::ui::window
