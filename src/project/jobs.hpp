#pragma once
// The disk jobs of the New, Open and Import commands. Reading, decoding and taking over a
// project can take long, so each runs on a thread of its own and posts exactly one
// `owner_msg::Loaded` carrying the load ticket the owner gave it; the owner adopts only the
// latest. A closed owner channel drops the message.
#include <cstdint>
#include <string>

#include "engine/owner_msg.hpp"
#include "project/records.hpp"
#include "util/channel.hpp"
#include "util/result.hpp"

namespace kv::project {

// Import: base64 `data` of a project file, stored in the projects folder under the sanitised
// `name` (or its next free number) as received, then opened under that name, not dirty.
// Failures post "\"{name}\" not imported: {reason}".
void import_project_job(Sender<engine::OwnerMsg> owner, std::string name, std::string data,
                        std::uint64_t ticket, SourceSanitizer sanitize);

// Open: the project file of `name`, found without regard to letter case, opened under its
// stored name, not dirty; a "Recovered/..." project opens unnamed and dirty. Failures post the
// name's or the reader's error text unchanged.
void open_project_job(Sender<engine::OwnerMsg> owner, std::string name, std::uint64_t ticket,
                      SourceSanitizer sanitize);

// New: the session the owner prepared (or an error text), opened unnamed and not dirty.
void send_loaded_project(Sender<engine::OwnerMsg> owner, Result<Session> session,
                         std::uint64_t ticket, SourceSanitizer sanitize);

// The same jobs, each started on a new detached thread. Should no thread be had, the job's one
// message is posted at once with the system's text, so the ticket is answered all the same.
void start_import_project_job(Sender<engine::OwnerMsg> owner, std::string name, std::string data,
                              std::uint64_t ticket, SourceSanitizer sanitize);
void start_open_project_job(Sender<engine::OwnerMsg> owner, std::string name, std::uint64_t ticket,
                            SourceSanitizer sanitize);
void start_send_loaded_project(Sender<engine::OwnerMsg> owner, Result<Session> session,
                               std::uint64_t ticket, SourceSanitizer sanitize);

}  // namespace kv::project
