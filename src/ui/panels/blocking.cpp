#include "ui/panels/blocking.hpp"

#include <boost/asio/post.hpp>

namespace kv::ui::panels {

BlockingPool blocking_pool(boost::asio::thread_pool& pool) {
    return [&pool](std::function<void()> job) { boost::asio::post(pool, std::move(job)); };
}

}  // namespace kv::ui::panels
