#pragma once
// The disk jobs of the New, Open and Import commands. Reading, decoding and taking over a
// project can take long, so each runs on a worker pool's thread and reports exactly one
// `Loaded` carrying the load ticket the owner gave it; the owner adopts only the latest. The
// report is called on the job's thread (or on the thread that posts or stops the pool, for a job
// the pool does not run); a receiver that has gone drops it.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "project/records.hpp"
#include "util/job_pool.hpp"
#include "util/result.hpp"

namespace kv::project {

// The outcome of a load job: the project made from a loaded session, or the text that says why
// not.
struct Loaded {
    std::uint64_t ticket = 0;
    Result<LoadedProject> result;
    std::string name;
    bool dirty = false;
};

using LoadedReport = std::function<void(Loaded)>;

// The name of the pool threads the jobs run on, and of a job's thread in its panic report.
inline constexpr std::string_view kJobThread = "project-job";

// Import: base64 `data` of a project file, stored in the projects folder under the sanitised
// `name` (or its next free number) as received, then opened under that name, not dirty.
// Failures post "\"{name}\" not imported: {reason}".
void import_project_job(const LoadedReport& report, std::string name, std::string data,
                        std::uint64_t ticket, SourceSanitizer sanitize);

// Open: the project file of `name`, found without regard to letter case, opened under its
// stored name, not dirty; a "Recovered/..." project opens unnamed and dirty. Failures post the
// name's or the reader's error text unchanged.
void open_project_job(const LoadedReport& report, std::string name, std::uint64_t ticket,
                      SourceSanitizer sanitize);

// New: the session the owner prepared (or an error text), opened unnamed and not dirty.
void send_loaded_project(const LoadedReport& report, Result<Session> session, std::uint64_t ticket,
                         SourceSanitizer sanitize);

// The same jobs, posted to the pool. A job the pool does not run (stopped, or no thread to be
// had) still reports its one `Loaded`, with the pool's reason as the error, so the ticket is
// answered all the same. A job that panics reports the panic's text.
void start_import_project_job(JobPool& pool, LoadedReport report, std::string name,
                              std::string data, std::uint64_t ticket, SourceSanitizer sanitize);
void start_open_project_job(JobPool& pool, LoadedReport report, std::string name,
                            std::uint64_t ticket, SourceSanitizer sanitize);
void start_send_loaded_project(JobPool& pool, LoadedReport report, Result<Session> session,
                               std::uint64_t ticket, SourceSanitizer sanitize);

}  // namespace kv::project
