#pragma once
// The calibration chooser's two library actions: adding a measurement microphone's calibration
// file to the engine's library (the window reads and checks the file, the engine stores it) and
// removing the chosen one after a question.
//
// Tasks on the interface thread; the file (at most 1 MiB) is read inside the task.
#include <memory>
#include <string>

#include "dravik/reactive.hpp"
#include "dravik/task.hpp"
#include "ui/state/window_state.hpp"
#include "ui/window/file_dialogs.hpp"

namespace kv::ui::window {

// "Microphone calibration file": a file over 1 MiB or one that cannot be read gets a "Mic
// calibration" notice; one that parses writes its summary into `status`; every file read is sent
// (AddMicCal), the engine judging it, for the level meter's input when `spl`.
dravik::Task<void> mic_cal_dialog(state::DialogState dialog,
                                  std::shared_ptr<OpenFileChooser> chooser, bool spl,
                                  dravik::Signal<std::string> status);

// "Remove" on the question sends RemoveMicCal; any other answer keeps the calibration.
dravik::Task<void> confirm_remove_calibration(state::DialogState dialog, std::string name);

// "Mic calibration: {n} points, {first} Hz..{last} Hz" for a text that parses.
std::optional<std::string> calibration_summary(std::string_view text);

}  // namespace kv::ui::window
