// A stand-in for the program's own processes in supervisor tests. It does what its words say, in
// order:
//   exit=N          end with code N
//   signal=N        end by signal N
//   sleep=MS        wait
//   wait-file=PATH  wait until PATH exists
//   say=TEXT        write TEXT to standard output at once (\n, \r and \s stand for a line end, a
//                   carriage return and a space)
//   ignore-term     ignore SIGTERM, SIGINT and SIGHUP from here on
//   hang            wait for ever
//   fds=FILE        write the numbers of its open descriptors to FILE
//   nice=FILE       write its niceness to FILE
//   args=FILE       write its own arguments, one per line, to FILE (in a KARVELT_FAKE_* plan)
//   engine          serve 127.0.0.1:27430 as the engine does (exit 3 when the port is taken):
//                   greet each client, answer "Start"/"Stop" with "run 1"/"run 0" on standard
//                   output, end with 0 on "Shutdown"; modified by the words before it:
//                     shutdown=ignore      keep running on "Shutdown"
//                     shutdown-delay=MS    wait before ending
//                     stop=ignore          do not answer "Stop"
//                     greeting=BYTES       send this many bytes to each new client first
//   web             bind 0.0.0.0:27431 (exit 3 when taken), then end when standard input closes
//   stdin-eof       end with 0 when standard input closes
//
// Started by the supervisor, its arguments are the program's own ("--engine", "--web --child",
// none for the window, "--engine --supervise"); the words then come from KARVELT_FAKE_ENGINE,
// KARVELT_FAKE_WEB, KARVELT_FAKE_WINDOW or KARVELT_FAKE_SUPERVISOR. Such a value may hold one list
// of words per start, separated by "|"; the last list serves every later start. Each start is
// recorded as "<role> <pid>" in $KARVELT_FAKE_DIR/starts, each command the engine receives as
// "<pid> <line>" in $KARVELT_FAKE_DIR/commands.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proto/command.hpp"

namespace {

namespace fs = std::filesystem;

std::string role;

std::string fake_dir() {
    const char* d = std::getenv("KARVELT_FAKE_DIR");
    return d == nullptr ? std::string() : std::string(d);
}

// Appends one line to a file in the fake folder, whole, even with other processes appending.
void append_line(const std::string& name, const std::string& line) {
    const std::string dir = fake_dir();
    if (dir.empty()) return;
    const int fd =
        ::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

int count_starts(const std::string& r) {
    const std::string dir = fake_dir();
    if (dir.empty()) return 0;
    std::ifstream in(dir + "/starts");
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        if (line.rfind(r + " ", 0) == 0) ++n;
    }
    return n;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string part;
    while (std::getline(in, part, sep)) {
        if (!part.empty()) out.push_back(part);
    }
    return out;
}

std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            const char c = s[++i];
            out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 's' ? ' ' : c;
        } else {
            out += s[i];
        }
    }
    return out;
}

void say(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

int bind_port(std::uint16_t port, in_addr_t addr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void wait_for_stdin_eof() {
    char buf[256];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n == 0) return;
        if (n < 0 && errno != EINTR) return;
    }
}

struct EngineOptions {
    bool ignore_shutdown = false;
    bool ignore_stop = false;
    int shutdown_delay_ms = 0;
    std::size_t greeting = 0;
};

[[noreturn]] void serve_engine(const EngineOptions& o) {
    const int listener = bind_port(27430, INADDR_LOOPBACK);
    if (listener < 0) std::exit(3);
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    std::map<int, std::string> pending;
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        std::vector<pollfd> next{fds[0]};
        if (fds[0].revents & POLLIN) {
            const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                std::string hello = "Hello\n";
                if (o.greeting > 0) hello = std::string(o.greeting, 'x') + "\n";
                (void)!::send(c, hello.data(), hello.size(), MSG_NOSIGNAL);
                next.push_back({c, POLLIN, 0});
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            const int c = fds[i].fd;
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                next.push_back(fds[i]);
                continue;
            }
            char buf[4096];
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) {
                ::close(c);
                pending.erase(c);
                continue;
            }
            next.push_back(fds[i]);
            std::string& text = pending[c];
            text.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = text.find('\n')) != std::string::npos) {
                const std::string line = text.substr(0, nl + 1);
                text.erase(0, nl + 1);
                append_line("commands",
                            std::to_string(::getpid()) + " " + line.substr(0, line.size() - 1));
                auto cmd = kv::proto::Command::from_line(line);
                if (!cmd) continue;
                if (std::holds_alternative<kv::proto::cmd::Start>(*cmd)) say("run 1\n");
                if (std::holds_alternative<kv::proto::cmd::Stop>(*cmd) && !o.ignore_stop) {
                    say("run 0\n");
                }
                if (std::holds_alternative<kv::proto::cmd::Shutdown>(*cmd) && !o.ignore_shutdown) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(o.shutdown_delay_ms));
                    say("run 0\n");
                    std::exit(0);
                }
            }
        }
        fds.swap(next);
    }
}

[[noreturn]] void run(const std::vector<std::string>& words) {
    EngineOptions engine;
    for (const std::string& w : words) {
        const std::size_t eq = w.find('=');
        const std::string key = w.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : w.substr(eq + 1);
        if (key == "exit") std::exit(std::atoi(value.c_str()));
        if (key == "signal") {
            const int sig = std::atoi(value.c_str());
            ::signal(sig, SIG_DFL);
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, sig);
            ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
            ::raise(sig);
            std::exit(99);
        }
        if (key == "sleep")
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(value.c_str())));
        if (key == "wait-file") {
            while (!fs::exists(value))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (key == "say") say(unescape(value));
        if (key == "ignore-term") {
            ::signal(SIGTERM, SIG_IGN);
            ::signal(SIGINT, SIG_IGN);
            ::signal(SIGHUP, SIG_IGN);
        }
        if (key == "hang") {
            for (;;)
                ::pause();
        }
        if (key == "fds") {
            std::string list;
            for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
                const int fd = std::atoi(e.path().filename().c_str());
                // The listing's own descriptor is open only while it is listed.
                std::error_code ec;
                if (fs::read_symlink(e.path(), ec).string().rfind("/proc/", 0) == 0) continue;
                list += std::to_string(fd) + " ";
            }
            write_file(value, list);
        }
        if (key == "nice") write_file(value, std::to_string(::getpriority(PRIO_PROCESS, 0)));
        if (key == "shutdown" && value == "ignore") engine.ignore_shutdown = true;
        if (key == "shutdown-delay") engine.shutdown_delay_ms = std::atoi(value.c_str());
        if (key == "stop" && value == "ignore") engine.ignore_stop = true;
        if (key == "greeting") engine.greeting = static_cast<std::size_t>(std::atol(value.c_str()));
        if (key == "engine") serve_engine(engine);
        if (key == "web") {
            const int fd = bind_port(27431, INADDR_ANY);
            if (fd < 0) std::exit(3);
            wait_for_stdin_eof();
            std::exit(0);
        }
        if (key == "stdin-eof") {
            wait_for_stdin_eof();
            std::exit(0);
        }
    }
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto has = [&](const char* flag) {
        return std::find(args.begin(), args.end(), flag) != args.end();
    };
    const char* variable = nullptr;
    if (has("--engine")) {
        role = has("--supervise") ? "supervisor" : "engine";
        variable = has("--supervise") ? "KARVELT_FAKE_SUPERVISOR" : "KARVELT_FAKE_ENGINE";
    } else if (has("--web")) {
        role = "web";
        variable = "KARVELT_FAKE_WEB";
    } else if (args.empty() || std::getenv("KARVELT_FAKE_WINDOW") != nullptr) {
        role = "window";
        variable = "KARVELT_FAKE_WINDOW";
    }
    if (variable == nullptr) run(args);

    const int index = count_starts(role);
    append_line("starts", role + " " + std::to_string(::getpid()));
    const char* plan = std::getenv(variable);
    std::vector<std::string> lists = split(plan == nullptr ? std::string() : plan, '|');
    std::vector<std::string> words;
    if (!lists.empty()) words = split(lists[std::min<std::size_t>(index, lists.size() - 1)], ' ');
    // The window's own arguments (a file to open) are written when it is asked to.
    for (std::string& w : words) {
        if (w.rfind("args=", 0) == 0) {
            std::string text;
            for (const std::string& a : args)
                text += a + "\n";
            write_file(w.substr(5), text);
            w = "";
        }
    }
    words.erase(std::remove(words.begin(), words.end(), ""), words.end());
    if (words.empty())
        words = role == "engine" ? std::vector<std::string>{"engine"}
                : role == "web"  ? std::vector<std::string>{"web"}
                                 : std::vector<std::string>{"stdin-eof"};
    run(words);
}
