#pragma once
// `karvelt --web` as a process, against a stand-in engine on the engine's port. Every case runs in
// a network namespace of its own (tools/in-netns.sh), so the fixed ports and the broadcasts meet
// nothing else; a case refuses to run in the host's namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/address_v4.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "util/testing/scratch.hpp"
#include "web/addresses.hpp"
#include "web/testing/clients.hpp"
#include "web/testing/fake_engine.hpp"

extern char** environ;

namespace kv::web::process_test {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using test::FakeEngine;
using test::http_request;
using test::HttpAnswer;
using test::request_text;
using test::TcpClient;
using test::WsClient;
using testing::HasSubstr;
using Kind = WsClient::Message::Kind;
using Clock = std::chrono::steady_clock;

inline const fs::path kKarvelt = KV_KARVELT;
inline const fs::path kPage = KV_TEST_PAGE;
inline const fs::path kScratchRoot = KV_SCRATCH_ROOT;
constexpr std::uint16_t kPort = 27431;

inline void sh(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The interfaces of this namespace; a fresh one has only "lo".
inline std::vector<std::string> interfaces() {
    std::vector<std::string> names;
    if (auto* list = ::if_nameindex()) {
        for (auto* i = list; i->if_index != 0; ++i)
            names.emplace_back(i->if_name);
        ::if_freenameindex(list);
    }
    return names;
}

struct Exit {
    bool exited = false;
    int code = -1;
    Clock::duration took{};
};

// One karvelt process with its standard input on a pipe that the test holds.
class Process {
  public:
    Process(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env,
            const fs::path& output, bool stdin_pipe = true, fs::path exe = kKarvelt) {
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            if (!env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
        }
        for (const auto& [name, value] : env) {
            if (value) env_text.push_back(name + "=" + *value);
        }
        std::vector<char*> envp;
        for (auto& e : env_text)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        args.insert(args.begin(), exe.string());
        std::vector<char*> argp;
        for (auto& a : args)
            argp.push_back(a.data());
        argp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int pipe_fds[2] = {-1, -1};
        if (stdin_pipe) {
            if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
            posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        started_ = Clock::now();
        const int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argp.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (stdin_pipe) {
            ::close(pipe_fds[0]);
            stdin_ = pipe_fds[1];
        }
        if (rc != 0) throw std::runtime_error("cannot start karvelt");
    }
    ~Process() {
        close_stdin();
        if (!wait(5s).exited) {
            ::kill(pid_, SIGKILL);
            wait(5s);
        }
    }
    int pid() const { return pid_; }
    void close_stdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    Exit wait(std::chrono::milliseconds timeout) {
        if (done_) return result_;
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                done_ = true;
                result_.exited = WIFEXITED(status);
                result_.code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
                result_.took = Clock::now() - started_;
                return result_;
            }
            std::this_thread::sleep_for(5ms);
        }
        return {};
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    Clock::time_point started_;
    bool done_ = false;
    Exit result_;
};

inline bool version_answers(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (http_request(kPort, "GET", "/version").body == "9") return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class WebProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(interfaces(), std::vector<std::string>{"lo"})
            << "run in a network namespace of its own (tools/in-netns.sh)";
    }

    // Starts `karvelt --web --child` with the test page (or `page`) and waits for it to serve.
    void start(std::optional<fs::path> page = kPage,
               std::map<std::string, std::optional<std::string>> env = {}) {
        env["XDG_CONFIG_HOME"] = (scratch / "config").string();
        env["KV_WEB_DIR"] = page ? std::optional(page->string()) : std::nullopt;
        env["NO_COLOR"] = "1";
        process = std::make_unique<Process>(std::vector<std::string>{"--web", "--child"}, env,
                                            scratch / "out.txt");
        ASSERT_TRUE(version_answers()) << read_text(scratch / "out.txt");
        // The beacon makes its socket on its first tick: let the descriptors settle.
        auto last = descriptors();
        for (int quiet = 0; quiet < 10; ++quiet) {
            std::this_thread::sleep_for(20ms);
            const auto now = descriptors();
            if (now != last) quiet = 0;
            last = now;
        }
    }
    fs::path log_file() const {
        for (const auto& e : fs::directory_iterator(scratch / "config/velmora/karvelt/config/logs"))
            return e.path();
        return {};
    }
    std::string log_text() const {
        const fs::path f = log_file();
        return f.empty() ? std::string() : read_text(f);
    }
    // A link with a private address (one the remote lists) and a broadcast route, so that
    // broadcasts loop back here.
    static void add_broadcast_link() {
        sh("ip link add kv0 type veth peer name kv1");
        sh("ip addr add 192.168.77.1/24 brd + dev kv0");
        sh("ip link set kv0 up && ip link set kv1 up && ip route add default dev kv0");
    }
    std::size_t descriptors() const { return test::open_descriptors(process->pid()); }

    // Descriptors settle once the sessions have gone; wait for the count to come back.
    bool descriptors_back_to(std::size_t count) const {
        const auto deadline = Clock::now() + 5s;
        while (Clock::now() < deadline) {
            if (descriptors() == count) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::unique_ptr<WsClient> browser(std::size_t engine_connection) {
        auto b = std::make_unique<WsClient>(kPort);
        EXPECT_TRUE(b->open()) << b->handshake_error();
        EXPECT_TRUE(engine->wait_connections(engine_connection + 1));
        EXPECT_EQ(b->read().text, FakeEngine::hello_line());
        EXPECT_EQ(b->read().text, FakeEngine::state_line());
        return b;
    }
    // A browser relays: its command reaches the engine.
    void relays(std::size_t engine_connection) {
        auto b = browser(engine_connection);
        ASSERT_TRUE(b->write("FindDelay"));
        EXPECT_TRUE(engine->wait_commands(engine_connection, 1));
        b->send_close();
        b->drop();
    }
    bool logged(std::string_view text, std::chrono::milliseconds timeout = 5s) const {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (log_text().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    ::kv::test::ScratchDir scratch;
    std::unique_ptr<FakeEngine> engine = std::make_unique<FakeEngine>(
        FakeEngine::Options{{ip::address_v4::loopback(), 27430}, true});
    std::unique_ptr<Process> process;
};

}  // namespace kv::web::process_test
