#pragma once
// The native open-file dialog behind the window's import and calibration flows: a pause, then
// the dialog with a title and one filter; the chosen path comes back later. The dialog is the
// window shell's (asynchronous, never a nested main loop); tests give a stand-in.
//
// Interface thread: the chooser is asked there and answers there.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dravik/task.hpp"
#include "ui/panels/save_dialog.hpp"

namespace kv::ui::window {

struct OpenRequest {
    std::string title;
    panels::SaveFilter filter;
    bool operator==(const OpenRequest&) const = default;
};

// `done` gets the chosen file, none when the dialog closed without one. A chooser that drops
// `done` without calling it counts as cancelled.
class OpenFileChooser {
  public:
    virtual ~OpenFileChooser() = default;
    virtual void choose(const OpenRequest& request,
                        std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

// Waits the dialogs' pause on the runtime's clock, then asks `chooser`; none when cancelled or
// without a chooser.
dravik::Task<std::optional<std::filesystem::path>> open_file_dialog(
    std::shared_ptr<OpenFileChooser> chooser, OpenRequest request);

// The filter of project files.
panels::SaveFilter project_file_filter();

}  // namespace kv::ui::window
