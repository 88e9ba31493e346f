#pragma once
// The native save-file dialog behind the window's save tasks: GTK's own-process chooser in save
// mode with the request's title, proposed file name and one filter. Main thread; the answer
// comes later on it. The bytes are written by the task, not here.
#include <memory>

#include "ui/panels/save_dialog.hpp"

namespace kv::shell {

std::shared_ptr<ui::panels::SaveFileChooser> gtk_save_file_chooser();

}  // namespace kv::shell
