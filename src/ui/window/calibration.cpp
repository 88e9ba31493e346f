/*
 * Lets the user pick a calibration file, checks its size and contents, and sends its text to the
 * engine; removal asks a question first. Both tasks suspend at a dialog and resume with its
 * answer, and a cancelled chooser ends the task without a message. Failures to read end in a
 * notice, while a readable file reaches the engine whether or not it parses here.
 */
#include "ui/window/calibration.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "proto/command.hpp"
#include "strip/miccal.hpp"
#include "ui/link/commands.hpp"
#include "util/number_text.hpp"
#include "util/utf8.hpp"

namespace kv::ui::window {

std::optional<std::string> calibration_summary(std::string_view text) {
    Result<std::vector<strip::miccal::CalPair>> pairs = strip::miccal::parse(text);
    if (!pairs || pairs->empty()) return std::nullopt;
    // The range is the first and last pair in the order parse returns them; no minimum or maximum
    // is searched for. Three pairs at 20, 1000 and 20000 give "Mic calibration: 3 points, 20
    // Hz..20000 Hz".
    return "Mic calibration: " + std::to_string(pairs->size()) + " points, " +
           num::fixed(pairs->front().first, 0) + " Hz.." + num::fixed(pairs->back().first, 0) +
           " Hz";
}

dravik::Task<void> mic_cal_dialog(state::DialogState dialog,
                                  std::shared_ptr<OpenFileChooser> chooser, bool spl,
                                  dravik::Signal<std::string> status) {
    OpenRequest request{"Microphone calibration file",
                        {"Calibration", {"txt", "cal", "frd", "csv"}}};
    dravik::Task<std::optional<std::filesystem::path>> choosing =
        open_file_dialog(std::move(chooser), std::move(request));
    const std::optional<std::filesystem::path> chosen = co_await std::move(choosing);
    if (!chosen) co_return;
    const std::string file_name = kv::utf8::lossy(chosen->filename().string());
    std::error_code error;
    // On failure file_size returns the largest value and sets the error, so the error is tested
    // first; otherwise a missing file would be reported as too big. Such a file goes on to
    // check_file, whose message the user then sees.
    const std::uintmax_t size = std::filesystem::file_size(*chosen, error);
    if (!error && size > strip::miccal::kMaxFileBytes) {
        state::show_notice(dialog, "Mic calibration",
                           file_name + " is over " +
                               std::to_string(strip::miccal::kMaxFileBytes / 1024) +
                               " kB: not a file for this");
        co_return;
    }
    // Read without blocking on a FIFO, and never past the limit.
    Result<std::string> text = strip::miccal::check_file(*chosen);
    if (!text) {
        state::show_notice(dialog, "Mic calibration",
                           "Could not read " + chosen->string() + ": " + text.error());
        co_return;
    }
    // A file that does not parse still goes to the engine, which says what is wrong with it.
    if (auto summary = calibration_summary(*text)) status.set(std::move(*summary));
    // The text is moved into the command, so the summary has to be made before this.
    link::send_if_connected(
        link::LinkMessage(proto::Command(proto::cmd::AddMicCal{file_name, std::move(*text), spl})));
}

dravik::Task<void> confirm_remove_calibration(state::DialogState dialog, std::string name) {
    // The question gets a copy of the name, because the command still needs it after the answer.
    state::DialogKind question = state::dialog::RemoveCalibration{name};
    const state::DialogAnswer answer = co_await state::ask_dialog(dialog, std::move(question));
    if (answer == state::kAnswerPrimary)
        link::send_if_connected(
            link::LinkMessage(proto::Command(proto::cmd::RemoveMicCal{std::move(name)})));
}

}  // namespace kv::ui::window
