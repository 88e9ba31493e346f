#pragma once
// A local HTTPS release server for tests (Python's http.server behind TLS) with a certificate
// authority made for the test alone, which the client trusts through HttpOptions::ca_file.
// Routes are set by the test and read by the server on every request.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/testing/scratch.hpp"

namespace kv::update::test {

struct Route {
    int status = 200;
    std::string body;
    std::optional<std::filesystem::path> body_file;  // in place of `body`
    std::map<std::string, std::string> headers;
    std::size_t stall_after = 0;  // bytes of the body sent before the stall
    int stall_seconds = 0;        // 0: no stall
};

class ReleaseServer {
  public:
    // Makes the authority and the server's certificate (for 127.0.0.1 and localhost) with
    // openssl, starts the server and waits for its port. Throws when either fails.
    ReleaseServer();
    ~ReleaseServer();
    ReleaseServer(const ReleaseServer&) = delete;
    ReleaseServer& operator=(const ReleaseServer&) = delete;

    // "https://127.0.0.1:{port}"
    const std::string& url() const { return url_; }
    std::uint16_t port() const { return port_; }
    const std::filesystem::path& ca_file() const { return ca_file_; }
    // A folder of the test's own beside the server's files.
    std::filesystem::path scratch(const std::string& name) const { return dir_ / name; }

    // `path` with its query, as the client sends it ("/api/update/latest?platform=…").
    void route(const std::string& path, Route route);
    // The paths requested so far, in order.
    std::vector<std::string> requests() const;

  private:
    void write_routes() const;

    kv::test::ScratchDir dir_;
    std::filesystem::path ca_file_;
    std::map<std::string, Route> routes_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string url_;
};

}  // namespace kv::update::test
