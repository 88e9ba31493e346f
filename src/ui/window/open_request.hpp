#pragma once
// The project file the window is asked to open at start: the last file the system queued before
// the root mounted, else the first command-line argument when it names a regular file (not a
// folder, not a link). Files asked for while the window runs are imported as they come.
// Interface thread, except where said.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dravik/channels.hpp"
#include "ui/panels/blocking.hpp"
#include "ui/state/window_state.hpp"

namespace kv::ui::window {

using OpenedFiles = std::vector<std::filesystem::path>;

// The rule itself: `pending` as the system queued them; `args` with the program first.
std::optional<std::string> choose_open_request(std::span<const std::string> args,
                                               const OpenedFiles& pending);
// A regular file, not a folder and not a link; a metadata read that fails is "no". Any thread.
bool is_plain_file(const std::filesystem::path& path);

// The root's first render: marks the window mounted, takes the queued files and writes the
// request into `open_request`; files queued from then on come through the returned channel.
// Later renders do nothing and return the same receiver.
dravik::MpscReceiver<OpenedFiles>& use_open_request(
    std::span<const std::string> args, dravik::Signal<std::optional<std::string>> open_request);

// The running window's handler of opened files: the last path of each event is imported.
void use_open_project_files(dravik::MpscReceiver<OpenedFiles>& files, const state::WindowState& s,
                            panels::BlockingPool pool);

}  // namespace kv::ui::window
