#pragma once
// Saving bytes where the user chooses: a pause, the native save dialog with one filter, then the
// atomic write of the bytes to the chosen path. The dialog itself is the window shell's; it
// provides a SaveFileChooser, tests a stand-in.
//
// Threads: the interface thread. The chooser is asked there and answers there, later; the write
// runs inside the calling task.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dravik/task.hpp"

namespace kv::ui::panels {

struct SaveFilter {
    std::string name;                     // "Compass Settings"
    std::vector<std::string> extensions;  // without the dot: "galileoOutputEqualization"
    bool operator==(const SaveFilter&) const = default;
};

struct SaveRequest {
    std::string title;
    std::string default_name;  // the proposed file name
    SaveFilter filter;
    bool operator==(const SaveRequest&) const = default;
};

// The native save-file dialog: asynchronous; `done` gets the chosen path, none when the dialog
// was closed without one. A chooser that drops `done` without calling it counts as cancelled.
class SaveFileChooser {
  public:
    virtual ~SaveFileChooser() = default;
    virtual void choose(const SaveRequest& request,
                        std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

namespace save {
struct Saved {
    std::string path;  // as displayed
    bool operator==(const Saved&) const = default;
};
struct Failed {
    std::string error;  // the system's text
    bool operator==(const Failed&) const = default;
};
struct Cancelled {
    bool operator==(const Cancelled&) const = default;
};
}  // namespace save

using SaveOutcome = std::variant<save::Saved, save::Failed, save::Cancelled>;

// The pause before the dialog opens.
inline constexpr std::chrono::milliseconds kSaveDialogPause{150};

// Waits the pause on the runtime's clock, asks `chooser` (none counts as cancelled), and writes
// `bytes` to the chosen path through the atomic writer (creating or replacing the file; a failed
// write leaves any old file as it was).
dravik::Task<SaveOutcome> save_file_dialog(std::shared_ptr<SaveFileChooser> chooser,
                                           SaveRequest request, std::string bytes);

}  // namespace kv::ui::panels
