// The web remote's status refresh against a small HTTP server on loopback: which answers count,
// the list written and logged only when it changes, and a window that goes on while a probe
// hangs.
#include "ui/window/remote_refresh.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "dravik/dravik.hpp"
#include "dravik/testing/test_app.hpp"
#include "log/testing/log_capture.hpp"
#include "web/addresses.hpp"

namespace kv::ui::window::test {
namespace {

using namespace std::chrono_literals;

// Answers every request by the mode it is in; "silent" reads the request and says nothing
// until the peer gives up.
class TinyServer {
  public:
    // Ok and OtherVersion differ only in the body sent for /version; the status line is the same.
    enum class Mode { Ok, OtherVersion, NotFound, Silent };

    // The port is left at zero, so the system picks a free one and getsockname reads it back. The
    // thread starts last, once the socket listens and the port is known.
    TinyServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 16);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: shutdown wakes the thread blocked in accept4, which then fails and ends
    // serve(), so that join can return.
    ~TinyServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    // Called from the test's thread while the server's thread runs, hence the atomic. The mode is
    // looked up after a request has been read, so a change applies from then on.
    void set(Mode m) { mode_ = m; }
    boost::asio::ip::tcp::endpoint endpoint() const {
        return {boost::asio::ip::address_v4::loopback(), port_};
    }

  private:
    // Serves one connection at a time, so a silent one holds up those behind it until its peer
    // closes.
    void serve() {
        while (!stop_) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            char buf[1024];
            const ssize_t n = ::read(c, buf, sizeof buf);
            const std::string request(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
            // The space after the path ends it, so a longer path such as /versions does not match.
            const bool version = request.starts_with("GET /version ");
            std::string answer;
            switch (mode_.load()) {
                case Mode::Ok:
                    // There is no Content-Length: the close after the write marks the end of the
                    // body. The newline after the 9 checks that the version is compared without
                    // it.
                    answer = "HTTP/1.0 200 OK\r\n\r\n" + std::string(version ? "9\n" : "<html>");
                    break;
                case Mode::OtherVersion:
                    answer = "HTTP/1.0 200 OK\r\n\r\n" + std::string(version ? "8" : "<html>");
                    break;
                case Mode::NotFound:
                    answer = "HTTP/1.0 404 Not Found\r\n\r\n";
                    break;
                case Mode::Silent:
                    // Held open until the prober gives up and closes.
                    while (::read(c, buf, sizeof buf) > 0) {
                    }
                    break;
            }
            // The answer is empty only in Silent mode. The `!` uses the result of write, since a
            // cast to void alone does not quiet GCC's unused-result warning.
            if (!answer.empty()) (void)!::write(c, answer.data(), answer.size());
            ::close(c);
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<Mode> mode_{Mode::Ok};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The probe goes in from the test and the signals come out from the root. They are optional
// because they exist only once the root has rendered.
struct Scene {
    RemoteProbe probe;
    std::optional<dravik::Signal<std::vector<std::string>>> addresses;
    std::optional<dravik::Signal<int>> other;
};
// The root is a plain function without arguments, so the fixture reaches it through this pointer.
Scene* scene = nullptr;

dravik::Node refresh_root() {
    auto addresses = dravik::use_signal([] { return std::vector<std::string>(); });
    auto other = dravik::use_signal([] { return 0; });
    // Kept by the hook so that later renders use the same pool. With its single thread, one probe
    // has to finish before the next can start.
    auto& pool = dravik::use_hook<std::shared_ptr<boost::asio::thread_pool>>(
        [] { return std::make_shared<boost::asio::thread_pool>(1); });
    dravik::use_task([&] {
        return remote_status_refresh(addresses, panels::blocking_pool(*pool), scene->probe);
    });
    scene->addresses = addresses;
    scene->other = other;
    // Showing `other` makes the page's text change when the test sets it, which tells whether the
    // window still renders.
    return dravik::text(std::to_string(other.read()));
}

class RemoteRefresh : public ::testing::Test {
  protected:
    void SetUp() override { scene = &s; }
    // The app goes first, because its root reads `scene`.
    void TearDown() override {
        app.reset();
        scene = nullptr;
    }
    // The probe must be in place before the app is built, since the root hands it to the refresh
    // task.
    void start(RemoteProbe probe) {
        s.probe = std::move(probe);
        app = std::make_unique<dravik::test::TestApp>(refresh_root);
    }
    // Runs the window until `done`, moving its clock on by the 5 s between passes.
    bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        // The limit is real time, while each round moves the window's own clock by 5 s. The short
        // real sleep gives the worker thread and the sockets time to answer.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            app->update();
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
            app->advance(5s);
        }
        return false;
    }
    std::vector<std::string> logged() { return log.texts(); }

    Scene s;
    kv::test::LogCapture log{"Karvelt::ui::window"};
    std::unique_ptr<dravik::test::TestApp> app;
};

const std::vector<std::string> kLan = {"http://192.168.1.20:27431", "http://10.0.0.7:27431"};

TEST_F(RemoteRefresh, TheListFollowsTheRemotesAnswersAndIsLoggedOnlyWhenItChanges) {
    TinyServer server;
    std::atomic<int> probes{0};
    start([&] {
        ++probes;
        return web::probe_remote_urls_at(server.endpoint(), [] { return kLan; });
    });
    ASSERT_TRUE(until([&] { return s.addresses->peek() == kLan; })) << "\"9\\n\" is this version";
    // More passes with the same answer: no write, no line.
    const int seen = probes;
    // The count goes up as a probe starts. On a single worker, the third new start means that the
    // two before it have finished.
    ASSERT_TRUE(until([&] { return probes >= seen + 3; }));
    EXPECT_EQ(
        logged(),
        (std::vector<std::string>{
            R"(info the iPad page: ["http://192.168.1.20:27431", "http://10.0.0.7:27431"])"}));

    server.set(TinyServer::Mode::NotFound);
    ASSERT_TRUE(until([&] { return s.addresses->peek().empty(); }));
    // The list has to fill again first, or the other version's answer would have nothing to empty.
    server.set(TinyServer::Mode::Ok);
    ASSERT_TRUE(until([&] { return !s.addresses->peek().empty(); }));
    server.set(TinyServer::Mode::OtherVersion);
    ASSERT_TRUE(until([&] { return s.addresses->peek().empty(); }));
    const int after = probes;
    ASSERT_TRUE(until([&] { return probes >= after + 2; }));
    // Four changes: filled, emptied by the 404, filled again, emptied by the other version.
    EXPECT_EQ(logged().size(), 4u) << "one line per change";
    EXPECT_EQ(logged().back(), "info the iPad page: []");
}

TEST_F(RemoteRefresh, NothingThereIsAnEmptyListNeverLogged) {
    TinyServer server;
    server.set(TinyServer::Mode::Silent);
    std::atomic<int> probes{0};
    start([&] {
        const auto found = web::probe_remote_urls_at(server.endpoint(), [] { return kLan; });
        // Counted after the probe returns, unlike in the test above, so two here means two probes
        // that gave up.
        ++probes;
        return found;
    });
    // A silent remote: each probe gives up after its receive limit.
    ASSERT_TRUE(until([&] { return probes >= 2; }));
    // The list starts empty and stays so. That is no change, so nothing is logged either.
    EXPECT_TRUE(s.addresses->peek().empty());
    EXPECT_TRUE(logged().empty());
}

TEST_F(RemoteRefresh, TheWindowGoesOnWhileAProbeHangs) {
    std::mutex gate;
    // Locked before the window starts, so the first probe is certain to block.
    gate.lock();
    std::atomic<bool> probing{false};
    start([&] {
        probing = true;
        std::lock_guard held(gate);  // until the test lets it go
        return kLan;
    });
    ASSERT_TRUE(until([&] { return probing.load(); }));
    // The probe is held on its worker; the interface thread still does its work.
    for (int i = 1; i <= 3; ++i) {
        app->dom.in_scope(app->dom.root_scope(), [&] { s.other->set(i); });
        app->update();
        // Each new number on the page is a render that took place while the probe was still held.
        EXPECT_EQ(app->page.html(), std::to_string(i));
    }
    EXPECT_TRUE(s.addresses->peek().empty());
    // Unlocked by the thread that locked it, as std::mutex requires. The held probe then returns
    // its list, which a later round brings into the signal.
    gate.unlock();
    ASSERT_TRUE(until([&] { return s.addresses->peek() == kLan; }));
}

}  // namespace
}  // namespace kv::ui::window::test
