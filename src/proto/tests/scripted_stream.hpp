#pragma once
// A byte stream for line-reading tests, and helpers that read lines from it blocking or awaited.
#include <algorithm>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffered_read_stream.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proto/line.hpp"

namespace kv::proto::testing {

namespace asio = boost::asio;
using boost::system::error_code;

// Hands out `fill` bytes of one value and then `data`, at most `chunk` bytes at a time, then
// ends with `end` (the end of the stream unless told otherwise). Serves blocking and asynchronous
// reads. The filler is never stored, so 64 MiB lines cost no memory here.
class ScriptedStream {
  public:
    using executor_type = asio::io_context::executor_type;
    using lowest_layer_type = ScriptedStream;

    ScriptedStream(asio::io_context& io, std::string data, std::size_t chunk,
                   error_code end = asio::error::eof)
        : io_(io), data_(std::move(data)), chunk_(chunk), end_(end) {}
    ScriptedStream(asio::io_context& io, std::size_t fill, char value, std::string data,
                   std::size_t chunk)
        : io_(io),
          fill_(fill),
          value_(value),
          data_(std::move(data)),
          chunk_(chunk),
          end_(asio::error::eof) {}

    lowest_layer_type& lowest_layer() { return *this; }
    executor_type get_executor() { return io_.get_executor(); }
    std::size_t consumed() const { return at_; }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, error_code& ec) {
        const std::size_t size = fill_ + data_.size();
        if (at_ == size) {
            ec = end_;
            return 0;
        }
        ec = {};
        std::size_t n = 0;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers); ++it) {
            char* out = static_cast<char*>(it->data());
            std::size_t room = std::min(it->size(), chunk_ - n);
            while (room > 0 && at_ < size) {
                if (at_ < fill_) {
                    const std::size_t k = std::min(room, fill_ - at_);
                    std::fill_n(out, k, value_);
                    out += k, room -= k, at_ += k, n += k;
                } else {
                    const std::size_t k = std::min(room, size - at_);
                    std::copy_n(data_.data() + (at_ - fill_), k, out);
                    out += k, room -= k, at_ += k, n += k;
                }
            }
        }
        return n;
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                error_code ec;
                const std::size_t n = read_some(b, ec);
                auto ex = asio::get_associated_executor(handler, get_executor());
                asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
            },
            token, buffers);
    }

  private:
    asio::io_context& io_;
    std::size_t fill_ = 0;
    char value_ = 0;
    std::string data_;
    std::size_t chunk_;
    error_code end_;
    std::size_t at_ = 0;
};

using Reader = asio::buffered_read_stream<ScriptedStream&>;

struct Read {
    std::size_t n;
    std::string line;
    error_code ec;
    bool operator==(const Read&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Read& r) {
    return os << "{" << r.n << ", \"" << (r.line.size() > 40 ? r.line.substr(0, 40) + "…" : r.line)
              << "\" (" << r.line.size() << " bytes), " << r.ec.message() << "}";
}

enum class Mode { blocking, awaited };
inline void PrintTo(Mode mode, std::ostream* os) {
    *os << (mode == Mode::blocking ? "blocking" : "awaited");
}

// Reads one line onto what `line` already holds, blocking or through a completion handler run on
// `io`. The count stays SIZE_MAX when the handler is never called.
inline Read read_one(Mode mode, Reader& reader, asio::io_context& io, std::string line = {}) {
    error_code ec;
    std::size_t n = static_cast<std::size_t>(-1);
    if (mode == Mode::blocking) {
        n = read_line_limited(reader, line, ec);
    } else {
        read_line_limited(reader, line, [&](error_code e, std::size_t m) {
            ec = e;
            n = m;
        });
        io.run();
        io.restart();
    }
    return {n, std::move(line), ec};
}

// Reads lines until the end of the stream or an error, `count` lines at most.
inline std::vector<Read> read_lines(Mode mode, ScriptedStream& stream, std::size_t reader_bytes,
                                    asio::io_context& io, std::size_t count = 100) {
    std::vector<Read> out;
    Reader reader(stream, reader_bytes);
    if (mode == Mode::blocking) {
        while (out.size() < count) {
            std::string line;
            error_code ec;
            const std::size_t n = read_line_limited(reader, line, ec);
            out.push_back({n, std::move(line), ec});
            if (ec || n == 0) break;
        }
        return out;
    }
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (out.size() < count) {
                std::string line;
                auto [ec, n] =
                    co_await read_line_limited(reader, line, asio::as_tuple(asio::use_awaitable));
                out.push_back({n, std::move(line), ec});
                if (ec || n == 0) break;
            }
        },
        asio::detached);
    io.run();
    io.restart();
    return out;
}

}  // namespace kv::proto::testing
