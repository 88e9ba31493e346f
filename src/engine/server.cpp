#include "engine/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <limits>
#include <map>
#include <memory>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/detail/connection.hpp"
#include "engine/detail/io_wake.hpp"
#include "log/log.hpp"
#include "project/names.hpp"
#include "proto/edit.hpp"
#include "proto/line.hpp"
#include "util/base64.hpp"

namespace kv::engine {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

namespace {

spdlog::logger& server_log() {
    return log::log_target(kServerLogTarget);
}

std::string errno_text(int code) {
    return std::error_code(code, std::system_category()).message();
}

std::string peer_text(const sockaddr_in& addr) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

// Numbers every accepted connection of the process; a failed accept takes none.
std::atomic<ClientId> next_client_id{1};

struct ServerState {
    explicit ServerState(asio::any_io_executor ex) : acceptor(ex), pause(ex) {}
    tcp::acceptor acceptor;
    asio::steady_timer pause;
    bool stopping = false;
    std::map<ClientId, std::shared_ptr<detail::Connection>> live;
};

awaitable<void> accept_loop(std::shared_ptr<ServerState> server, Sender<OwnerMsg> owner,
                            FramesReceiver frames, std::shared_ptr<detail::IoPost> io,
                            std::shared_ptr<detail::Wakeup> server_wake,
                            asio::thread_pool& blocking, ServeOptions options) {
    const int fd = server->acceptor.native_handle();
    while (!server->stopping) {
        auto [ready] = co_await server->acceptor.async_wait(tcp::acceptor::wait_read,
                                                            asio::as_tuple(use_awaitable));
        if (server->stopping) break;
        int error = ready.value();
        // Takes every connection that waits, so the backlog empties between two waits.
        while (error == 0) {
            sockaddr_in peer{};
            socklen_t peer_len = sizeof peer;
            const int client = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len,
                                         SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0) {
                error = errno;
                break;
            }
            tcp::socket socket(server->acceptor.get_executor());
            boost::system::error_code ec;
            socket.assign(tcp::v4(), client, ec);
            if (ec) {
                ::close(client);
                error = ec.value();
                break;
            }
            const ClientId id = next_client_id.fetch_add(1);
            auto connection = detail::start_connection(detail::ConnectionSetup{
                std::move(socket), peer_text(peer), id, owner, frames, io, &blocking,
                [server, server_wake, id] {
                    server->live.erase(id);
                    server_wake->poke();
                },
                options.spl_log});
            server->live.emplace(id, std::move(connection));
        }
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) continue;
        server_log().warn("accept failed: {}", errno_text(error));
        server->pause.expires_after(options.accept_pause);
        (void)co_await server->pause.async_wait(asio::as_tuple(use_awaitable));
    }
}

}  // namespace

Result<int, ListenError> bind_listener(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Err(ListenError{false, errno_text(errno)});
    auto fail = [fd](int code) {
        ::close(fd);
        return Err(ListenError{code == EADDRINUSE, errno_text(code)});
    };
    // A restart right after a stop with clients would otherwise meet TIME_WAIT. Never
    // SO_REUSEPORT: a second engine must find the port taken.
    const int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(errno);
    // Clients that come together while the engine is busy wait in this queue; one it has no
    // room for gets nothing for seconds. The kernel cuts the length asked to net.core.somaxconn,
    // so asking for the most gives the system's maximum, whatever it is set to.
    if (::listen(fd, std::numeric_limits<int>::max()) != 0) return fail(errno);
    return fd;
}

std::uint16_t listening_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

awaitable<bool> serve_engine(int listener, Sender<OwnerMsg> owner, FramesReceiver frames,
                             asio::thread_pool& blocking, ServeOptions options) {
    auto ex = co_await asio::this_coro::executor;
    auto server = std::make_shared<ServerState>(ex);
    boost::system::error_code ec;
    server->acceptor.assign(tcp::v4(), listener, ec);
    if (ec) {
        ::close(listener);
        server_log().warn("engine socket: {}", ec.message());
        owner.send(owner_msg::Command{std::nullopt, 0, proto::cmd::Shutdown{}});
        co_return false;
    }
    auto io = std::make_shared<detail::IoPost>(ex);
    auto wake = std::make_shared<detail::Wakeup>(ex, io);
    frames.set_wake(wake->remote_hook());
    asio::co_spawn(ex, accept_loop(server, owner, frames, io, wake, blocking, options),
                   [](std::exception_ptr) {});

    // The server only watches the frames slot for the moment the owner drops it.
    for (;;) {
        frames.mark_seen();
        if (frames.closed()) break;
        co_await wake->wait();
    }
    server_log().info("engine gone, socket closed");
    server->stopping = true;
    server->acceptor.close(ec);
    server->pause.cancel();

    const auto deadline = std::chrono::steady_clock::now() + options.drain;
    while (!server->live.empty() && std::chrono::steady_clock::now() < deadline) {
        co_await wake->wait_until(deadline);
    }
    auto left = std::move(server->live);
    server->live.clear();
    for (auto& [id, connection] : left)
        detail::cancel_connection(*connection);
    frames.set_wake({});
    io->close();
    co_return true;
}

StopSignals::StopSignals(asio::io_context& io) : signals_(io) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        boost::system::error_code ec;
        signals_.add(signal, ec);
        if (ec) server_log().warn("stop signal {} not watched: {}", signal, ec.message());
    }
}

void StopSignals::watch(Sender<OwnerMsg> owner) {
    asio::co_spawn(
        signals_.get_executor(),
        [this, owner = std::move(owner)]() mutable -> awaitable<void> {
            bool first = true;
            for (;;) {
                auto [ec, signal] = co_await signals_.async_wait(asio::as_tuple(use_awaitable));
                if (ec) co_return;
                if (!first) {
                    // The shutdown is under way; it is never cut short.
                    server_log().info("stop signal again: already shutting down");
                    continue;
                }
                first = false;
                server_log().info("stop signal: shutting down");
                owner.send(owner_msg::Command{std::nullopt, 0, proto::cmd::Shutdown{}});
                owner = Sender<OwnerMsg>();
            }
        },
        [](std::exception_ptr) {});
}

Result<std::string> export_project_file(std::string_view name) {
    // The name as a reply quotes it: a client may have sent megabytes of it.
    std::string who = proto::cut_name(name);
    if (who.size() < name.size()) who += "\u2026";
    auto path = project::project_path(name);
    if (!path) return Err(path.error());
    // Without blocking: a FIFO at the path would hold the connection's reader.
    const int fd = ::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return Err(who + ": " + errno_text(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Err(who + ": " + errno_text(errno));
    if (!S_ISREG(st.st_mode)) return Err(who + ": not a regular file");
    // Base64 makes four characters of three bytes; past the line limit no client could read it.
    auto too_large = [](std::uint64_t bytes) { return (bytes + 2) / 3 * 4 > proto::kMaxLineText; };
    if (too_large(static_cast<std::uint64_t>(st.st_size)))
        return Err(who + ": too large to export");
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(who + ": " + errno_text(errno));
        }
        if (n == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
        if (too_large(bytes.size())) return Err(who + ": too large to export");
    }
    return base64::encode(bytes);
}

std::string exported_line(std::string name, Result<std::string> data) {
    // No project name is that long: a client that sent one gets it back cut, as notices quote it.
    name = proto::cut_name(name);
    const std::string refused = name + ": too large to export";
    auto line = proto::ToUi(proto::to_ui::Exported{name, std::move(data)}).to_line();
    if (line && line->size() <= proto::kMaxLineBytes) return std::move(*line);
    auto small = proto::ToUi(proto::to_ui::Exported{std::move(name), Err(refused)}).to_line();
    return small ? std::move(*small) : std::string();
}

}  // namespace kv::engine
