// Content types by extension and by leading bytes, and accept-attribute filters.
#include "desktop-shell/mime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace kv::shell {
namespace {

TEST(MimeTest, ExtensionsAreComparedExactly) {
    const std::pair<std::optional<std::string_view>, std::string_view> cases[] = {
        {std::nullopt, "application/octet-stream"},
        {"bin", "application/octet-stream"},
        {"css", "text/css; charset=utf-8"},
        {"CSS", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"svg", "image/svg+xml; charset=utf-8"},
        {"json", "application/json; charset=utf-8"},
        {"jsonld", "application/ld+json"},
        {"csv", "text/csv"},
        {"ico", "image/vnd.microsoft.icon"},
        {"rtf", "application/rtf"},
        {"mp4", "video/mp4"},
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"png", "text/html; charset=utf-8"},
        {"", "text/html; charset=utf-8"},
    };
    for (const auto& [extension, type] : cases)
        EXPECT_EQ(mime_from_extension(extension), type) << extension.value_or("(none)");
    EXPECT_EQ(extension_of("a/b.c/name.tar.gz"), "gz");
    EXPECT_EQ(extension_of("a.b/name"), std::nullopt);
}

TEST(MimeTest, AcceptEntriesGiveTheirExtensionsInOrder) {
    std::vector<std::string> joined;
    for (auto entry : {" image/* ", ".pdf", "text/plain", "", "audio/*", "video/*"})
        for (auto& e : accept_filter_extensions(parse_accept_entry(entry)))
            joined.push_back(e);
    EXPECT_EQ(joined, (std::vector<std::string>{"png", "jpg", "jpeg", "gif", "webp", "pdf", "mp3",
                                                "wav", "ogg", "mp4", "webm"}));
    EXPECT_TRUE(std::holds_alternative<accept::MimeType>(parse_accept_entry("")));
    const auto star = parse_accept_entry(".*");
    ASSERT_TRUE(std::holds_alternative<accept::Extension>(star));
    EXPECT_EQ(std::get<accept::Extension>(star).text, "*");
}

std::vector<std::uint8_t> bytes(std::string_view text, std::size_t at = 0) {
    std::vector<std::uint8_t> out(at, 0);
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

std::vector<std::uint8_t> zip_with(std::string_view first_name, std::string_view content = {}) {
    std::vector<std::uint8_t> out(30 + first_name.size() + content.size(), 0);
    out[0] = 'P';
    out[1] = 'K';
    out[2] = 3;
    out[3] = 4;
    out[26] = static_cast<std::uint8_t>(first_name.size());
    out[18] = static_cast<std::uint8_t>(content.size());
    std::copy(first_name.begin(), first_name.end(), out.begin() + 30);
    std::copy(content.begin(), content.end(), out.begin() + 30 + first_name.size());
    return out;
}

TEST(MimeTest, TheDetectorTriesItsKindsInOrderAndTheFirstMatchWins) {
    const auto kinds = sniff_kinds();
    EXPECT_EQ(kinds.size(), 96u);
    EXPECT_EQ(kinds.front().extension, "wasm");
    EXPECT_EQ(kinds.back().extension, "sh");
    for (const auto& kind : kinds)
        EXPECT_NE(kind.content_type, "text/plain");

    std::vector<std::uint8_t> ole = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    auto ole_doc = ole;
    for (char c : std::string_view("WordDocument"))
        ole_doc.insert(ole_doc.end(), {std::uint8_t(c), 0});
    std::vector<std::uint8_t> cr2 = {'I', 'I', 0x2A, 0, 0x10, 0, 0, 0, 'C', 'R'};
    std::vector<std::uint8_t> tif = {'I', 'I', 0x2A, 0, 0x08, 0, 0, 0, 0, 0};
    auto opus = bytes("OggS");
    opus.resize(28, 0);
    for (char c : std::string_view("OpusHead"))
        opus.push_back(std::uint8_t(c));
    struct Case {
        const char* what;
        std::vector<std::uint8_t> head;
        std::optional<std::string_view> type;
    };
    const Case cases[] = {
        {"png", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0}, "image/png"},
        {"epub before zip", zip_with("mimetype", "application/epub+zip"), "application/epub+zip"},
        {"docx before zip", zip_with("word/document.xml"),
         "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"plain zip", zip_with("notes.txt"), "application/zip"},
        {"cr2 before tiff", cr2, "image/x-canon-cr2"},
        {"tiff", tif, "image/tiff"},
        {"opus before ogg", opus, "audio/opus"},
        {"ogg", bytes("OggS\0\0"), "audio/ogg"},
        {"doc before msi", ole_doc, "application/msword"},
        {"other compound file", ole, "application/x-ole-storage"},
        {"woff2", bytes("wOF2\0\1"), "application/font-woff"},
        {"html", bytes("  <!DOCTYPE html>\n<p>"), "text/html"},
        {"style sheet", bytes(".probe { color: red; }\n"), std::nullopt},
        {"script", bytes("\"use strict\";\n"), std::nullopt},
        {"empty", {}, std::nullopt},
        {"tar at 257", bytes("ustar", 257), "application/x-tar"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sniff_content_type(c.head), c.type) << c.what;
}

}  // namespace
}  // namespace kv::shell
