#include "desktop-shell/page_ready.hpp"

#include "dravik/runtime.hpp"

namespace kv::shell {

// Asked again every 16 ms from this side rather than awaited in the page: the shell runs page
// scripts one after another, so a script that waited in the page would hold back the others.
const char* const kPageReadyScript =
    "return /\\b(dark|light)\\b/.test(document.body.className) &&\n"
    "  [...document.querySelectorAll('link[rel=stylesheet]')].every((l) => l.sheet !== null);";

dravik::Task<bool> await_page_ready(std::shared_ptr<DesktopService> service,
                                    dravik::Duration limit) {
    const dravik::TimePoint deadline = dravik::now() + limit;
    bool ready = false;
    while (!ready && dravik::now() < deadline) {
        // 0: no answer yet, 1: ready, 2: anything else (not yet, an error, another value).
        auto answer = std::make_shared<int>(0);
        service->run_script(kPageReadyScript, [answer](kv::Result<Json> r) {
            *answer = r && *r == Json(true) ? 1 : 2;
        });
        do {
            const dravik::TimePoint next = dravik::now() + std::chrono::milliseconds(16);
            co_await dravik::sleep_until(next < deadline ? next : deadline);
        } while (*answer == 0 && dravik::now() < deadline);
        ready = *answer == 1;
    }
    service->set_visible(true);
    service->focus();
    co_return ready;
}

}  // namespace kv::shell
