#include "web/compression.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace kv::web {
namespace {

std::string gunzip(const std::string& packed) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    std::string out(1 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    EXPECT_EQ(rc, Z_STREAM_END);
    return out;
}

TEST(Compression, AcceptEncodingChoosesGzip) {
    struct Case {
        std::vector<std::string_view> headers;
        bool gzip;
    } cases[] = {
        {{}, false},
        {{"gzip"}, true},
        {{"x-gzip"}, true},
        {{"GZip"}, true},
        {{"gzip, deflate, br"}, true},
        {{"deflate, br"}, false},
        {{"*"}, false},
        {{"gzip;q=0"}, false},
        {{"gzip; q=0.000"}, false},
        {{"identity;q=0.5, gzip;q=0.4"}, false},
        {{"identity;q=0.5, gzip;q=0.5"}, true},  // a tie goes to gzip
        {{"identity", "gzip"}, true},            // every header counts
        {{"br", "x-gzip;q=0.2"}, true},
        {{"gzip;q=abc"}, false},  // a malformed weight drops the entry
        {{"gzip;q=1.5"}, false},
        {{"gzip;q=0.8;level=1"}, true},
        {{""}, false},
        {{" , ,gzip"}, true},
    };
    for (const auto& c : cases) {
        std::string shown;
        // GCC 12 at -O3 warns of an overlapping copy inside the standard library where a literal is
        // put before a new short string: a false -Wrestrict, silenced here alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
        for (auto h : c.headers)
            shown += "[" + std::string(h) + "]";
#pragma GCC diagnostic pop
        EXPECT_EQ(accepts_gzip(c.headers), c.gzip) << shown;
    }
}

TEST(Compression, WhichAnswersAreCompressed) {
    struct Case {
        std::string_view type;
        std::optional<std::size_t> length;
        bool own_encoding;
        bool compressed;
    } cases[] = {
        {"application/manifest+json", 200, false, true},
        {"text/plain; charset=utf-8", 1, false, false},  // "/version": 1 byte
        {"text/plain; charset=utf-8", 31, false, false},
        {"text/plain; charset=utf-8", 32, false, true},
        {"text/plain", std::nullopt, false, true},  // unknown length counts as long
        {"image/png", 5000, false, false},
        {"image/svg+xml", 5000, false, true},
        {"image/svg+xml; charset=utf-8", 5000, false, false},
        {"application/grpc+proto", 5000, false, false},
        {"text/event-stream", 5000, false, false},
        {"text/css", 5000, true, false},
        {"", 5000, false, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compressible(c.type, c.length, c.own_encoding), c.compressed) << c.type;
}

TEST(Compression, GzipRoundTrips) {
    for (std::size_t size : {0u, 1u, 1000u, 300000u}) {
        std::string body;
        for (std::size_t i = 0; i < size; ++i)
            body.push_back(static_cast<char>('a' + (i * 7) % 26));
        const std::string packed = gzip(body);
        ASSERT_GE(packed.size(), 18u);
        EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
        EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
        EXPECT_EQ(gunzip(packed), body) << size;
    }
}

}  // namespace
}  // namespace kv::web
