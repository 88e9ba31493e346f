#include "desktop-shell/page_ready.hpp"

#include "desktop-shell/query.hpp"
#include "dravik/runtime.hpp"
#include "util/start_marks.hpp"

namespace kv::shell {

// The page looks every 16 ms by itself and says so once; the shell only waits. Once styled, it
// lays itself out before it says so: a hidden page does that only when asked, and left to the
// show, the layout would come before the first paint.
const char* const kPageReadyScript =
    "function ready() {\n"
    "  return /\\b(dark|light)\\b/.test(document.body.className) &&\n"
    "    [...document.querySelectorAll('link[rel=stylesheet]')].every((l) => l.sheet);\n"
    "}\n"
    "function poll() {\n"
    "  if (ready()) {\n"
    "    document.body.getBoundingClientRect();\n"
    "    dravik.send(true);\n"
    "  }\n"
    "  else setTimeout(poll, 16);\n"
    "}\n"
    "poll();";

dravik::Task<bool> await_page_ready(std::shared_ptr<DesktopService> service,
                                    dravik::Duration limit) {
    PageQuery query = new_query(kPageReadyScript, service);
    const dravik::TimePoint deadline = dravik::now() + limit;
    bool ready = false;
    // The script returns at once and goes on looking by itself: its first message, a failure of
    // the query or the limit ends the wait, whichever comes first.
    bool returned = false;
    for (;;) {
        if (auto message = query.poll_message(dravik::Waker::current())) {
            ready = *message && **message == Json(true);
            break;
        }
        if (!returned)
            if (auto result = query.poll_result(dravik::Waker::current())) {
                if (!*result) break;
                returned = true;
            }
        const dravik::TimePoint now = dravik::now();
        if (now >= deadline) break;
        // A sleep runs to its end whatever else wakes the task: look again every 16 ms.
        const dravik::TimePoint next = now + std::chrono::milliseconds(16);
        co_await dravik::sleep_until(next < deadline ? next : deadline);
    }
    mark_start(ready ? "styled" : "not styled");
    service->set_visible(true);
    service->focus();
    mark_start("shown");
    co_return ready;
}

}  // namespace kv::shell
