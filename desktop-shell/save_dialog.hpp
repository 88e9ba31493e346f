#pragma once
// The native file dialogs behind the window's save and open tasks: GTK's own-process chooser in
// save or open mode with the request's title (the proposed file name when saving) and one
// filter, transient for the window and modal to it, so the window cannot be used behind it.
// Saving asks before it replaces a file. Each opens in the folder last used for its kind of file
// (its filter) in this process, the home folder at first. Main thread; the answer comes later on
// it. The bytes are written and read by the tasks, not here.
#include <functional>
#include <memory>

#include "ui/panels/save_dialog.hpp"
#include "ui/window/file_dialogs.hpp"

typedef struct _GtkWindow GtkWindow;

namespace kv::shell {

// The window the dialogs belong to, asked when each opens; none (or a getter that gives none)
// leaves them without a parent.
using DialogParent = std::function<GtkWindow*()>;

std::shared_ptr<ui::panels::SaveFileChooser> gtk_save_file_chooser(DialogParent parent = {});
std::shared_ptr<ui::window::OpenFileChooser> gtk_open_file_chooser(DialogParent parent = {});

}  // namespace kv::shell
