#include "web/testing/test_remote.hpp"

#include <pthread.h>
#include <time.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace kv::web::test {

namespace asio = boost::asio;
using asio::ip::tcp;

WebOptions TestRemote::local_options(std::uint16_t engine_port) {
    WebOptions options;
    options.listen = tcp::endpoint(asio::ip::address_v4::loopback(), 0);
    options.engine = tcp::endpoint(asio::ip::address_v4::loopback(), engine_port);
    return options;
}

TestRemote::TestRemote(WebOptions options, std::optional<std::filesystem::path> page_dir) {
    acceptor_.emplace(io_);
    acceptor_->open(options.listen.protocol());
    acceptor_->set_option(tcp::acceptor::reuse_address(true));
    acceptor_->bind(options.listen);
    acceptor_->listen(128);
    port_ = acceptor_->local_endpoint().port();
    WebState state =
        WebState::build(std::move(page_dir), options, std::chrono::steady_clock::now());
    context_ = ServerContext::make(std::move(options), std::move(state), io_.get_executor(),
                                   blocking_.get_executor());
    asio::co_spawn(io_, run_http_server(*acceptor_, context_), asio::detached);
    for (int i = 0; i < 2; ++i)
        workers_.emplace_back([this] { io_.run(); });
}

double TestRemote::worker_cpu_seconds() {
    double seconds = 0;
    for (auto& w : workers_) {
        clockid_t clock;
        timespec t{};
        if (::pthread_getcpuclockid(w.native_handle(), &clock) == 0 &&
            ::clock_gettime(clock, &t) == 0) {
            seconds += static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
        }
    }
    return seconds;
}

TestRemote::~TestRemote() {
    asio::post(io_, [this] {
        boost::system::error_code ignored;
        acceptor_->close(ignored);
    });
    io_.stop();
    for (auto& w : workers_)
        w.join();
    blocking_.join();
}

}  // namespace kv::web::test
