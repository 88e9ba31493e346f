#pragma once
// The process-wide log: one output per process (a UTC-daily file behind a lossy queue, or
// standard error when no file can be had), targets named after the code that logs, panic
// reporting and the flush before exit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>

#include "util/result.hpp"

namespace kv::log {

using LogTime = std::chrono::system_clock::time_point;

// ---------------------------------------------------------------------------------------------
// Logging with a target

// The logger of one target (a module path such as "Karvelt::engine::owner"). Loggers are made
// once per target and live for the whole process; keep the reference, it stays valid. Events go
// to whatever output `init_logging` installed, and nowhere before that. DEBUG and TRACE are
// never written.
spdlog::logger& log_target(std::string_view target);

// The target of the logging facility's own events.
inline constexpr std::string_view kLogRootTarget = "Karvelt";

struct LogField {
    std::string_view name;
    std::string value;
};

// The message followed by " name=value" for each field.
std::string with_fields(std::string_view message, std::initializer_list<LogField> fields);

// Text from outside (peers, files, browsers) made safe for one log line: control characters
// (C0, DEL, C1) become \n, \r, \t or \u{..}, and bytes that are not UTF-8 become \x.. .
std::string escape_control(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Set-up, flush and the logs folder

class LogQueue;

// Alive while the file output's writer runs; destroying it flushes the queue within the bounds
// of `LogFlushBounds` and stops the writer.
class LogGuard {
  public:
    explicit LogGuard(std::shared_ptr<LogQueue> queue);
    LogGuard(LogGuard&& other) noexcept = default;
    LogGuard& operator=(LogGuard&& other) noexcept;
    LogGuard(const LogGuard&) = delete;
    LogGuard& operator=(const LogGuard&) = delete;
    ~LogGuard();

  private:
    std::shared_ptr<LogQueue> queue_;
};

// Sets up this process's log once, for a prefix such as "karvelt-engine". Returns the guard when
// the daily file in config_dir("karvelt")/logs is in use, nothing when logging goes to standard
// error (then the WARN "no log directory, logging to stderr only" is its first line, with the
// path and the error as fields when a folder or file was there but unusable). A second call is a
// fault and panics.
std::optional<LogGuard> init_logging(std::string_view prefix);

// The process-wide slot for the guard of the window and supervisor processes.
void park_log_guard(std::optional<LogGuard> guard);
// Takes the guard out of the slot and drops it (flushing the log); a second call does nothing.
void flush_log_guard();

// Opens config_dir/logs in the desktop's file manager (xdg-open) on a detached thread.
void open_logs_folder();
// The same with any folder and program; the program gets the folder as its only argument and is
// started directly, never through a shell.
void open_logs_folder_at(std::filesystem::path folder, std::string program = "xdg-open");

// ---------------------------------------------------------------------------------------------
// Panics: an uncaught exception or a failed invariant

// What `panic` throws: a failed invariant with the place it was found.
class Panic : public std::exception {
  public:
    Panic(std::string message, std::source_location where);
    const char* what() const noexcept override { return message_.c_str(); }
    const std::source_location& where() const noexcept { return where_; }

  private:
    std::string message_;
    std::source_location where_;
};

[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

inline void ensure(bool holds, std::string_view message,
                   std::source_location where = std::source_location::current()) {
    if (!holds) panic(std::string(message), where);
}

// "panicked at <file>:<line>:<column>:\n<message>" for a Panic; other exceptions have no
// place, so their type and text stand in.
std::string panic_description(std::exception_ptr error);

// Installs the terminate handler: it logs the panic as an ERROR (target Karvelt), flushes the log
// within its bounds, then hands over to the handler that was installed before.
void install_panic_hook();

// Logs a caught panic of a thread as the terminate handler would, and says so on standard error
// with the thread's name. The process goes on.
void report_panic(std::string_view thread_name, std::exception_ptr error) noexcept;

// Runs `body`; an exception escaping it is reported as a panic of `thread_name`. True when the
// body returned normally.
template <class F>
bool run_guarded(std::string_view thread_name, F&& body) noexcept {
    try {
        std::forward<F>(body)();
        return true;
    } catch (...) {
        report_panic(thread_name, std::current_exception());
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Building blocks, public for tests

// "<prefix>.<YYYY-MM-DD>.log" with the UTC date of `t`.
std::string log_file_name(std::string_view prefix, LogTime t);
// "2026-11-24T21:27:05.123456Z"
std::string log_time_text(LogTime t);
// "ERROR", " WARN", " INFO", "DEBUG", "TRACE"
std::string_view log_level_text(spdlog::level::level_enum level);

// "<time> <level> <target>: <message>\n"; the level is marked as the colour range.
class LogLineFormatter final : public spdlog::formatter {
  public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;
};

// Deletes the oldest (by creation time, else modification time) regular files of `folder` whose
// names start with `prefix` and end with "log" until `keep` remain, when there are more than
// `keep`. Problems are reported on standard error and otherwise ignored.
void prune_log_files(const std::filesystem::path& folder, std::string_view prefix,
                     std::size_t keep);

// Where the queue's writer puts lines; used only by the writer thread.
class LineOutput {
  public:
    virtual ~LineOutput() = default;
    virtual void write(LogTime t, std::string_view line) = 0;
    virtual void flush() = 0;
};

// One file per UTC day in a folder, appended to; a line of a later day opens that day's file,
// pruning the prefix's files to two first. Only a regular file takes lines: the day's path is
// opened without blocking, and a FIFO, socket or device there fails with "not a regular file".
class UtcDailyFile final : public LineOutput {
  public:
    static Result<std::unique_ptr<UtcDailyFile>> open(std::filesystem::path folder,
                                                      std::string prefix, LogTime now);
    ~UtcDailyFile() override;
    void write(LogTime t, std::string_view line) override;
    void flush() override;
    std::filesystem::path current_path() const { return folder_ / name_; }

  private:
    UtcDailyFile(std::filesystem::path folder, std::string prefix);
    Status<> open_day(LogTime t);

    std::filesystem::path folder_;
    std::string prefix_;
    std::string name_;
    std::int64_t day_ = 0;  // days since 1970-01-01 of the open file
    int fd_ = -1;
    std::string pending_;
};

struct LogFlushBounds {
    std::chrono::milliseconds post_wait{100};      // for room in the queue
    std::chrono::milliseconds confirm_wait{1000};  // for the writer to confirm
};

inline constexpr std::size_t kLogQueueCapacity = 128000;

// A bounded, lossy queue of formatted lines with one writer thread that owns the output.
class LogQueue {
  public:
    // Starts the writer thread; failure to start it throws.
    static std::shared_ptr<LogQueue> start(std::unique_ptr<LineOutput> output,
                                           std::size_t capacity = kLogQueueCapacity);
    ~LogQueue();

    // Never waits for the writer: a full or stopped queue drops the line, counted.
    bool try_push(LogTime t, std::string line);
    std::uint64_t dropped() const;

    // Posts a request behind every queued line and waits for the writer to have written and
    // flushed them. False when the request found no room in time or was not confirmed in time.
    bool flush(LogFlushBounds bounds = {});
    // The same, after which the writer ends and further lines are dropped.
    bool shutdown(LogFlushBounds bounds = {});

    struct State;

  private:
    explicit LogQueue(std::shared_ptr<State> state);
    bool post_and_wait(bool stop, LogFlushBounds bounds);

    std::shared_ptr<State> state_;
    std::thread writer_;
    std::mutex stop_mutex_;
};

}  // namespace kv::log
