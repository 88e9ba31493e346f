#pragma once
// A client of the real engine on its fixed port that reads lines as every client does: with the
// protocol's own line reader and its 64 MiB limit, so that a line past it is a failure.
#include <poll.h>

#include <boost/asio/buffered_read_stream.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "engine/server.hpp"
#include "proto/line.hpp"
#include "proto/to_ui.hpp"

namespace kv::engine::test {

class LineClient {
  public:
    // Connects to the engine's port; throws when nothing listens.
    LineClient() : socket_(io_), reader_(socket_, proto::kReaderBufferBytes) {
        socket_.connect(
            boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), kEnginePort));
    }

    void send(std::string_view line) { boost::asio::write(socket_, boost::asio::buffer(line)); }

    // The next message within the limit; nothing when none came, the engine closed the
    // connection, or the line was past the limit or not a message.
    std::optional<proto::ToUi> read(std::chrono::milliseconds limit) {
        // Asio waits on a blocking socket without end once a receive times out, so the limit
        // is waited for here, before a line begins; a line begun is read whole.
        if (reader_.in_avail() == 0) {
            pollfd ready{socket_.native_handle(), POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        }
        std::string line;
        boost::system::error_code ec;
        proto::read_line_limited(reader_, line, ec);
        if (ec || line.empty() || line.back() != '\n') return std::nullopt;
        last_line_bytes_ = line.size() - 1;
        auto message = proto::ToUi::from_line(line);
        if (!message) return std::nullopt;
        return std::move(*message);
    }

    // The length of the last line read whole, without its line feed.
    std::size_t last_line_bytes() const { return last_line_bytes_; }

    // `Hello`, then `State`.
    std::optional<proto::State> greet(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto hello = read(limit);
        if (!hello || !std::holds_alternative<proto::Hello>(*hello)) return std::nullopt;
        auto state = read(limit);
        if (!state || !std::holds_alternative<proto::State>(*state)) return std::nullopt;
        return std::get<proto::State>(std::move(*state));
    }

    // The next delta for which `wanted` holds, other deltas and frames skipped; nothing when
    // none came within the limit or the connection failed.
    template <class Pred>
    std::optional<proto::to_ui::Delta> delta_where(Pred wanted, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto m = read(std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now()));
            if (!m) return std::nullopt;
            auto* d = std::get_if<proto::to_ui::Delta>(&*m);
            if (d && wanted(*d)) return std::move(*d);
        }
        return std::nullopt;
    }

    // The next delta holding a `Loaded` or a `Notice`.
    std::optional<proto::Delta> loaded_or_notice(
        std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        auto d = delta_where(
            [](const proto::to_ui::Delta& d) {
                return std::holds_alternative<proto::delta::Loaded>(d.delta) ||
                       std::holds_alternative<proto::delta::Notice>(d.delta);
            },
            limit);
        if (!d) return std::nullopt;
        return std::move(d->delta);
    }

  private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::buffered_read_stream<boost::asio::ip::tcp::socket&> reader_;
    std::size_t last_line_bytes_ = 0;
};

inline std::unique_ptr<LineClient> line_client_when_listening(
    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            return std::make_unique<LineClient>();
        } catch (const boost::system::system_error&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return nullptr;
}

}  // namespace kv::engine::test
