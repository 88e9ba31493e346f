#include "supervisor/icon.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "log/log.hpp"

namespace kv::supervisor {

namespace {

struct Rgb {
    double r, g, b;
};

constexpr Rgb kTile{14, 124, 134};
constexpr Rgb kBar{255, 255, 255};

// Whether a point (in units of the icon's side, 0..1) lies on the tile: a square with rounded
// corners.
bool on_tile(double x, double y) {
    constexpr double r = 0.22;
    const double cx = std::clamp(x, r, 1.0 - r);
    const double cy = std::clamp(y, r, 1.0 - r);
    return x >= 0 && x <= 1 && y >= 0 && y <= 1 &&
           (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

// Whether a point lies on one of the five bars, which stand on a common base line.
bool on_bar(double x, double y) {
    constexpr double heights[5] = {0.30, 0.50, 0.66, 0.50, 0.30};
    constexpr double left = 0.17, width = 0.11, gap = 0.025, base = 0.80;
    for (int i = 0; i < 5; ++i) {
        const double x0 = left + i * (width + gap);
        if (x >= x0 && x < x0 + width && y <= base && y > base - heights[i]) return true;
    }
    return false;
}

void put_u32(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

void put_chunk(std::string& out, const char type[4], const std::string& data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    std::string body(type, 4);
    body += data;
    out += body;
    put_u32(out, static_cast<std::uint32_t>(
                     ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

}  // namespace

std::string icon_png(int size) {
    log::ensure(size >= 1 && size <= 1024, "icon size out of range");
    constexpr int kSamples = 4;  // per axis, for smooth edges
    const auto n = static_cast<std::size_t>(size);
    std::vector<unsigned char> raw;
    raw.reserve(n * (n * 4 + 1));
    for (int py = 0; py < size; ++py) {
        raw.push_back(0);  // no filter
        for (int px = 0; px < size; ++px) {
            int tile = 0, bar = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    const double x = (px + (sx + 0.5) / kSamples) / size;
                    const double y = (py + (sy + 0.5) / kSamples) / size;
                    if (!on_tile(x, y)) continue;
                    ++tile;
                    if (on_bar(x, y)) ++bar;
                }
            }
            const double coverage = static_cast<double>(tile) / (kSamples * kSamples);
            const double mix = tile == 0 ? 0.0 : static_cast<double>(bar) / tile;
            auto channel = [&](double a, double b) {
                return static_cast<unsigned char>(std::lround(a + (b - a) * mix));
            };
            raw.push_back(channel(kTile.r, kBar.r));
            raw.push_back(channel(kTile.g, kBar.g));
            raw.push_back(channel(kTile.b, kBar.b));
            raw.push_back(static_cast<unsigned char>(std::lround(255.0 * coverage)));
        }
    }

    uLongf packed_size = ::compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    const int rc = ::compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, raw.data(),
                               static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION);
    log::ensure(rc == Z_OK, "zlib cannot pack the icon");
    packed.resize(packed_size);

    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    put_u32(header, static_cast<std::uint32_t>(size));
    put_u32(header, static_cast<std::uint32_t>(size));
    header += '\x08';                // bits per channel
    header += '\x06';                // RGBA
    header += std::string(3, '\0');  // deflate, adaptive filtering, no interlace
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", packed);
    put_chunk(png, "IEND", "");
    return png;
}

}  // namespace kv::supervisor
