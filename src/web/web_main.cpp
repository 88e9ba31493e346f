#include "web/web_main.hpp"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <future>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "log/log.hpp"
#include "util/process.hpp"
#include "web/beacon.hpp"
#include "web/detail/tasks.hpp"
#include "web/server.hpp"

namespace kv::web {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using boost::system::error_code;

constexpr int kRuntimeWorkers = 2;
constexpr std::size_t kBlockingThreads = 16;
constexpr int kAncestorDepth = 7;

spdlog::logger& web_log() {
    static spdlog::logger& logger = log::log_target("Karvelt::web");
    return logger;
}

// The folder in quoted form: in double quotes, each backslash and double quote escaped.
std::string quoted(const fs::path& path) {
    std::string out = "\"";
    for (char c : path.string()) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return log::escape_control(out);
}

[[noreturn]] void end_process() {
    log::flush_log_guard();
    std::_Exit(0);
}

Result<tcp::acceptor> bind_listener(const asio::any_io_executor& io, const tcp::endpoint& at) {
    tcp::acceptor acceptor(io);
    error_code ec;
    acceptor.open(at.protocol(), ec);
    // A restart must not meet the old socket's TIME_WAIT; never SO_REUSEPORT, so a second
    // remote still finds the port taken.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(128, ec);
    if (ec) return Err(ec.message());
    return acceptor;
}

}  // namespace

std::vector<fs::path> page_dir_candidates(const fs::path& executable) {
    std::vector<fs::path> out;
    fs::path entry = executable;
    for (int i = 0; i < kAncestorDepth; ++i) {
        out.push_back(entry / "Resources" / "web");
        out.push_back(entry / "web");
        if (!entry.has_relative_path()) break;  // the root
        entry = entry.parent_path();
    }
    return out;
}

std::optional<fs::path> first_page_dir(std::span<const fs::path> candidates) {
    for (const auto& candidate : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(candidate / "index.html", ec)) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> find_page_dir() {
    if (const char* dir = std::getenv("KV_WEB_DIR")) return fs::path(dir);
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    const auto candidates = page_dir_candidates(exe);
    return first_page_dir(candidates);
}

void watch_parent_stdin() {
    char block[8192];
    while (true) {
        const ssize_t n = ::read(STDIN_FILENO, block, sizeof block);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    end_process();
}

asio::awaitable<int> serve_web(WebOptions options, asio::any_io_executor io,
                               asio::thread_pool::executor_type blocking) {
    const auto port = options.listen.port();
    asio::steady_timer pause(io);
    std::optional<tcp::acceptor> acceptor;
    for (int failures = 0;; ++failures) {
        auto bound = bind_listener(io, options.listen);
        if (bound) {
            acceptor.emplace(std::move(bound.value()));
            break;
        }
        if (failures >= options.bind_retry_limit) {
            web_log().error("web: port {} unavailable ({})", port, bound.error());
            co_return 3;
        }
        if (failures == 0)
            web_log().warn("web: port {} unavailable ({}), retrying", port, bound.error());
        pause.expires_after(options.bind_retry_pause);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    auto page_dir = find_page_dir();
    WebState state = WebState::build(page_dir, options, std::chrono::steady_clock::now());
    if (page_dir) {
        web_log().info("web: serving {} on port {}", quoted(*page_dir), port);
        asio::co_spawn(io, announce_web(blocking, options.beacon_port, options.beacon_period, port),
                       detail::report_task_end);
    } else {
        web_log().warn("web: no page found (KV_WEB_DIR, Resources/web): serving none");
    }

    auto context = ServerContext::make(std::move(options), std::move(state), io, blocking);
    const error_code ec = co_await run_http_server(*acceptor, context);
    if (ec) web_log().error("web: {}", ec.message());
    co_return 1;
}

int web_main() {
    ::signal(SIGPIPE, SIG_IGN);
    if (has_arg("--child")) std::thread(watch_parent_stdin).detach();

    std::optional<asio::io_context> io;
    std::optional<asio::thread_pool> blocking;
    std::vector<std::thread> workers;
    try {
        io.emplace(kRuntimeWorkers);
        blocking.emplace(kBlockingThreads);
    } catch (const std::exception& e) {
        web_log().error("web: no runtime: {}", e.what());
        return 1;
    }

    asio::signal_set signals(*io, SIGTERM, SIGINT, SIGHUP);
    signals.async_wait([](error_code ec, int) {
        if (!ec) end_process();
    });
    auto result =
        asio::co_spawn(*io, serve_web(WebOptions{}, io->get_executor(), blocking->get_executor()),
                       asio::use_future);
    try {
        for (int i = 0; i < kRuntimeWorkers; ++i) {
            workers.emplace_back([&io] {
                while (true) {
                    try {
                        io->run();
                        return;
                    } catch (...) {
                        log::report_panic("web", std::current_exception());
                    }
                }
            });
        }
    } catch (const std::exception& e) {
        web_log().error("web: no runtime: {}", e.what());
        io->stop();
        for (auto& w : workers)
            w.join();
        return 1;
    }
    int code = 1;
    try {
        code = result.get();
    } catch (...) {
        log::report_panic("web", std::current_exception());
    }
    io->stop();
    for (auto& w : workers)
        w.join();
    blocking->stop();
    blocking->join();
    return code;
}

}  // namespace kv::web
