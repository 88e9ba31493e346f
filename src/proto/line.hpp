#pragma once
// Reading one message line from a byte stream, with the protocol's limit on its length.
//
// The reader is a boost::asio::buffered_read_stream over the socket (or over any stream), e.g.
//   boost::asio::buffered_read_stream<tcp::socket&> reader(socket, kReaderBufferBytes);
//   std::string line;
//   auto [ec, n] = co_await read_line_limited(reader, line, as_tuple(use_awaitable));
// Bytes after the line feed stay in the reader for the next call. The bytes are not checked as
// UTF-8: the caller does that after the length, so an over-long line that was cut inside a
// character reports its length, not its encoding.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <system_error>
#include <type_traits>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace kv::proto {

// Message text of one line, its line feed not counted.
inline constexpr std::size_t kMaxLineText = std::size_t{64} * 1024 * 1024;
// The longest line with its line feed.
inline constexpr std::size_t kMaxLineBytes = kMaxLineText + 1;
// A line this long is taken for one that may grow to the limit.
inline constexpr std::size_t kLargeLineBytes = std::size_t{1} << 20;
// Buffer of the reader that the engine puts over each client socket.
inline constexpr std::size_t kReaderBufferBytes = 8192;

enum class LineError {
    too_long = 1,  // "a line over 64 MiB"; it belongs to the invalid-data kind (bad_message)
};

const boost::system::error_category& line_category();
boost::system::error_code make_error_code(LineError e);

}  // namespace kv::proto

template <>
struct boost::system::is_error_code_enum<kv::proto::LineError> : std::true_type {};

namespace kv::proto {

namespace line_detail {

// Moves buffered bytes into `line` up to and including a line feed, within the allowance.
// True once the line is complete or the allowance is used up; false when the reader's buffer
// ran dry first.
template <class Reader>
bool take_buffered(Reader& reader, std::string& line, std::size_t& moved) {
    const std::size_t allowance = line.size() >= kMaxLineBytes ? 0 : kMaxLineBytes - line.size();
    if (allowance == 0) return true;
    const std::size_t available = reader.in_avail();
    if (available == 0) return false;
    // Through a small block, appended: a resize of the line to take the bytes at once would
    // clear each byte before writing it, and a State is tens of megabytes.
    char block[16384];
    std::size_t left = std::min(available, allowance);
    // A line past a megabyte is a project's State: room for the longest line at once, where
    // doubling would copy it again at each step. Room never written takes no memory.
    if (line.size() >= kLargeLineBytes && line.capacity() < kMaxLineBytes)
        line.reserve(kMaxLineBytes);
    while (left > 0) {
        const std::size_t take = std::min(left, sizeof block);
        reader.peek(boost::asio::buffer(block, take));
        const void* lf = std::memchr(block, '\n', take);
        const std::size_t keep =
            lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - block) + 1 : take;
        line.append(block, keep);
        // Consumes what was kept: the bytes are in the reader's buffer, so this never waits.
        reader.read_some(boost::asio::buffer(block, keep));
        moved += keep;
        left -= keep;
        if (lf != nullptr) return true;
    }
    return line.size() >= kMaxLineBytes;
}

inline bool over_limit(const std::string& line) {
    return line.size() >= kMaxLineBytes && line.back() != '\n';
}

template <class Reader>
struct ReadLineOp {
    Reader& reader;
    std::string& line;
    std::size_t moved = 0;
    enum { starting, filling, posted } state = starting;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
        if (state == filling) {
            if (ec == boost::asio::error::eof) return finish(self);
            if (ec) return self.complete(ec, moved);
        } else if (state == posted) {
            return finish(self);
        }
        if (take_buffered(reader, line, moved)) {
            // Never completes inside the initiating call: go through the executor first.
            if (state == starting) {
                state = posted;
                return boost::asio::post(reader.get_executor(), std::move(self));
            }
            return finish(self);
        }
        state = filling;
        reader.async_fill(std::move(self));
    }

    template <class Self>
    void finish(Self& self) {
        if (over_limit(line)) return self.complete(make_error_code(LineError::too_long), moved);
        self.complete({}, moved);
    }
};

}  // namespace line_detail

// Reads one line into `line` (appended, line feed included) and completes with the number of
// bytes this call moved: 0 at the end of the stream; a count without a final line feed for a last
// line that the stream ended inside. A line longer than kMaxLineBytes fails with
// LineError::too_long after kMaxLineBytes bytes, leaving the rest unread; an error of the stream
// is passed on as it is. The caller empties `line` before the next call.
// Reader: a boost::asio::buffered_read_stream (in_avail, peek, read_some, async_fill).
template <class Reader, class Token>
requires boost::asio::completion_token_for<Token, void(boost::system::error_code, std::size_t)>
auto read_line_limited(Reader& reader, std::string& line, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        line_detail::ReadLineOp<Reader>{reader, line}, token, reader);
}

// The same for a blocking stream (the tray's short connections).
template <class Reader>
std::size_t read_line_limited(Reader& reader, std::string& line, boost::system::error_code& ec) {
    ec.clear();
    std::size_t moved = 0;
    while (!line_detail::take_buffered(reader, line, moved)) {
        reader.fill(ec);
        if (ec == boost::asio::error::eof) {
            ec.clear();
            break;
        }
        if (ec) return moved;
    }
    if (line_detail::over_limit(line)) ec = make_error_code(LineError::too_long);
    return moved;
}

}  // namespace kv::proto
