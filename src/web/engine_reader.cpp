#include "web/engine_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/utf8.hpp"

namespace kv::web {

namespace asio = boost::asio;
using boost::system::error_code;

LineBytes EngineReader::fresh_buffer(std::size_t room) {
    LineBytes b = std::move(spare_);
    spare_ = LineBytes();
    b.resize(std::max({room, b.capacity(), kReadBytes}));
    return b;
}

void EngineReader::recycle(LineBytes buffer) {
    if (buffer.capacity() > spare_.capacity()) spare_ = std::move(buffer);
}

asio::awaitable<std::tuple<error_code, LineBytes>> EngineReader::read_line() {
    while (true) {
        scanned_ = std::max(scanned_, start_);
        if (const void* lf = std::memchr(buffer_.data() + scanned_, '\n', length_ - scanned_)) {
            const std::size_t end =
                static_cast<std::size_t>(static_cast<const char*>(lf) - buffer_.data()) + 1;
            const std::size_t rest = length_ - end;
            LineBytes line;
            if (start_ > 0 || end - start_ <= rest) {
                // A short line is copied out; the buffer keeps what follows it.
                line.assign(buffer_.data() + start_, buffer_.data() + end);
                start_ = scanned_ = end;
                if (start_ == length_) start_ = length_ = scanned_ = 0;
            } else {
                // A long one takes the buffer along; what follows it moves to a fresh one.
                LineBytes next = fresh_buffer(rest + kReadBytes);
                std::memcpy(next.data(), buffer_.data() + end, rest);
                line = std::move(buffer_);
                line.resize(end);
                buffer_ = std::move(next);
                length_ = rest;
                start_ = scanned_ = 0;
            }
            co_return std::tuple{error_code{}, std::move(line)};
        }
        scanned_ = length_;
        // A read after the end of the stream may never complete (the end's readiness was
        // taken by the read that saw it), so the end is remembered.
        if (ended_) co_return std::tuple{error_code{}, LineBytes()};
        if (length_ - start_ >= max_line_bytes_)
            co_return std::tuple{make_error_code(proto::LineError::too_long), LineBytes()};
        const std::size_t want = std::min(kReadBytes, max_line_bytes_ - (length_ - start_));
        if (buffer_.size() < length_ + want && start_ > 0) {
            // Room at the front: the unfinished line moves there.
            std::memmove(buffer_.data(), buffer_.data() + start_, length_ - start_);
            length_ -= start_;
            scanned_ -= start_;
            start_ = 0;
        }
        if (buffer_.size() < length_ + want)
            buffer_.resize(std::max(length_ + want, std::min(2 * buffer_.size(), max_line_bytes_)));
        auto [ec, n] = co_await socket_.async_read_some(
            asio::buffer(buffer_.data() + length_, want), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) {
            ended_ = true;
            LineBytes last(buffer_.data() + start_, buffer_.data() + length_);
            start_ = length_ = scanned_ = 0;
            co_return std::tuple{error_code{}, std::move(last)};
        }
        if (ec) co_return std::tuple{ec, LineBytes()};
        length_ += n;
    }
}

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    // Frames lines are tens of kilobytes of ASCII: 64 bytes a step, one test for the lot.
    auto word = [&text](std::size_t at) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + at, 8);
        return w;
    };
    while (i + 64 <= n) {
        const std::uint64_t any = word(i) | word(i + 8) | word(i + 16) | word(i + 24) |
                                  word(i + 32) | word(i + 40) | word(i + 48) | word(i + 56);
        if ((any & 0x8080808080808080ull) != 0) break;
        i += 64;
    }
    while (i + 8 <= n && (word(i) & 0x8080808080808080ull) == 0)
        i += 8;
    return utf8::valid(text.substr(i));
}

}  // namespace kv::web
