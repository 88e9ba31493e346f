#include "web/routes.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace kv::web {
namespace {

std::uint32_t u32(std::string_view s, std::size_t at) {
    auto b = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i]));
    };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

TEST(Routes, VersionIsTheProtocolNumber) {
    const auto v = web_version();
    EXPECT_EQ(v.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(v.body, "9");
}

TEST(Routes, ManifestIsTheFixedJsonText) {
    const auto m = web_manifest();
    EXPECT_EQ(m.content_type, "application/manifest+json");
    const auto json = nlohmann::json::parse(m.body);
    EXPECT_EQ(json["name"], "Karvelt");
    EXPECT_EQ(json["short_name"], "Karvelt");
    EXPECT_EQ(json["display"], "fullscreen");
    EXPECT_EQ(json["start_url"], "/");
    ASSERT_EQ(json["icons"].size(), 1u);
    EXPECT_EQ(
        json["icons"][0],
        (nlohmann::json{{"src", "/icon.png"}, {"sizes", "1024x1024"}, {"type", "image/png"}}));
    // The layout: nine lines, line feeds only, no final one, members in order, indents of 4/8.
    std::vector<std::string> lines;
    std::istringstream in{std::string(m.body)};
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(m.body.find('\r'), std::string_view::npos);
    EXPECT_NE(m.body.back(), '\n');
    EXPECT_EQ(lines[1], R"(    "name": "Karvelt",)");
    EXPECT_EQ(lines[5], R"(    "icons": [)");
    EXPECT_EQ(lines[6],
              R"(        { "src": "/icon.png", "sizes": "1024x1024", "type": "image/png" })");
    EXPECT_EQ(lines[8], "}");
}

TEST(Routes, IconIsA1024SquareRgbaPng) {
    const auto icon = web_icon();
    EXPECT_EQ(icon.content_type, "image/png");
    const std::string_view png = icon.body;
    ASSERT_GT(png.size(), 8u + 25 + 12);
    EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    // Walk the chunks, checking each CRC, and gather the image data.
    std::size_t at = 8;
    std::string idat;
    std::vector<std::string> order;
    while (at + 12 <= png.size()) {
        const std::uint32_t length = u32(png, at);
        const std::string_view type = png.substr(at + 4, 4);
        const std::string_view data = png.substr(at + 8, length);
        const auto crc = crc32(0L, reinterpret_cast<const Bytef*>(png.data() + at + 4), length + 4);
        EXPECT_EQ(u32(png, at + 8 + length), crc) << type;
        order.emplace_back(type);
        if (type == "IHDR") {
            EXPECT_EQ(u32(data, 0), 1024u);
            EXPECT_EQ(u32(data, 4), 1024u);
            EXPECT_EQ(data[8], 8) << "bits per channel";
            EXPECT_EQ(data[9], 6) << "RGBA";
            EXPECT_EQ(data[12], 0) << "not interlaced";
        }
        if (type == "IDAT") idat.append(data);
        at += 12 + length;
    }
    EXPECT_EQ(at, png.size());
    EXPECT_EQ(order, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    std::string raw(1024 * (1 + 4 * 1024), '\0');
    uLongf raw_size = raw.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_size,
                         reinterpret_cast<const Bytef*>(idat.data()), idat.size()),
              Z_OK);
    EXPECT_EQ(raw_size, raw.size());
    // The same bytes every time: made once.
    EXPECT_EQ(web_icon().body.data(), icon.body.data());
}

}  // namespace
}  // namespace kv::web
