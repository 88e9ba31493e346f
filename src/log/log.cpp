#include "log/log.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <system_error>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include "util/files.hpp"
#include "util/process.hpp"

namespace kv::log {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

std::string system_message(int err) {
    return std::system_category().message(err);
}

std::int64_t utc_day(LogTime t) {
    return floor<days>(t).time_since_epoch().count();
}

// Writes everything or gives the errno of the failure.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t w = ::write(fd, bytes.data(), bytes.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (w == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(w));
    }
    return 0;
}

// Length of the valid UTF-8 sequence at `i`, 0 when the byte there starts none.
std::size_t utf8_length_at(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) -> unsigned {
        return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100u;
    };
    auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        unsigned b = byte(k);
        return b >= lo && b <= hi;
    };
    unsigned b0 = byte(0);
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

std::string demangled(const std::type_info* type) {
    if (type == nullptr) return "unknown";
    int status = 0;
    char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string out = (status == 0 && name != nullptr) ? name : type->name();
    std::free(name);
    return out;
}

bool no_color_requested() {
    const char* v = std::getenv("NO_COLOR");
    return v != nullptr && *v != '\0';
}

// ---- process-wide state ---------------------------------------------------------------------

// Forwards every event at INFO and above to the one output installed for the process; before
// that, events go nowhere.
class RouterSink final : public spdlog::sinks::sink {
  public:
    RouterSink() { set_level(spdlog::level::info); }
    void log(const spdlog::details::log_msg& msg) override {
        if (msg.level < spdlog::level::info) return;
        if (auto* out = out_.load(std::memory_order_acquire)) out->log(msg);
    }
    void flush() override {
        if (auto* out = out_.load(std::memory_order_acquire)) out->flush();
    }
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    // Called once per process; the output is kept for the rest of it.
    void install(std::shared_ptr<spdlog::sinks::sink> out) {
        keep_ = std::move(out);
        out_.store(keep_.get(), std::memory_order_release);
    }

  private:
    std::shared_ptr<spdlog::sinks::sink> keep_;
    std::atomic<spdlog::sinks::sink*> out_{nullptr};
};

// Formats on the logging thread and hands the line to the queue.
class QueueSink final : public spdlog::sinks::sink {
  public:
    explicit QueueSink(std::shared_ptr<LogQueue> queue) : queue_(std::move(queue)) {}
    void log(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_.format(msg, buf);
        queue_->try_push(msg.time, std::string(buf.data(), buf.size()));
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  private:
    std::shared_ptr<LogQueue> queue_;
    LogLineFormatter formatter_;
};

struct LogGlobal {
    std::shared_ptr<RouterSink> router = std::make_shared<RouterSink>();
    std::mutex loggers_mutex;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::atomic<bool> installed{false};
    std::shared_ptr<LogQueue> queue;  // set once by init_logging
    std::atomic<LogQueue*> queue_for_panic{nullptr};
    std::mutex slot_mutex;
    std::optional<LogGuard> slot;
    std::atomic<std::terminate_handler> previous_terminate{nullptr};
};

// Never destroyed: threads and the terminate handler may log while statics are torn down.
LogGlobal& global() {
    static LogGlobal* g = new LogGlobal();
    return *g;
}

std::shared_ptr<spdlog::logger> shared_target(std::string_view target) {
    LogGlobal& g = global();
    std::lock_guard lock(g.loggers_mutex);
    auto it = g.loggers.find(target);
    if (it == g.loggers.end()) {
        auto logger = std::make_shared<spdlog::logger>(std::string(target), g.router);
        logger->set_level(spdlog::level::info);
        logger->flush_on(spdlog::level::off);
        it = g.loggers.emplace(std::string(target), std::move(logger)).first;
    }
    return it->second;
}

[[noreturn]] void on_terminate() noexcept {
    static std::atomic<bool> entered{false};
    if (!entered.exchange(true)) {
        try {
            log_target(kLogRootTarget).error("{}", panic_description(std::current_exception()));
            // The process ends right after this handler: the queued lines must reach the file.
            if (LogQueue* q = global().queue_for_panic.load(std::memory_order_acquire)) q->flush();
        } catch (...) {
        }
    }
    if (std::terminate_handler previous = global().previous_terminate.load()) previous();
    std::abort();
}

}  // namespace

// ---- targets, fields, escaping --------------------------------------------------------------

spdlog::logger& log_target(std::string_view target) {
    return *shared_target(target);
}

std::string with_fields(std::string_view message, std::initializer_list<LogField> fields) {
    std::string out(message);
    for (const LogField& f : fields) {
        out += ' ';
        out += f.name;
        out += '=';
        out += f.value;
    }
    return out;
}

std::string escape_control(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        out += fmt::format("\\u{{{:x}}}", c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        const std::size_t len = utf8_length_at(text, i);
        if (len == 0) {
            out += fmt::format("\\x{:02x}", c);
            ++i;
            continue;
        }
        const auto second = static_cast<unsigned char>(text[i + 1]);
        if (c == 0xC2 && second < 0xA0) {
            // U+0080..U+009F: C1 controls, which terminals may act on.
            out += fmt::format("\\u{{{:x}}}", second);
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

// ---- line format ----------------------------------------------------------------------------

std::string log_file_name(std::string_view prefix, LogTime t) {
    const year_month_day ymd{sys_days{days{utc_day(t)}}};
    return fmt::format("{}.{:04}-{:02}-{:02}.log", prefix, static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

std::string log_time_text(LogTime t) {
    const auto us = floor<microseconds>(t);
    const auto day = floor<days>(us);
    const year_month_day ymd{day};
    const hh_mm_ss<microseconds> hms{us - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                       hms.subseconds().count());
}

std::string_view log_level_text(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return "TRACE";
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return " INFO";
        case spdlog::level::warn:
            return " WARN";
        default:
            return "ERROR";
    }
}

void LogLineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    auto append = [&](std::string_view s) { dest.append(s.data(), s.data() + s.size()); };
    append(log_time_text(msg.time));
    append(" ");
    const std::string_view level = log_level_text(msg.level);
    const std::size_t pad = level.find_first_not_of(' ');
    append(level.substr(0, pad));
    msg.color_range_start = dest.size();
    append(level.substr(pad));
    msg.color_range_end = dest.size();
    append(" ");
    append(std::string_view(msg.logger_name.data(), msg.logger_name.size()));
    append(": ");
    append(std::string_view(msg.payload.data(), msg.payload.size()));
    append("\n");
}

std::unique_ptr<spdlog::formatter> LogLineFormatter::clone() const {
    return std::make_unique<LogLineFormatter>();
}

// ---- retention and the daily file ----------------------------------------------------------

void prune_log_files(const fs::path& folder, std::string_view prefix, std::size_t keep) {
    struct Entry {
        std::tuple<std::int64_t, std::uint32_t, std::string> age;  // seconds, nanoseconds, name
        fs::path path;
    };
    std::vector<Entry> files;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        fmt::print(stderr, "log retention: cannot list {}: {}\n", folder.string(), ec.message());
        return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with("log")) continue;
        struct statx st {};
        if (::statx(AT_FDCWD, it->path().c_str(), AT_SYMLINK_NOFOLLOW,
                    STATX_TYPE | STATX_MTIME | STATX_BTIME, &st) != 0 ||
            !S_ISREG(st.stx_mode)) {
            continue;
        }
        // Creation time where the file system keeps one.
        const statx_timestamp& ts = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_mtime;
        files.push_back({{ts.tv_sec, ts.tv_nsec, name}, it->path()});
    }
    if (ec) {
        fmt::print(stderr, "log retention: cannot list {}: {}\n", folder.string(), ec.message());
        return;
    }
    if (files.size() <= keep) return;
    std::sort(files.begin(), files.end(),
              [](const Entry& a, const Entry& b) { return a.age < b.age; });
    for (std::size_t i = 0; i + keep < files.size(); ++i) {
        if (::unlink(files[i].path.c_str()) != 0) {
            fmt::print(stderr, "log retention: cannot delete {}: {}\n", files[i].path.string(),
                       system_message(errno));
        }
    }
}

UtcDailyFile::UtcDailyFile(fs::path folder, std::string prefix)
    : folder_(std::move(folder)), prefix_(std::move(prefix)) {}

Result<std::unique_ptr<UtcDailyFile>> UtcDailyFile::open(fs::path folder, std::string prefix,
                                                         LogTime now) {
    std::unique_ptr<UtcDailyFile> file(new UtcDailyFile(std::move(folder), std::move(prefix)));
    if (auto opened = file->open_day(now); !opened) return Err{opened.error()};
    return file;
}

UtcDailyFile::~UtcDailyFile() {
    flush();
    if (fd_ >= 0) ::close(fd_);
}

Status<> UtcDailyFile::open_day(LogTime t) {
    prune_log_files(folder_, prefix_, 2);
    const std::string name = log_file_name(prefix_, t);
    const fs::path path = folder_ / name;
    // O_APPEND: other processes of the same mode append to the same file. O_NONBLOCK: a FIFO at
    // the path opens at once (or fails) instead of waiting for a reader; it changes nothing for
    // a regular file, the only kind that takes the lines.
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
    // ENXIO: a FIFO without a reader, or a socket.
    if (fd < 0)
        return Err{errno == ENXIO ? std::string("not a regular file") : system_message(errno)};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return Err{system_message(err)};
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return Err{std::string("not a regular file")};
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    name_ = name;
    day_ = utc_day(t);
    return ok();
}

void UtcDailyFile::write(LogTime t, std::string_view line) {
    const std::int64_t day = utc_day(t);
    // Only a later day rotates: a clock stepping back keeps the current file.
    if (day > day_) {
        flush();
        day_ = day;  // one attempt per day; on failure the old file goes on
        if (auto opened = open_day(t); !opened) {
            fmt::print(stderr, "log file {} cannot be opened: {}\n", log_file_name(prefix_, t),
                       opened.error());
        }
    }
    pending_.append(line);
    if (pending_.size() >= 64 * 1024) flush();
}

void UtcDailyFile::flush() {
    if (pending_.empty() || fd_ < 0) return;
    // Whole lines in one write each, so lines of two processes never interleave.
    if (int err = write_all(fd_, pending_); err != 0) {
        fmt::print(stderr, "log file {} not written: {}\n", current_path().string(),
                   system_message(err));
    }
    pending_.clear();
}

// ---- the queue ------------------------------------------------------------------------------

struct LogQueue::State {
    enum class Kind { Line, Flush, Stop };
    struct Entry {
        Kind kind;
        LogTime time;
        std::string text;
        std::uint64_t ticket;
    };

    std::unique_ptr<LineOutput> output;
    std::size_t capacity = 0;
    std::mutex mutex;
    std::condition_variable has_items;
    std::condition_variable has_room;
    std::condition_variable confirmed;
    std::deque<Entry> queue;
    bool closed = false;
    std::uint64_t next_ticket = 0;
    std::uint64_t done_ticket = 0;
    std::atomic<std::uint64_t> dropped{0};

    void run() {
        std::deque<Entry> batch;
        for (;;) {
            {
                std::unique_lock lock(mutex);
                has_items.wait(lock, [&] { return !queue.empty(); });
                batch.swap(queue);
            }
            has_room.notify_all();
            for (Entry& e : batch) {
                try {
                    if (e.kind == Kind::Line) {
                        output->write(e.time, e.text);
                        continue;
                    }
                    output->flush();
                } catch (...) {
                    // A line that cannot be written is lost; the writer goes on.
                }
                if (e.kind == Kind::Line) continue;
                {
                    std::lock_guard lock(mutex);
                    done_ticket = std::max(done_ticket, e.ticket);
                }
                confirmed.notify_all();
                if (e.kind == Kind::Stop) {
                    output.reset();
                    return;
                }
            }
            batch.clear();
            try {
                output->flush();
            } catch (...) {
            }
        }
    }
};

LogQueue::LogQueue(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<LogQueue> LogQueue::start(std::unique_ptr<LineOutput> output,
                                          std::size_t capacity) {
    auto state = std::make_shared<State>();
    state->output = std::move(output);
    state->capacity = std::max<std::size_t>(capacity, 1);
    std::shared_ptr<LogQueue> queue(new LogQueue(state));
    queue->writer_ = std::thread([state] { state->run(); });
    return queue;
}

LogQueue::~LogQueue() {
    if (writer_.joinable()) shutdown();
}

bool LogQueue::try_push(LogTime t, std::string line) {
    State& s = *state_;
    {
        std::unique_lock lock(s.mutex);
        if (!s.closed && s.queue.size() < s.capacity) {
            s.queue.push_back({State::Kind::Line, t, std::move(line), 0});
            lock.unlock();
            s.has_items.notify_one();
            return true;
        }
    }
    s.dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
}

std::uint64_t LogQueue::dropped() const {
    return state_->dropped.load(std::memory_order_relaxed);
}

bool LogQueue::post_and_wait(bool stop, LogFlushBounds bounds) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    if (s.closed) return false;
    if (stop) s.closed = true;  // lines after the stop request are dropped, posted or not
    if (!s.has_room.wait_for(lock, bounds.post_wait, [&] { return s.queue.size() < s.capacity; })) {
        return false;
    }
    const std::uint64_t ticket = ++s.next_ticket;
    s.queue.push_back({stop ? State::Kind::Stop : State::Kind::Flush, {}, {}, ticket});
    s.has_items.notify_one();
    return s.confirmed.wait_for(lock, bounds.confirm_wait, [&] { return s.done_ticket >= ticket; });
}

bool LogQueue::flush(LogFlushBounds bounds) {
    return post_and_wait(false, bounds);
}

bool LogQueue::shutdown(LogFlushBounds bounds) {
    std::lock_guard stop_lock(stop_mutex_);
    const bool confirmed = post_and_wait(true, bounds);
    if (writer_.joinable()) {
        // A writer that did not confirm may be stuck on the disk; the caller goes on without it.
        if (confirmed) {
            writer_.join();
        } else {
            writer_.detach();
        }
    }
    return confirmed;
}

// ---- guard, set-up, slot --------------------------------------------------------------------

LogGuard::LogGuard(std::shared_ptr<LogQueue> queue) : queue_(std::move(queue)) {}

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
    if (this != &other) {
        if (queue_) queue_->shutdown();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

LogGuard::~LogGuard() {
    if (queue_) queue_->shutdown();
}

std::optional<LogGuard> init_logging(std::string_view prefix) {
    LogGlobal& g = global();
    if (g.installed.exchange(true)) panic("failed to set global default subscriber");

    std::shared_ptr<LogQueue> queue;
    // Why no file is in use, as fields of the warning; none when there is no configuration folder.
    std::string why;
    if (auto dir = config_dir("karvelt")) {
        const fs::path logs = *dir / "logs";
        std::error_code ec;
        fs::create_directories(logs, ec);
        if (ec) {
            why = with_fields("", {{"path", escape_control(logs.native())},
                                   {"error", escape_control(ec.message())}});
        } else {
            const LogTime now = system_clock::now();
            auto file = UtcDailyFile::open(logs, std::string(prefix), now);
            if (file) {
                queue = LogQueue::start(std::move(file.value()));
            } else {
                const fs::path path = logs / log_file_name(prefix, now);
                why = with_fields("", {{"path", escape_control(path.native())},
                                       {"error", escape_control(file.error())}});
            }
        }
    }

    if (queue) {
        g.queue = queue;
        g.queue_for_panic.store(queue.get(), std::memory_order_release);
        g.router->install(std::make_shared<QueueSink>(queue));
    } else {
        using spdlog::color_mode;
        auto err = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(
            no_color_requested() ? color_mode::never : color_mode::always);
        err->set_formatter(std::make_unique<LogLineFormatter>());
        g.router->install(err);
    }
    // Code that logs through spdlog's default logger lands in the same output.
    spdlog::set_default_logger(shared_target(kLogRootTarget));

    if (!queue) {
        log_target(kLogRootTarget).warn("no log directory, logging to stderr only{}", why);
        return std::nullopt;
    }
    return LogGuard(queue);
}

void park_log_guard(std::optional<LogGuard> guard) {
    LogGlobal& g = global();
    std::lock_guard lock(g.slot_mutex);
    g.slot = std::move(guard);
}

void flush_log_guard() {
    LogGlobal& g = global();
    // The flush happens under the lock, so a second caller returns only once it is done.
    std::lock_guard lock(g.slot_mutex);
    g.slot.reset();
}

void open_logs_folder() {
    if (auto dir = config_dir("karvelt")) open_logs_folder_at(*dir / "logs");
}

void open_logs_folder_at(fs::path folder, std::string program) {
    open_folder_with(std::move(folder), std::move(program), [](const std::string& why) {
        log_target(kLogRootTarget).error("failed to open logs folder: {}", why);
    });
}

// ---- panics ---------------------------------------------------------------------------------

Panic::Panic(std::string message, std::source_location where)
    : message_(std::move(message)), where_(where) {}

void panic(std::string message, std::source_location where) {
    throw Panic(std::move(message), where);
}

std::string panic_description(std::exception_ptr error) {
    if (!error) return "panicked at an unknown place:\nterminate called without an exception";
    try {
        std::rethrow_exception(error);
    } catch (const Panic& p) {
        return fmt::format("panicked at {}:{}:{}:\n{}", p.where().file_name(), p.where().line(),
                           p.where().column(), p.what());
    } catch (const std::exception& e) {
        return fmt::format("panicked at an unknown place:\n{}: {}",
                           demangled(abi::__cxa_current_exception_type()), e.what());
    } catch (...) {
        return fmt::format("panicked at an unknown place:\nan exception of type {}",
                           demangled(abi::__cxa_current_exception_type()));
    }
}

void install_panic_hook() {
    const std::terminate_handler previous = std::set_terminate(on_terminate);
    // Installed twice, the handler still hands over to the one that was there first.
    if (previous != on_terminate) global().previous_terminate.store(previous);
}

void report_panic(std::string_view thread_name, std::exception_ptr error) noexcept {
    try {
        const std::string description = panic_description(error);
        log_target(kLogRootTarget).error("{}", description);
        fmt::print(stderr, "thread '{}' {}\n", escape_control(thread_name), description);
    } catch (...) {
        // Reporting must never throw out of a catch handler.
    }
}

}  // namespace kv::log
