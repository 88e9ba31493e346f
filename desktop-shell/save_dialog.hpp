#pragma once
// The native file dialogs behind the window's save and open tasks: GTK's own-process chooser in
// save or open mode with the request's title (the proposed file name when saving) and one
// filter. Main thread; the answer comes later on it. The bytes are written and read by the
// tasks, not here.
#include <memory>

#include "ui/panels/save_dialog.hpp"
#include "ui/window/file_dialogs.hpp"

namespace kv::shell {

std::shared_ptr<ui::panels::SaveFileChooser> gtk_save_file_chooser();
std::shared_ptr<ui::window::OpenFileChooser> gtk_open_file_chooser();

}  // namespace kv::shell
