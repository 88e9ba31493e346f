/*
 * Makes a throwaway certificate authority and server certificate with openssl, then runs a Python
 * script as a child process that serves HTTPS on a local port. The child reports its port as the
 * first line of its standard output; after that the two sides share nothing but files in the
 * scratch folder. Routes go out through `routes.json`, rewritten on each change, and the request
 * log comes back through `routes.json.log`.
 */
#include "update/testing/release_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace kv::update::test {

namespace {

// The command's output is discarded, so the exception carries the command itself to let it be
// repeated by hand.
void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

}  // namespace

ReleaseServer::ReleaseServer() {
    const auto at = [&](const char* name) { return (dir_ / name).string(); };
    ca_file_ = dir_ / "ca.pem";
    const std::string curve = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run(
        fmt::format("openssl req -x509 {} -keyout {} -out {} -days 2 -subj '/CN=Karvelt test CA' "
                    "-addext basicConstraints=critical,CA:TRUE "
                    "-addext keyUsage=critical,keyCertSign,cRLSign",
                    curve, at("ca.key"), at("ca.pem")));
    run(fmt::format("openssl req {} -keyout {} -out {} -subj '/CN=127.0.0.1'", curve,
                    at("server.key"), at("server.csr")));
    std::ofstream(at("server.ext")) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                       "basicConstraints=CA:FALSE\n";
    run(fmt::format(
        "openssl x509 -req -in {} -CA {} -CAkey {} -CAcreateserial -out {} -days 2 "
        "-extfile {}",
        at("server.csr"), at("ca.pem"), at("ca.key"), at("server.pem"), at("server.ext")));
    // Still without routes, this writes `{}`, so the path passed to the child names a readable
    // file from the start.
    write_routes();

    int out[2];
    // Both pipe ends close on exec in the child; the copy that `adddup2` makes on standard output
    // does not carry that flag and stays open.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string python = KV_PYTHON3, script = KV_RELEASE_SERVER_SCRIPT;
    std::string cert = at("server.pem"), key = at("server.key"), routes = at("routes.json");
    char* argv[] = {python.data(), script.data(), cert.data(), key.data(), routes.data(), nullptr};
    int rc = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or `fgets` below would wait forever on a child that
    // exits without printing a port.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        throw std::runtime_error("the release server did not start");
    }
    FILE* from = fdopen(out[0], "r");
    char line[32] = {};
    bool got = from && std::fgets(line, sizeof line, from) != nullptr;
    if (from) std::fclose(from);
    port_ = got ? static_cast<std::uint16_t>(std::atoi(line)) : 0;
    // `atoi` gives 0 for text that is no number. A throwing constructor never reaches the
    // destructor, so the child has to be killed and reaped here.
    if (port_ == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        throw std::runtime_error("the release server gave no port");
    }
    url_ = fmt::format("https://127.0.0.1:{}", port_);
}

ReleaseServer::~ReleaseServer() {
    // The child is gone and reaped before the members, the scratch folder among them, are
    // destroyed.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

void ReleaseServer::route(const std::string& path, Route route) {
    routes_[path] = std::move(route);
    write_routes();
}

void ReleaseServer::write_routes() const {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [path, r] : routes_) {
        nlohmann::json route = {{"status", r.status}, {"headers", r.headers}};
        // A body file wins over `body`, even when both are set.
        if (r.body_file) {
            route["body_file"] = r.body_file->string();
        } else {
            route["body"] = r.body;
        }
        if (r.stall_seconds) {
            route["stall_after"] = r.stall_after;
            route["stall_seconds"] = r.stall_seconds;
        }
        j[path] = route;
    }
    // Replaced whole, so the server never reads half a file.
    const auto tmp = dir_ / "routes.json.tmp";
    // The temporary stream is flushed and closed at the end of this statement, before the rename
    // puts the file in place.
    std::ofstream(tmp) << j.dump();
    std::filesystem::rename(tmp, dir_ / "routes.json");
}

std::vector<std::string> ReleaseServer::requests() const {
    std::vector<std::string> out;
    // If the log does not exist yet, the stream fails to open and the result is an empty list.
    std::ifstream in(dir_ / "routes.json.log");
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

}  // namespace kv::update::test
