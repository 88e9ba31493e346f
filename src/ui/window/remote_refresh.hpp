#pragma once
// The web remote's status for the Remote card: for the window's life, a probe of the web remote
// on this machine every 5 s (plus the probe's own time), which lists this machine's page
// addresses when it answers as this protocol's remote and nothing otherwise. The probe runs on
// the window's blocking pool; the signal is written, and the change logged, on the interface
// thread, only when the list changed.
#include <functional>
#include <string>
#include <vector>

#include "dravik/reactive.hpp"
#include "dravik/task.hpp"
#include "ui/panels/blocking.hpp"

namespace kv::ui::window {

// One probe: the page addresses, empty when the remote does not answer as it should. Blocks.
using RemoteProbe = std::function<std::vector<std::string>()>;

dravik::Task<void> remote_status_refresh(dravik::Signal<std::vector<std::string>> addresses,
                                         panels::BlockingPool pool, RemoteProbe probe);

// The root's hook: the refresh started on the first render, with `probe`, or when that is empty
// the probe of the local web remote (127.0.0.1:27431).
void use_remote_status_refresh(const dravik::Signal<std::vector<std::string>>& addresses,
                               const panels::BlockingPool& pool, const RemoteProbe& probe);

// ["a", "b"]: the list as the log line writes it.
std::string quoted_list(const std::vector<std::string>& texts);

}  // namespace kv::ui::window
