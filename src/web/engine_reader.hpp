#pragma once
// Reads the engine's lines straight into buffers of their own: no copy through a separate read
// buffer and no zero-filling of the room a read goes into; buffers of lines that were dropped
// can be handed back for later lines. Frames lines of tens of kilobytes arrive many times a
// second for every browser, and a slow browser drops most of them.
//
// The same rules as proto's read_line_limited: a line with its line feed; at the end of the
// stream the bytes of an unterminated last line, or nothing; an error once the buffer holds the
// longest line without a line feed. Reads at most kReadBytes ahead of the current line.
//
// One reader belongs to one task; the socket is its executor's.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "proto/line.hpp"

namespace kv::web {

// Vector storage whose new elements are left uninitialised: room about to be filled by a read
// is not zero-filled first.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// The bytes of one engine line.
using LineBytes = std::vector<char, UninitialisedAllocator<char>>;

inline std::string_view text_of(const LineBytes& line) {
    return {line.data(), line.size()};
}
inline LineBytes line_of(std::string_view text) {
    return LineBytes(text.begin(), text.end());
}

class EngineReader {
  public:
    static constexpr std::size_t kReadBytes = 64 * 1024;

    explicit EngineReader(boost::asio::ip::tcp::socket& socket,
                          std::size_t max_line_bytes = proto::kMaxLineBytes)
        : socket_(socket), max_line_bytes_(max_line_bytes) {}

    // The next line, line feed included; an empty line text only at the end of the stream.
    boost::asio::awaitable<std::tuple<boost::system::error_code, LineBytes>> read_line();

    // A buffer whose line is no longer needed, to hold a later line.
    void recycle(LineBytes buffer);

  private:
    LineBytes fresh_buffer(std::size_t room);

    boost::asio::ip::tcp::socket& socket_;
    std::size_t max_line_bytes_;
    LineBytes buffer_;  // its size is room to read into; bytes [start_, length_) are data
    std::size_t start_ = 0;
    std::size_t length_ = 0;
    std::size_t scanned_ = 0;  // data up to here holds no line feed
    bool ended_ = false;       // the stream's end was read
    LineBytes spare_;
};

// True for valid UTF-8; runs of ASCII are checked eight bytes at a time.
bool valid_utf8(std::string_view text);

}  // namespace kv::web
