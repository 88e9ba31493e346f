/*
 * Keeps a signal of page addresses up to date by running a blocking probe on the worker pool,
 * comparing its result with the last one, and sleeping before the next round. The hook starts that
 * loop as a task and picks the default probe when none is given.
 */
#include "ui/window/remote_refresh.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "dravik/runtime.hpp"
#include "log/log.hpp"
#include "web/addresses.hpp"

namespace kv::ui::window {

dravik::Task<void> remote_status_refresh(dravik::Signal<std::vector<std::string>> addresses,
                                         panels::BlockingPool pool, RemoteProbe probe) {
    // The loop has no exit of its own; it lasts as long as the task does.
    for (;;) {
        // Plain locals before the await: the job and its name live in this frame.
        std::function<std::vector<std::string>()> job = probe;
        std::string what = "remote status probe";
        std::optional<std::vector<std::string>> found =
            co_await panels::run_blocking<std::vector<std::string>>(pool, std::move(what),
                                                                    std::move(job));
        // A probe that panicked reads as a remote that is not there.
        std::vector<std::string> now = found ? std::move(*found) : std::vector<std::string>();
        // Whole lists are compared, so a mere change of order is logged and set too.
        if (now != addresses.peek()) {
            log::log_target("Karvelt::ui::window")
                .info("the iPad page: {}", log::escape_control(quoted_list(now)));
            addresses.set(std::move(now));
        }
        // The pause starts once the probe is done, so the loop's probes do not overlap: one that
        // takes 2 s makes a round of 7 s.
        co_await dravik::sleep(std::chrono::seconds(5));
    }
}

void use_remote_status_refresh(const dravik::Signal<std::vector<std::string>>& addresses,
                               const panels::BlockingPool& pool, const RemoteProbe& probe) {
    dravik::use_task([&] {
        // The coroutine takes its parameters by value, so its frame holds its own copies across
        // the awaits.
        return remote_status_refresh(
            addresses, pool, probe ? probe : [] { return web::probe_remote_urls(); });
    });
}

std::string quoted_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // The comma goes before each text but the first; an empty list gives [].
        if (i > 0) out += ", ";
        out += '"' + texts[i] + '"';
    }
    return out + "]";
}

}  // namespace kv::ui::window
