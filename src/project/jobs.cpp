#include "project/jobs.hpp"

#include <exception>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "project/file.hpp"
#include "project/names.hpp"
#include "util/base64.hpp"
#include "util/files.hpp"

namespace kv::project {

namespace {

Loaded failed(std::uint64_t ticket, std::string text) {
    return {ticket, Err(std::move(text)), {}, false};
}

Loaded taken_over(std::uint64_t ticket, Session session, SourceSanitizer sanitize, std::string name,
                  bool dirty) {
    auto project = take_over(std::move(session), sanitize);
    if (!project) return failed(ticket, std::move(project.error()));
    return {ticket, std::move(*project), std::move(name), dirty};
}

std::string exception_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Posts the body's message, or an error when the body panics: either way exactly one message
// answers the ticket.
template <class Body>
void post_one(const LoadedReport& report, std::uint64_t ticket, Body&& body) noexcept {
    try {
        Loaded msg = [&]() -> Loaded {
            try {
                return body();
            } catch (...) {
                const auto error = std::current_exception();
                log::report_panic(kJobThread, error);
                return failed(ticket, exception_text(error));
            }
        }();
        report(std::move(msg));
    } catch (...) {
        // The report itself failed (out of memory, or a fault of the receiver's): nothing is
        // left to tell the owner with.
        log::report_panic(kJobThread, std::current_exception());
    }
}

// `job` is called with the report; when the pool does not run it, the report gets the pool's
// reason instead. Either way it is called once.
template <class Job>
void start_job(JobPool& pool, LoadedReport report, std::uint64_t ticket, Job job) {
    auto shared = std::make_shared<LoadedReport>(std::move(report));
    pool.post([shared, job = std::move(job)]() mutable { job(*shared); },
              [shared, ticket](std::string_view why) {
                  post_one(*shared, ticket, [&] { return failed(ticket, std::string(why)); });
              });
}

}  // namespace

void import_project_job(const LoadedReport& report, std::string name, std::string data,
                        std::uint64_t ticket, SourceSanitizer sanitize) {
    post_one(report, ticket, [&]() -> Loaded {
        auto fail = [&](std::string_view why) {
            return failed(ticket, fmt::format("{} not imported: {}", quoted_name(name), why));
        };
        auto decoded = base64::decode(data);
        if (!decoded) return fail(decoded.error());
        const std::string_view bytes(reinterpret_cast<const char*>(decoded->data()),
                                     decoded->size());
        auto session = read_session(bytes);
        if (!session) return fail(session.error());
        const auto config = config_dir("karvelt");
        if (!config) return fail("no config folder");
        // Stored as received, gzip or plain: the file is the user's, not a new encoding of it.
        auto stored = copy_into_projects(projects_folder(*config), name, bytes);
        if (!stored) return fail(stored.error());
        return taken_over(ticket, std::move(*session), sanitize, std::move(*stored), false);
    });
}

void open_project_job(const LoadedReport& report, std::string name, std::uint64_t ticket,
                      SourceSanitizer sanitize) {
    post_one(report, ticket, [&]() -> Loaded {
        auto location = locate_project(name);
        if (!location) return failed(ticket, std::move(location.error()));
        auto session = load_session_file(location->path);
        if (!session) return failed(ticket, std::move(session.error()));
        // A recovered project opens unnamed, so that saving it asks for a name and puts it back
        // among the projects.
        const bool recovered = name.starts_with(fmt::format("{}/", kRecoveredFolder));
        std::string opened_as = recovered ? std::string() : std::move(location->name);
        return taken_over(ticket, std::move(*session), sanitize, std::move(opened_as), recovered);
    });
}

void send_loaded_project(const LoadedReport& report, Result<Session> session, std::uint64_t ticket,
                         SourceSanitizer sanitize) {
    post_one(report, ticket, [&]() -> Loaded {
        if (!session) return failed(ticket, std::move(session.error()));
        return taken_over(ticket, std::move(*session), sanitize, {}, false);
    });
}

void start_import_project_job(JobPool& pool, LoadedReport report, std::string name,
                              std::string data, std::uint64_t ticket, SourceSanitizer sanitize) {
    start_job(pool, std::move(report), ticket,
              [name = std::move(name), data = std::move(data), ticket,
               sanitize](const LoadedReport& r) mutable {
                  import_project_job(r, std::move(name), std::move(data), ticket, sanitize);
              });
}

void start_open_project_job(JobPool& pool, LoadedReport report, std::string name,
                            std::uint64_t ticket, SourceSanitizer sanitize) {
    start_job(pool, std::move(report), ticket,
              [name = std::move(name), ticket, sanitize](const LoadedReport& r) mutable {
                  open_project_job(r, std::move(name), ticket, sanitize);
              });
}

void start_send_loaded_project(JobPool& pool, LoadedReport report, Result<Session> session,
                               std::uint64_t ticket, SourceSanitizer sanitize) {
    start_job(pool, std::move(report), ticket,
              [session = std::move(session), ticket, sanitize](const LoadedReport& r) mutable {
                  send_loaded_project(r, std::move(session), ticket, sanitize);
              });
}

}  // namespace kv::project
