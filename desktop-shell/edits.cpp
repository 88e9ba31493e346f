#include "desktop-shell/edits.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <cstring>
#include <thread>

#include "log/log.hpp"
#include "util/base64.hpp"

namespace kv::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

spdlog::logger& edits_log() {
    static spdlog::logger& logger = log::log_target("dravik_desktop::edits");
    return logger;
}

}  // namespace

std::string encode_key_base64(const EditKey& key) {
    return base64::encode_url(std::span<const std::uint8_t>(key));
}

EditServerInfo make_edit_keys() {
    static const bool ready = sodium_init() >= 0;
    log::ensure(ready, "libsodium could not start");
    EditServerInfo info;
    for (EditKey* key : {&info.client_key, &info.server_key}) {
        std::uint8_t seed[randombytes_SEEDBYTES];
        randombytes_buf(seed, sizeof seed);
        randombytes_buf_deterministic(key->data(), key->size(), seed);
        sodium_memzero(seed, sizeof seed);
    }
    return info;
}

std::string edits_url(const EditServerInfo& info, std::uint32_t webview) {
    return "ws://127.0.0.1:" + std::to_string(info.port) + "/" + std::to_string(webview) + "/" +
           encode_key_base64(info.client_key);
}

std::string server_key_text(const EditServerInfo& info) {
    return encode_key_base64(info.server_key);
}

EditPathCheck check_edit_path(std::string_view target, std::string_view client_key_text) {
    std::string_view path = target.substr(0, target.find('?'));
    if (path.empty()) path = "/";
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    const auto slash = path.find('/');
    std::string_view id_text = path.substr(0, slash);
    if (!id_text.empty() && id_text.front() == '+') id_text.remove_prefix(1);
    std::uint64_t id = 0;
    bool valid = !id_text.empty();
    for (char c : id_text) {
        if (c < '0' || c > '9') {
            valid = false;
            break;
        }
        id = id * 10 + static_cast<std::uint64_t>(c - '0');
        if (id > UINT32_MAX) {
            valid = false;
            break;
        }
    }
    if (!valid) return {std::nullopt, 400, "Bad Request: Invalid webview ID"};
    if (slash == std::string_view::npos) return {std::nullopt, 400, "Bad Request: Missing key"};
    std::string_view key = path.substr(slash + 1);
    key = key.substr(0, key.find('/'));
    // Every character compared, so the time taken says nothing about where a difference lies.
    const bool same = key.size() == client_key_text.size() &&
                      sodium_memcmp(key.data(), client_key_text.data(), key.size()) == 0;
    if (!same) return {std::nullopt, 403, "Forbidden: Invalid key"};
    return {static_cast<std::uint32_t>(id), 101, {}};
}

std::uint32_t batch_sequence(const std::vector<std::uint8_t>& edits) {
    if (edits.size() < 6) return 0;
    return static_cast<std::uint32_t>(edits[2]) | (static_cast<std::uint32_t>(edits[3]) << 8) |
           (static_cast<std::uint32_t>(edits[4]) << 16) |
           (static_cast<std::uint32_t>(edits[5]) << 24);
}

// ---------------------------------------------------------------------------------------------
// Acknowledgements

namespace detail {
struct AckCore {
    std::mutex mutex;
    BatchState state = BatchState::Waiting;
    bool receiver_alive = true;
    std::function<void()> wake;

    // Moves out of Waiting; the waker runs outside the lock.
    bool finish(BatchState to) {
        std::function<void()> wake_now;
        {
            std::lock_guard lock(mutex);
            if (state != BatchState::Waiting) return false;
            state = to;
            wake_now = std::move(wake);
            wake = nullptr;
        }
        if (wake_now) wake_now();
        return true;
    }
};
}  // namespace detail

std::pair<AppliedNotifier, AppliedReceiver> applied_notifier() {
    auto core = std::make_shared<detail::AckCore>();
    return {AppliedNotifier(core), AppliedReceiver(core)};
}

AppliedReceiver::AppliedReceiver(std::shared_ptr<detail::AckCore> core) : core_(std::move(core)) {}

AppliedReceiver& AppliedReceiver::operator=(AppliedReceiver&& other) noexcept {
    if (this != &other) {
        if (core_) {
            std::lock_guard lock(core_->mutex);
            core_->receiver_alive = false;
            core_->wake = nullptr;
        }
        core_ = std::move(other.core_);
    }
    return *this;
}

AppliedReceiver::~AppliedReceiver() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->receiver_alive = false;
    core_->wake = nullptr;
}

BatchState AppliedReceiver::state() const {
    if (!core_) return BatchState::Abandoned;
    std::lock_guard lock(core_->mutex);
    return core_->state;
}

bool AppliedReceiver::wait(std::function<void()> wake) {
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    if (core_->state != BatchState::Waiting) return false;
    core_->wake = std::move(wake);
    return true;
}

void AppliedReceiver::abandon() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    if (core_->state == BatchState::Waiting) core_->state = BatchState::Abandoned;
    core_->wake = nullptr;
}

AppliedNotifier& AppliedNotifier::operator=(AppliedNotifier&& other) noexcept {
    if (this != &other) {
        if (core_) core_->finish(BatchState::Abandoned);
        core_ = std::move(other.core_);
    }
    return *this;
}

AppliedNotifier::~AppliedNotifier() {
    if (core_) core_->finish(BatchState::Abandoned);
}

bool AppliedNotifier::complete() {
    if (!core_) return false;
    bool alive = false;
    {
        std::lock_guard lock(core_->mutex);
        alive = core_->receiver_alive && core_->state == BatchState::Waiting;
    }
    const bool finished = core_->finish(BatchState::Applied);
    core_.reset();
    return alive && finished;
}

// ---------------------------------------------------------------------------------------------
// The table

void EditConnections::queue(std::uint32_t webview, EditBatch batch) {
    {
        std::lock_guard lock(mutex_);
        entries_[webview].pending.push_back(std::move(batch));
    }
    changed_.notify_all();
}

void EditConnections::supersede(std::uint32_t webview, std::uint32_t first_kept) {
    std::deque<EditBatch> dropped;
    {
        std::lock_guard lock(mutex_);
        auto& entry = entries_[webview];
        entry.floor = std::max(entry.floor, first_kept);
        auto keep = std::partition(entry.pending.begin(), entry.pending.end(),
                                   [&](const EditBatch& b) { return b.sequence < entry.floor; });
        dropped.insert(dropped.end(), std::make_move_iterator(entry.pending.begin()),
                       std::make_move_iterator(keep));
        entry.pending.erase(entry.pending.begin(), keep);
    }
}

void EditConnections::remove(std::uint32_t webview) {
    std::optional<Entry> dropped;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(webview);
        if (it == entries_.end()) return;
        if (it->second.connection != 0 && it->second.fd >= 0) ::shutdown(it->second.fd, SHUT_RDWR);
        dropped = std::move(it->second);
        entries_.erase(it);
    }
    changed_.notify_all();
}

std::size_t EditConnections::waiting(std::uint32_t webview) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(webview);
    if (it == entries_.end()) return 0;
    return it->second.pending.size() + (it->second.in_flight ? 1 : 0);
}

bool EditConnections::connected(std::uint32_t webview) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(webview);
    return it != entries_.end() && it->second.connection != 0;
}

bool EditConnections::known(std::uint32_t webview) const {
    std::lock_guard lock(mutex_);
    return entries_.contains(webview);
}

std::optional<std::uint64_t> EditConnections::attach(std::uint32_t webview, int fd) {
    std::lock_guard lock(mutex_);
    auto& entry = entries_[webview];
    if (entry.connection != 0) {
        // The page opened another connection, so it has given this one up: let it go, and
        // leave the place to the page's next attempt.
        entry.letting_go = true;
        if (entry.fd >= 0) ::shutdown(entry.fd, SHUT_RDWR);
        changed_.notify_all();
        return std::nullopt;
    }
    entry.connection = next_connection_++;
    entry.fd = fd;
    entry.letting_go = false;
    return entry.connection;
}

std::optional<EditConnections::Outgoing> EditConnections::next(std::uint32_t webview,
                                                               std::uint64_t connection) {
    std::unique_lock lock(mutex_);
    for (;;) {
        auto it = entries_.find(webview);
        if (it == entries_.end() || it->second.connection != connection || it->second.letting_go)
            return std::nullopt;
        auto& entry = it->second;
        if (!entry.pending.empty()) {
            entry.in_flight = std::move(entry.pending.front());
            entry.pending.pop_front();
            return Outgoing{entry.in_flight->edits, entry.in_flight->sequence};
        }
        changed_.wait(lock);
    }
}

EditConnections::Applied EditConnections::applied(std::uint32_t webview, std::uint64_t connection) {
    std::optional<EditBatch> batch;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(webview);
        if (it == entries_.end() || it->second.connection != connection || !it->second.in_flight)
            return Applied::NothingInFlight;
        batch = std::move(it->second.in_flight);
        it->second.in_flight.reset();
    }
    return batch->edits_applied.complete() ? Applied::Completed : Applied::ReceiverGone;
}

void EditConnections::detach(std::uint32_t webview, std::uint64_t connection) {
    std::optional<EditBatch> superseded;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(webview);
        if (it == entries_.end() || it->second.connection != connection) return;
        auto& entry = it->second;
        if (entry.in_flight) {
            if (entry.in_flight->sequence >= entry.floor)
                entry.pending.push_front(std::move(*entry.in_flight));
            else
                superseded = std::move(entry.in_flight);
            entry.in_flight.reset();
        }
        entry.connection = 0;
        entry.fd = -1;
        entry.letting_go = false;
    }
    changed_.notify_all();
}

void EditConnections::close_all() {
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, entry] : entries_) {
            if (entry.connection == 0) continue;
            entry.letting_go = true;
            if (entry.fd >= 0) ::shutdown(entry.fd, SHUT_RDWR);
        }
    }
    changed_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// The server

namespace {

kv::Result<int> bind_loopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kv::Err{std::string(std::strerror(errno))};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        ::close(fd);
        return kv::Err{std::string(std::strerror(error))};
    }
    return fd;
}

kv::Result<std::uint16_t> local_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return kv::Err{std::string(std::strerror(errno))};
    return ntohs(address.sin_port);
}

// The answer to a refused upgrade: the status line and the text, no header fields.
std::string refusal(unsigned status, const std::string& body) {
    const char* reason = status == 400 ? "Bad Request" : "Forbidden";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n\r\n" + body;
}

}  // namespace

struct EditSocket::Impl {
    EditSocketOptions options;
    std::shared_ptr<EditConnections> connections;

    mutable std::mutex info_mutex;
    EditServerInfo info;
    std::atomic<std::uint64_t> restarts{0};
    std::atomic<std::uint32_t> next_webview_id{0};

    std::mutex listeners_mutex;
    std::map<std::uint64_t, std::function<void()>> listeners;
    std::uint64_t next_listener = 1;

    int listen_fd = -1;  // the accept thread's; read elsewhere only to interrupt it
    std::mutex listen_mutex;
    std::atomic<bool> stopping{false};
    std::condition_variable stop_cv;
    std::mutex stop_mutex;

    asio::io_context io;  // the upgrades' deadlines, on the accept thread
    std::thread accept_thread;

    // Live connection threads; the socket's end waits for them to finish.
    struct Live {
        std::mutex mutex;
        std::condition_variable done;
        int count = 0;
    };
    std::shared_ptr<Live> live = std::make_shared<Live>();

    void accept_loop();
    void recreate_listener();
    void serve(int fd);
    static void connection_loop(std::unique_ptr<websocket::stream<beast::tcp_stream>> ws,
                                std::uint32_t webview, std::uint64_t connection,
                                std::shared_ptr<EditConnections> connections,
                                std::function<std::chrono::steady_clock::time_point()> now);
};

kv::Result<std::shared_ptr<EditSocket>> EditSocket::start(EditSocketOptions options) {
    if (!options.bind) options.bind = bind_loopback;
    if (!options.now) options.now = [] { return std::chrono::steady_clock::now(); };
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->connections = std::make_shared<EditConnections>();
    auto fd = impl->options.bind();
    if (!fd) return kv::Err{"Failed to bind local TCP listener for edit socket: " + fd.error()};
    auto port = local_port(*fd);
    if (!port) {
        ::close(*fd);
        return kv::Err{"Failed to bind local TCP listener for edit socket: " + port.error()};
    }
    impl->info = make_edit_keys();
    impl->info.port = *port;
    impl->listen_fd = *fd;
    auto socket = std::shared_ptr<EditSocket>(new EditSocket(std::move(impl)));
    try {
        socket->impl_->accept_thread =
            std::thread([raw = socket->impl_.get()] { raw->accept_loop(); });
    } catch (const std::system_error&) {
        log::panic("failed to spawn thread");
    }
    return socket;
}

EditSocket::EditSocket(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)), connections_(impl_->connections) {}

EditSocket::~EditSocket() {
    impl_->stopping = true;
    {
        std::lock_guard lock(impl_->listen_mutex);
        if (impl_->listen_fd >= 0) ::shutdown(impl_->listen_fd, SHUT_RDWR);
    }
    impl_->stop_cv.notify_all();
    if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
    impl_->connections->close_all();
    {
        auto& live = *impl_->live;
        std::unique_lock lock(live.mutex);
        live.done.wait(lock, [&] { return live.count == 0; });
    }
    if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
}

EditServerInfo EditSocket::info() const {
    std::lock_guard lock(impl_->info_mutex);
    return impl_->info;
}

std::uint32_t EditSocket::take_webview_id() {
    return impl_->next_webview_id.fetch_add(1);
}

std::uint64_t EditSocket::restarts() const {
    return impl_->restarts.load();
}

std::uint64_t EditSocket::add_restart_listener(std::function<void()> listener) {
    std::lock_guard lock(impl_->listeners_mutex);
    const auto id = impl_->next_listener++;
    impl_->listeners.emplace(id, std::move(listener));
    return id;
}

void EditSocket::remove_restart_listener(std::uint64_t id) {
    std::lock_guard lock(impl_->listeners_mutex);
    impl_->listeners.erase(id);
}

void EditSocket::interrupt_accept() {
    std::lock_guard lock(impl_->listen_mutex);
    if (impl_->listen_fd >= 0) ::shutdown(impl_->listen_fd, SHUT_RDWR);
}

void EditSocket::Impl::accept_loop() {
    while (!stopping) {
        int listener;
        {
            std::lock_guard lock(listen_mutex);
            listener = listen_fd;
        }
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (stopping) {
            if (fd >= 0) ::close(fd);
            break;
        }
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            recreate_listener();
            continue;
        }
        serve(fd);
    }
}

void EditSocket::Impl::recreate_listener() {
    kv::Result<int> fd = kv::Err{std::string()};
    for (;;) {
        fd = options.bind();
        if (fd) break;
        edits_log().error("Failed to bind local TCP listener for edit socket: {}", fd.error());
        std::unique_lock lock(stop_mutex);
        if (stop_cv.wait_for(lock, options.rebind_delay, [&] { return stopping.load(); })) return;
    }
    auto port = local_port(*fd);
    EditServerInfo fresh = make_edit_keys();
    fresh.port = port ? *port : 0;
    {
        std::lock_guard lock(info_mutex);
        info = fresh;
    }
    {
        std::lock_guard lock(listen_mutex);
        ::close(listen_fd);
        listen_fd = *fd;
    }
    // Only now, so that a woken web view finds the new address.
    restarts.fetch_add(1);
    std::vector<std::function<void()>> wake;
    {
        std::lock_guard lock(listeners_mutex);
        for (auto& [id, fn] : listeners)
            wake.push_back(fn);
    }
    for (auto& fn : wake)
        fn();
}

void EditSocket::Impl::serve(int fd) {
    const EditServerInfo current = [&] {
        std::lock_guard lock(info_mutex);
        return info;
    }();
    const std::string client_text = encode_key_base64(current.client_key);
    const std::string server_text = encode_key_base64(current.server_key);

    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    tcp::socket socket(io);
    beast::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    beast::tcp_stream stream(std::move(socket));

    // The request, within the time limit, before anything is answered.
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(16 * 1024);
    stream.expires_after(options.upgrade_limit);
    beast::error_code read_error;
    http::async_read(stream, buffer, parser,
                     [&](beast::error_code e, std::size_t) { read_error = e; });
    io.restart();
    io.run();
    if (read_error) {
        edits_log().error("Error accepting websocket connection: {}", read_error.message());
        return;
    }
    auto request = parser.release();
    const auto check = check_edit_path(std::string_view(request.target()), client_text);
    if (!check.webview) {
        const std::string answer = refusal(check.status, check.body);
        asio::write(stream.socket(), asio::buffer(answer), ec);
        edits_log().error("Error accepting websocket connection: {} {}", check.status, check.body);
        return;
    }

    auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(stream));
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options.upgrade_limit;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    beast::get_lowest_layer(*ws).expires_never();
    ws->set_option(timeouts);
    ws->read_message_max(64 * 1024);
    beast::error_code accept_error;
    ws->async_accept(request, [&](beast::error_code e) { accept_error = e; });
    io.restart();
    io.run();
    if (accept_error) {
        edits_log().error("Error accepting websocket connection: {}", accept_error.message());
        return;
    }

    // The shell proves itself first; a page that went away meanwhile costs only this connection.
    ws->text(true);
    ws->write(asio::buffer(server_text), ec);
    if (ec) return;

    const std::uint32_t webview = *check.webview;
    const auto connection = connections->attach(webview, fd);
    if (!connection) {
        edits_log().error("Webview {} was already connected. Rejecting new connection.", webview);
        return;
    }
    edits_log().info("edits: webview {} connected", webview);
    {
        std::lock_guard lock(live->mutex);
        ++live->count;
    }
    try {
        std::thread([ws = std::move(ws), webview, connection = *connection,
                     connections = connections, now = options.now, live = live]() mutable {
            connection_loop(std::move(ws), webview, connection, std::move(connections), now);
            std::lock_guard lock(live->mutex);
            --live->count;
            live->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        log::panic("failed to spawn thread");
    }
}

void EditSocket::Impl::connection_loop(std::unique_ptr<websocket::stream<beast::tcp_stream>> ws,
                                       std::uint32_t webview, std::uint64_t connection,
                                       std::shared_ptr<EditConnections> connections,
                                       std::function<std::chrono::steady_clock::time_point()> now) {
    log::run_guarded("edits", [&] {
        ws->binary(true);
        for (;;) {
            auto out = connections->next(webview, connection);
            if (!out) break;
            const auto start = now();
            beast::error_code ec;
            ws->write(asio::buffer(*out->edits), ec);
            if (ec) {
                edits_log().error("Error sending edits to webview: {}", ec.message());
                break;
            }
            // Any binary message acknowledges the batch; text, pings and pongs do not. A close
            // or a failed read leaves it unacknowledged.
            bool acknowledged = false;
            for (;;) {
                beast::flat_buffer message;
                ws->read(message, ec);
                if (ec) break;
                if (ws->got_binary()) {
                    acknowledged = true;
                    break;
                }
            }
            if (!acknowledged) break;
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(now() - start).count();
            if (ms > 50) edits_log().info("edits: {} bytes acked in {} ms", out->edits->size(), ms);
            if (connections->applied(webview, connection) == EditConnections::Applied::ReceiverGone)
                edits_log().error("Error sending edits applied notification");
        }
    });
    connections->detach(webview, connection);
    edits_log().trace("Webview {} closed the connection", webview);
    beast::error_code ignored;
    beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws).socket().close(ignored);
}

}  // namespace kv::shell
