#include "web/routes.hpp"

#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "log/log.hpp"
#include "proto/records.hpp"

namespace kv::web {
namespace {

constexpr std::string_view kManifest =
    "{\n"
    "    \"name\": \"Karvelt\",\n"
    "    \"short_name\": \"Karvelt\",\n"
    "    \"display\": \"fullscreen\",\n"
    "    \"start_url\": \"/\",\n"
    "    \"icons\": [\n"
    "        { \"src\": \"/icon.png\", \"sizes\": \"1024x1024\", \"type\": \"image/png\" }\n"
    "    ]\n"
    "}";

constexpr int kIconSize = 1024;

void put_u32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

void put_chunk(std::string& out, std::string_view type, std::string_view data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.append(type);
    out.append(data);
    const auto* bytes = reinterpret_cast<const Bytef*>(out.data() + start);
    put_u32(out,
            static_cast<std::uint32_t>(crc32(0L, bytes, static_cast<uInt>(out.size() - start))));
}

// A dark rounded square with a loudspeaker's cone and three sound waves.
std::string icon_pixels() {
    std::string rows;
    rows.reserve(static_cast<std::size_t>(kIconSize) * (1 + 4 * kIconSize));
    const double cx = 380.0, cy = 512.0;
    for (int y = 0; y < kIconSize; ++y) {
        rows.push_back('\0');  // filter: none
        for (int x = 0; x < kIconSize; ++x) {
            const double px = x + 0.5, py = y + 0.5;
            // Rounded square: margin 64, corner radius 180.
            const double qx = std::max(std::abs(px - 512.0) - (448.0 - 180.0), 0.0);
            const double qy = std::max(std::abs(py - 512.0) - (448.0 - 180.0), 0.0);
            const bool inside = std::hypot(qx, qy) <= 180.0;
            const double r = std::hypot(px - cx, py - cy);
            const double angle = std::atan2(py - cy, px - cx);
            bool accent = r <= 90.0;
            for (double ring : {200.0, 300.0, 400.0})
                accent = accent || (std::abs(r - ring) <= 20.0 && std::abs(angle) <= 0.8);
            std::uint8_t rgba[4] = {0, 0, 0, 0};
            if (inside && accent) {
                rgba[0] = 0x3f, rgba[1] = 0xb6, rgba[2] = 0xa8, rgba[3] = 0xff;
            } else if (inside) {
                rgba[0] = 0x1c, rgba[1] = 0x24, rgba[2] = 0x30, rgba[3] = 0xff;
            }
            rows.append(reinterpret_cast<const char*>(rgba), 4);
        }
    }
    return rows;
}

std::string make_icon() {
    const std::string raw = icon_pixels();
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    log::ensure(compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                          reinterpret_cast<const Bytef*>(raw.data()),
                          static_cast<uLong>(raw.size()), 9) == Z_OK,
                "icon compression failed");
    packed.resize(packed_size);

    std::string png = "\x89PNG\r\n\x1a\n";
    std::string header;
    put_u32(header, kIconSize);
    put_u32(header, kIconSize);
    header += '\x08';  // bits per channel
    header += '\x06';  // RGBA
    header += '\0';    // deflate
    header += '\0';    // adaptive filtering
    header += '\0';    // not interlaced
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", packed);
    put_chunk(png, "IEND", "");
    return png;
}

}  // namespace

FixedAnswer web_version() {
    static const std::string text = std::to_string(proto::kProtocolVersion);
    return {"text/plain; charset=utf-8", text};
}

FixedAnswer web_manifest() {
    return {"application/manifest+json", kManifest};
}

FixedAnswer web_icon() {
    static const std::string png = make_icon();
    return {"image/png", png};
}

}  // namespace kv::web
