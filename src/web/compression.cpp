#include "web/compression.hpp"

#include <zlib.h>

#include <algorithm>
#include <charconv>

#include "log/log.hpp"

namespace kv::web {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The weight of one entry ("gzip;q=0.5"): 1 without a q parameter; nothing when malformed.
std::optional<double> weight(std::string_view params) {
    double q = 1.0;
    while (!params.empty()) {
        const auto semi = params.find(';');
        const std::string_view param = trim(params.substr(0, semi));
        params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
        const auto eq = param.find('=');
        if (eq == std::string_view::npos || !iequals(trim(param.substr(0, eq)), "q")) continue;
        const std::string_view value = trim(param.substr(eq + 1));
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), q);
        if (ec != std::errc() || end != value.data() + value.size() || !(q >= 0.0 && q <= 1.0))
            return std::nullopt;
    }
    return q;
}

bool starts_with(std::string_view text, std::string_view head) {
    return text.substr(0, head.size()) == head;
}

}  // namespace

bool accepts_gzip(std::span<const std::string_view> accept_encoding) {
    double best_gzip = 0.0;
    double best_identity = 0.0;
    for (std::string_view header : accept_encoding) {
        while (true) {
            const auto comma = header.find(',');
            const std::string_view entry = trim(header.substr(0, comma));
            const auto semi = entry.find(';');
            const std::string_view name = trim(entry.substr(0, semi));
            const auto w = weight(semi == std::string_view::npos ? std::string_view()
                                                                 : entry.substr(semi + 1));
            if (w && *w > 0.0) {
                if (iequals(name, "gzip") || iequals(name, "x-gzip")) {
                    best_gzip = std::max(best_gzip, *w);
                } else if (iequals(name, "identity")) {
                    best_identity = std::max(best_identity, *w);
                }
            }
            if (comma == std::string_view::npos) break;
            header.remove_prefix(comma + 1);
        }
    }
    return best_gzip > 0.0 && best_gzip >= best_identity;
}

bool compressible(std::string_view content_type, std::optional<std::size_t> body_length,
                  bool has_encoding_or_range) {
    if (has_encoding_or_range) return false;
    if (body_length && *body_length < kMinCompressedBody) return false;
    if (starts_with(content_type, "application/grpc")) return false;
    if (starts_with(content_type, "text/event-stream")) return false;
    if (starts_with(content_type, "image/") && content_type != "image/svg+xml") return false;
    return true;
}

std::string gzip(std::string_view body, int level) {
    z_stream z{};
    // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
    log::ensure(deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK,
                "deflateInit2 failed");
    std::string out;
    std::size_t fed = 0;
    int rc = Z_OK;
    // zlib counts in 32 bits: feed and drain in slices.
    constexpr std::size_t kSlice = std::size_t{1} << 30;
    while (rc != Z_STREAM_END) {
        if (z.avail_in == 0 && fed < body.size()) {
            const std::size_t n = std::min(kSlice, body.size() - fed);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data() + fed));
            z.avail_in = static_cast<uInt>(n);
            fed += n;
        }
        const std::size_t room = std::max<std::size_t>(
            deflateBound(&z, std::min(kSlice, body.size() - fed + z.avail_in)), 64);
        const std::size_t at = out.size();
        out.resize(at + room);
        z.next_out = reinterpret_cast<Bytef*>(out.data() + at);
        z.avail_out = static_cast<uInt>(room);
        rc = deflate(&z, fed == body.size() ? Z_FINISH : Z_NO_FLUSH);
        out.resize(at + room - z.avail_out);
        log::ensure(rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR, "deflate failed");
    }
    deflateEnd(&z);
    return out;
}

}  // namespace kv::web
