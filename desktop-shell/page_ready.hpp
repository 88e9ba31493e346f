#pragma once
// The window process shows its window once the page is styled: the body carries its theme class
// and every style sheet has loaded. A page that takes longer than the limit is shown unstyled
// rather than never. Runs as a task of the window's interface, on the main thread.
#include <chrono>
#include <memory>

#include "desktop-shell/desktop.hpp"
#include "dravik/clock.hpp"
#include "dravik/task.hpp"

namespace kv::shell {

inline constexpr std::chrono::milliseconds kPageReadyLimit{1500};

// The page script that answers true once the page is styled.
extern const char* const kPageReadyScript;

// Asks the page, waits for its answer or the limit (counted from the asking, on the runtime's
// clock), then shows and focuses the window whatever happened. True when the page answered
// that it was ready.
dravik::Task<bool> await_page_ready(std::shared_ptr<DesktopService> service,
                                    dravik::Duration limit = kPageReadyLimit);

}  // namespace kv::shell
