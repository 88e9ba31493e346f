#pragma once
// Content types: by file-name extension, by a file's first bytes, and the file extensions that
// one entry of a file input's accept attribute stands for. Pure functions.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kv::shell {

// The extension compared exactly; none, "bin" and the unlisted ones fall back to a byte stream
// and to HTML respectively.
std::string_view mime_from_extension(std::optional<std::string_view> extension);

// The text after a file name's last dot, none without a dot.
std::optional<std::string_view> extension_of(std::string_view file_name);

// One entry of an accept attribute, trimmed.
namespace accept {
struct Extension {
    std::string text;  // without the dot
};
struct MimeType {
    std::string text;
};
struct Audio {};
struct Video {};
struct Image {};
}  // namespace accept
using AcceptFilter =
    std::variant<accept::Extension, accept::MimeType, accept::Audio, accept::Video, accept::Image>;

AcceptFilter parse_accept_entry(std::string_view entry);
std::vector<std::string> accept_filter_extensions(const AcceptFilter& filter);

// How many of a file's first bytes the detector looks at.
inline constexpr std::size_t kSniffBytes = 8192;

// The content type of the first kind, in the detector's fixed order, whose signature the bytes
// carry; none when no kind matches.
std::optional<std::string_view> sniff_content_type(std::span<const std::uint8_t> head);

// The kinds the detector knows, in the order it tests them (content type, usual extension).
struct SniffKind {
    std::string_view content_type;
    std::string_view extension;
};
std::span<const SniffKind> sniff_kinds();

}  // namespace kv::shell
