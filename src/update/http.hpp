#pragma once
// GET requests to the update service: HTTPS only (redirects too), the peer's certificate and
// host name always verified, a connect time limit and a limit on how long no data may arrive.
// Blocking; any thread, one request per call.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "util/result.hpp"

namespace kv::update {

struct HttpOptions {
    std::chrono::seconds connect_timeout{30};
    // The transfer fails when no data arrives for this long; there is no limit on its total time.
    std::chrono::seconds read_timeout{30};
    // Tests only: the certificate authority to trust in place of the system's.
    std::filesystem::path ca_file;
};

// Receives the body piece by piece; an error stops the transfer and becomes its result.
using BodySink = std::function<Status<>(std::span<const std::uint8_t>)>;

// GET `url`, the body to `sink`. A status of 400 or more fails with "HTTP status {code}
// {reason} for url ({url})" and sends nothing to the sink; a transport failure fails with
// "error sending request for url ({url}): {cause}".
Status<> http_get(const std::string& url, const HttpOptions& options, const BodySink& sink);

// GET `url` whole, failing once the body passes `cap` bytes.
Result<std::string> http_get_text(const std::string& url, const HttpOptions& options,
                                  std::size_t cap);

}  // namespace kv::update
