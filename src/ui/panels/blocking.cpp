/*
 * Starts window tasks in the root scope of the current dom, after checking that there is one, and
 * wraps an asio thread pool as a plain job-posting function.
 */
#include "ui/panels/blocking.hpp"

#include <boost/asio/post.hpp>

#include "dravik/runtime.hpp"

namespace kv::ui::panels {

void spawn_at_root(dravik::Task<void> task) {
    dravik::VirtualDom* dom = dravik::VirtualDom::current();
    log::ensure(dom != nullptr, "a task starts on the window's interface thread");
    dom->spawn_in(dom->root_scope(), std::move(task));
}

BlockingPool blocking_pool(boost::asio::thread_pool& pool) {
    return [&pool](std::function<void()> job) { boost::asio::post(pool, std::move(job)); };
}

}  // namespace kv::ui::panels
