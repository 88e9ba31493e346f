#pragma once
// The web remote's server in this process, on a free port of 127.0.0.1, with its two workers and
// a pool for blocking work, for tests and benchmarks. Options shorten its durations.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "web/options.hpp"
#include "web/server.hpp"

namespace kv::web::test {

class TestRemote {
  public:
    // Listens where `options.listen` says (port 0: a free one), relays to `options.engine`.
    explicit TestRemote(WebOptions options,
                        std::optional<std::filesystem::path> page_dir = std::nullopt);
    ~TestRemote();
    TestRemote(const TestRemote&) = delete;
    TestRemote& operator=(const TestRemote&) = delete;

    std::uint16_t port() const { return port_; }
    // The CPU time its two workers (where every connection and relay runs) have used, in seconds.
    double worker_cpu_seconds();
    ServerContext& context() { return *context_; }
    WebState& state() { return context_->state; }

    // Options for an in-process remote: a free port on 127.0.0.1 and the engine's port.
    static WebOptions local_options(std::uint16_t engine_port);

  private:
    boost::asio::io_context io_{2};
    boost::asio::thread_pool blocking_{4};
    std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
    std::shared_ptr<ServerContext> context_;
    std::uint16_t port_ = 0;
    std::vector<std::thread> workers_;
};

}  // namespace kv::web::test
