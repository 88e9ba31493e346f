#pragma once
// The engine in process for tests and benchmarks: `start_engine` and `serve_engine` on
// 127.0.0.1 at a free port, the server on a thread of its own; and a blocking client that
// speaks protocol lines with time limits.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "engine/engine.hpp"
#include "proto/to_ui.hpp"
#include "util/channel.hpp"

namespace kv::engine::test {

class EngineHarness {
  public:
    // The configuration folder comes from XDG_CONFIG_HOME as the test set it.
    explicit EngineHarness(EngineOptions options);
    ~EngineHarness();
    EngineHarness(const EngineHarness&) = delete;
    EngineHarness& operator=(const EngineHarness&) = delete;

    std::uint16_t port() const { return port_; }
    // A way into the owner channel, as the device-list thread has.
    Sender<OwnerMsg> owner() const { return owner_; }

    // Posts `Shutdown` (as the stop signal does) and waits for the server and the owner to end.
    void stop();
    // Waits for both to end without asking them to.
    void wait();
    // Whether the server ended normally and whether the owner panicked; after `wait`.
    bool served() const { return served_.value_or(false); }
    bool panicked() const { return *engine_.panicked; }

  private:
    std::uint16_t port_ = 0;
    Sender<OwnerMsg> owner_;
    StartedEngine engine_;
    std::thread server_;
    std::optional<bool> served_;
    AudioRuntime* audio_ = nullptr;
    bool joined_ = false;
};

// A client on a blocking socket with time limits on every read.
class TestClient {
  public:
    explicit TestClient(std::uint16_t port, std::optional<int> receive_buffer = std::nullopt);
    ~TestClient();
    TestClient(TestClient&& other) noexcept;
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    void send(std::string_view bytes);
    // The next whole line without its line feed; nothing when none came in time or the engine
    // closed the connection.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // The next line decoded; nothing as above or when it does not decode.
    std::optional<proto::ToUi> read(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Reads `Hello` and `State`, each within the limit; the state, or nothing.
    std::optional<proto::State> greet(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Reads until a `Delta` (skipping `Frames`); nothing when none came in time.
    std::optional<proto::to_ui::Delta> next_delta(
        std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Whether the engine closed the connection within the limit (lines before the close are
    // skipped).
    bool closed_by_engine(std::chrono::milliseconds limit = std::chrono::seconds(5));

    // Half-closes (no more sending); the engine sees the end of the stream.
    void finish_sending();
    // Closes with a reset instead of an orderly close.
    void reset();
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    std::string buffer_;
    bool eof_ = false;
};

}  // namespace kv::engine::test
