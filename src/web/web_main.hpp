#pragma once
// The `--web` process: the stdin watch of `--child`, the runtime, binding the web port with its
// retries, finding the page folder, the beacon and the HTTP server.
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "web/options.hpp"

namespace kv::web {

// The body of the `--web` mode; returns the exit code (1: no runtime or the server stopped,
// 3: the port stayed taken). Standard input's end under `--child`, and SIGTERM, SIGINT or
// SIGHUP, flush the log and end the process with 0 from wherever they are noticed.
int web_main();

// Reads standard input until its end or a failure, then flushes the log and ends the process
// with 0.
[[noreturn]] void watch_parent_stdin();

// Binds the web port (retrying), finds the page folder, starts the beacon when there is one and
// serves until the server stops. 1 or 3, the exit code.
boost::asio::awaitable<int> serve_web(WebOptions options, boost::asio::any_io_executor io,
                                      boost::asio::thread_pool::executor_type blocking);

// KV_WEB_DIR when set (unexamined), else the search beside the executable.
std::optional<std::filesystem::path> find_page_dir();

// The candidates for an executable path: for the path itself and its first six ancestors,
// nearest first, "Resources/web" then "web".
std::vector<std::filesystem::path> page_dir_candidates(const std::filesystem::path& executable);

// The first candidate whose "index.html" is a regular file (links followed).
std::optional<std::filesystem::path> first_page_dir(
    std::span<const std::filesystem::path> candidates);

}  // namespace kv::web
