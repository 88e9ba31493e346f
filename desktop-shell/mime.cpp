#include "desktop-shell/mime.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace kv::shell {

std::string_view mime_from_extension(std::optional<std::string_view> extension) {
    if (!extension) return "application/octet-stream";
    struct Entry {
        std::string_view extension, type;
    };
    static constexpr std::array<Entry, 12> kTable{{
        {"bin", "application/octet-stream"},
        {"css", "text/css; charset=utf-8"},
        {"csv", "text/csv"},
        {"ico", "image/vnd.microsoft.icon"},
        {"js", "text/javascript; charset=utf-8"},
        {"json", "application/json; charset=utf-8"},
        {"jsonld", "application/ld+json"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"mp4", "video/mp4"},
        {"rtf", "application/rtf"},
        {"svg", "image/svg+xml; charset=utf-8"},
        {"html", "text/html; charset=utf-8"},
    }};
    for (const auto& e : kTable)
        if (e.extension == *extension) return e.type;
    return "text/html; charset=utf-8";
}

std::optional<std::string_view> extension_of(std::string_view file_name) {
    const auto slash = file_name.find_last_of('/');
    if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    return file_name.substr(dot + 1);
}

AcceptFilter parse_accept_entry(std::string_view entry) {
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
    };
    while (!entry.empty() && space(entry.front()))
        entry.remove_prefix(1);
    while (!entry.empty() && space(entry.back()))
        entry.remove_suffix(1);
    if (!entry.empty() && entry.front() == '.')
        return accept::Extension{std::string(entry.substr(1))};
    if (entry == "audio/*") return accept::Audio{};
    if (entry == "video/*") return accept::Video{};
    if (entry == "image/*") return accept::Image{};
    return accept::MimeType{std::string(entry)};
}

std::vector<std::string> accept_filter_extensions(const AcceptFilter& filter) {
    struct Visitor {
        std::vector<std::string> operator()(const accept::Extension& e) const { return {e.text}; }
        std::vector<std::string> operator()(const accept::MimeType&) const { return {}; }
        std::vector<std::string> operator()(accept::Audio) const { return {"mp3", "wav", "ogg"}; }
        std::vector<std::string> operator()(accept::Video) const { return {"mp4", "webm"}; }
        std::vector<std::string> operator()(accept::Image) const {
            return {"png", "jpg", "jpeg", "gif", "webp"};
        }
    };
    return std::visit(Visitor{}, filter);
}

// ---------------------------------------------------------------------------------------------
// The detector: one signature test per kind, tried in the table's order.

namespace {

using Bytes = std::span<const std::uint8_t>;

bool at(Bytes b, std::size_t offset, std::initializer_list<int> sig) {
    if (b.size() < offset + sig.size()) return false;
    std::size_t i = offset;
    for (int s : sig) {
        if (s >= 0 && b[i] != static_cast<std::uint8_t>(s)) return false;
        ++i;
    }
    return true;
}

bool text_at(Bytes b, std::size_t offset, std::string_view text) {
    if (b.size() < offset + text.size()) return false;
    return std::equal(text.begin(), text.end(), b.begin() + static_cast<std::ptrdiff_t>(offset),
                      [](char c, std::uint8_t x) { return static_cast<std::uint8_t>(c) == x; });
}

bool contains(Bytes b, std::string_view text, std::size_t limit = kSniffBytes) {
    const auto end = b.begin() + static_cast<std::ptrdiff_t>(std::min(limit, b.size()));
    return std::search(b.begin(), end, text.begin(), text.end(), [](std::uint8_t x, char c) {
               return x == static_cast<std::uint8_t>(c);
           }) != end;
}

// A UTF-16LE name, as compound-file directories hold them.
bool contains_utf16(Bytes b, std::string_view text) {
    std::string wide;
    for (char c : text) {
        wide.push_back(c);
        wide.push_back('\0');
    }
    return contains(b, wide);
}

bool zip(Bytes b) {
    return at(b, 0, {'P', 'K', 3, 4});
}
bool zip_mimetype(Bytes b, std::string_view type) {
    return zip(b) && text_at(b, 30, "mimetype") && text_at(b, 38, type);
}
bool zip_member_prefix(Bytes b, std::string_view prefix) {
    // Local file headers: signature, then the name's length at 26 and the name at 30.
    std::size_t pos = 0;
    for (int n = 0; n < 64 && b.size() >= pos + 30 && at(b, pos, {'P', 'K', 3, 4}); ++n) {
        const std::size_t name_len = b[pos + 26] | (b[pos + 27] << 8);
        const std::size_t extra_len = b[pos + 28] | (b[pos + 29] << 8);
        const std::size_t compressed = b[pos + 18] | (b[pos + 19] << 8) | (b[pos + 20] << 16) |
                                       (static_cast<std::size_t>(b[pos + 21]) << 24);
        if (text_at(b, pos + 30, prefix)) return true;
        pos += 30 + name_len + extra_len + compressed;
    }
    return false;
}
bool ftyp(Bytes b, std::initializer_list<std::string_view> brands) {
    if (!text_at(b, 4, "ftyp")) return false;
    for (auto brand : brands)
        if (text_at(b, 8, brand)) return true;
    return false;
}
bool ole(Bytes b) {
    return at(b, 0, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1});
}
bool ebml(Bytes b) {
    return at(b, 0, {0x1A, 0x45, 0xDF, 0xA3});
}
bool riff(Bytes b, std::string_view form) {
    return text_at(b, 0, "RIFF") && text_at(b, 8, form);
}

bool pe_dll(Bytes b) {
    if (!at(b, 0, {'M', 'Z'}) || b.size() < 0x40) return false;
    const std::size_t pe =
        b[0x3C] | (b[0x3D] << 8) | (b[0x3E] << 16) | (static_cast<std::size_t>(b[0x3F]) << 24);
    if (!at(b, pe, {'P', 'E', 0, 0}) || b.size() < pe + 24) return false;
    const unsigned characteristics = b[pe + 22] | (b[pe + 23] << 8);
    return (characteristics & 0x2000) != 0;
}

bool html(Bytes b) {
    std::size_t i = 0;
    while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r'))
        ++i;
    static constexpr std::array<std::string_view, 17> kStarts{"<!doctype html",
                                                              "<html",
                                                              "<head",
                                                              "<script",
                                                              "<iframe",
                                                              "<h1",
                                                              "<div",
                                                              "<font",
                                                              "<table",
                                                              "<a",
                                                              "<style",
                                                              "<title",
                                                              "<b",
                                                              "<body",
                                                              "<br",
                                                              "<p",
                                                              "<!--"};
    for (auto start : kStarts) {
        if (b.size() < i + start.size() + 1) continue;
        bool same = true;
        for (std::size_t k = 0; k < start.size() && same; ++k)
            same = std::tolower(b[i + k]) == static_cast<unsigned char>(start[k]);
        const std::uint8_t after = b[i + start.size()];
        if (same && (after == ' ' || after == '>')) return true;
    }
    return false;
}

bool mp3(Bytes b) {
    if (text_at(b, 0, "ID3")) return true;
    return b.size() >= 2 && b[0] == 0xFF && (b[1] == 0xFB || b[1] == 0xF3 || b[1] == 0xF2);
}

bool cpio(Bytes b) {
    return text_at(b, 0, "070707") || text_at(b, 0, "070701") || text_at(b, 0, "070702") ||
           at(b, 0, {0xC7, 0x71}) || at(b, 0, {0x71, 0xC7});
}

struct Sig {
    SniffKind kind;
    bool (*matches)(Bytes);
};

// clang-format off
constexpr std::array<Sig, 96> kSignatures{{
    {{"application/wasm", "wasm"}, [](Bytes b) { return at(b, 0, {0, 'a', 's', 'm', 1, 0, 0, 0}); }},
    {{"application/x-executable", "elf"}, [](Bytes b) { return at(b, 0, {0x7F, 'E', 'L', 'F'}); }},
    {{"application/vnd.microsoft.portable-executable", "exe"}, [](Bytes b) { return at(b, 0, {'M', 'Z'}); }},
    {{"application/vnd.microsoft.portable-executable", "dll"}, pe_dll},
    {{"application/java", "class"}, [](Bytes b) { return at(b, 0, {0xCA, 0xFE, 0xBA, 0xBE}); }},
    {{"application/x-llvm", "bc"}, [](Bytes b) { return at(b, 0, {'B', 'C', 0xC0, 0xDE}); }},
    {{"application/x-mach-binary", "mach"}, [](Bytes b) {
        return at(b, 0, {0xFE, 0xED, 0xFA, 0xCE}) || at(b, 0, {0xFE, 0xED, 0xFA, 0xCF}) ||
               at(b, 0, {0xCE, 0xFA, 0xED, 0xFE}) || at(b, 0, {0xCF, 0xFA, 0xED, 0xFE});
    }},
    {{"application/vnd.android.dex", "dex"}, [](Bytes b) { return text_at(b, 0, "dex\n") && at(b, 7, {0}); }},
    {{"application/vnd.android.dey", "dey"}, [](Bytes b) {
        return text_at(b, 0, "dey\n") && at(b, 7, {0}) && text_at(b, 40, "dex\n");
    }},
    {{"application/x-x509-ca-cert", "der"}, [](Bytes b) { return at(b, 0, {0x30, 0x82}); }},
    {{"application/x-executable", "obj"}, [](Bytes b) { return at(b, 0, {0x4C, 0x01}) || at(b, 0, {0x64, 0x86}); }},
    {{"application/x-x509-ca-cert", "pem"}, [](Bytes b) { return text_at(b, 0, "-----BEGIN "); }},

    {{"application/epub+zip", "epub"}, [](Bytes b) { return zip_mimetype(b, "application/epub+zip"); }},
    {{"application/x-mobipocket-ebook", "mobi"}, [](Bytes b) { return text_at(b, 60, "BOOKMOBI"); }},

    {{"image/jpeg", "jpg"}, [](Bytes b) { return at(b, 0, {0xFF, 0xD8, 0xFF}); }},
    {{"image/jp2", "jp2"}, [](Bytes b) {
        return at(b, 0, {0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A});
    }},
    {{"image/png", "png"}, [](Bytes b) { return at(b, 0, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}); }},
    {{"image/gif", "gif"}, [](Bytes b) { return text_at(b, 0, "GIF8"); }},
    {{"image/webp", "webp"}, [](Bytes b) { return riff(b, "WEBP"); }},
    {{"image/x-canon-cr2", "cr2"}, [](Bytes b) {
        return (at(b, 0, {'I', 'I', 0x2A, 0}) || at(b, 0, {'M', 'M', 0, 0x2A})) && text_at(b, 8, "CR");
    }},
    {{"image/tiff", "tif"}, [](Bytes b) { return at(b, 0, {'I', 'I', 0x2A, 0}) || at(b, 0, {'M', 'M', 0, 0x2A}); }},
    {{"image/bmp", "bmp"}, [](Bytes b) { return text_at(b, 0, "BM"); }},
    {{"image/vnd.ms-photo", "jxr"}, [](Bytes b) { return at(b, 0, {'I', 'I', 0xBC}); }},
    {{"image/vnd.adobe.photoshop", "psd"}, [](Bytes b) { return text_at(b, 0, "8BPS"); }},
    {{"image/vnd.microsoft.icon", "ico"}, [](Bytes b) { return at(b, 0, {0, 0, 1, 0}); }},
    {{"image/heif", "heif"}, [](Bytes b) {
        return ftyp(b, {"heic", "heix", "hevc", "hevx", "heim", "heis", "hevm", "hevs", "mif1", "msf1"});
    }},
    {{"image/avif", "avif"}, [](Bytes b) { return ftyp(b, {"avif", "avis"}); }},
    {{"image/jxl", "jxl"}, [](Bytes b) {
        return at(b, 0, {0xFF, 0x0A}) || at(b, 0, {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A});
    }},
    {{"image/openraster", "ora"}, [](Bytes b) { return zip_mimetype(b, "image/openraster"); }},
    {{"image/vnd.djvu", "djvu"}, [](Bytes b) { return text_at(b, 0, "AT&TFORM") && text_at(b, 12, "DJV"); }},

    {{"video/mp4", "mp4"}, [](Bytes b) {
        return ftyp(b, {"avc1", "dash", "iso2", "iso3", "iso4", "iso5", "iso6", "isom", "mmp4",
                        "mp41", "mp42", "mp4v", "mp71", "MSNV", "NDAS", "NDSC", "NSDC", "NSDH",
                        "NDSM", "NDSP", "NDSS", "NDXC", "NDXH", "NDXM", "NDXP", "NDXS", "F4V ",
                        "F4P "});
    }},
    {{"video/x-m4v", "m4v"}, [](Bytes b) { return ftyp(b, {"M4V ", "M4VH", "M4VP"}); }},
    {{"video/x-matroska", "mkv"}, [](Bytes b) { return ebml(b) && contains(b, "matroska", 4096); }},
    {{"video/webm", "webm"}, [](Bytes b) { return ebml(b) && contains(b, "webm", 4096); }},
    {{"video/quicktime", "mov"}, [](Bytes b) {
        return ftyp(b, {"qt  "}) || text_at(b, 4, "moov") || text_at(b, 4, "mdat") ||
               text_at(b, 4, "wide") || text_at(b, 4, "free");
    }},
    {{"video/x-msvideo", "avi"}, [](Bytes b) { return riff(b, "AVI "); }},
    {{"video/x-ms-wmv", "wmv"}, [](Bytes b) {
        return at(b, 0, {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9});
    }},
    {{"video/mpeg", "mpg"}, [](Bytes b) { return at(b, 0, {0, 0, 1}) && b.size() > 3 && (b[3] & 0xF0) == 0xB0; }},
    {{"video/x-flv", "flv"}, [](Bytes b) { return at(b, 0, {'F', 'L', 'V', 1}); }},

    {{"audio/midi", "midi"}, [](Bytes b) { return text_at(b, 0, "MThd"); }},
    {{"audio/mpeg", "mp3"}, mp3},
    {{"audio/m4a", "m4a"}, [](Bytes b) { return ftyp(b, {"M4A "}); }},
    {{"audio/opus", "opus"}, [](Bytes b) { return text_at(b, 0, "OggS") && text_at(b, 28, "OpusHead"); }},
    {{"audio/ogg", "ogg"}, [](Bytes b) { return text_at(b, 0, "OggS"); }},
    {{"audio/x-flac", "flac"}, [](Bytes b) { return text_at(b, 0, "fLaC"); }},
    {{"audio/x-wav", "wav"}, [](Bytes b) { return riff(b, "WAVE"); }},
    {{"audio/amr", "amr"}, [](Bytes b) { return text_at(b, 0, "#!AMR\n"); }},
    {{"audio/aac", "aac"}, [](Bytes b) { return at(b, 0, {0xFF, 0xF1}) || at(b, 0, {0xFF, 0xF9}); }},
    {{"audio/x-aiff", "aiff"}, [](Bytes b) { return text_at(b, 0, "FORM") && text_at(b, 8, "AIFF"); }},
    {{"audio/x-dsf", "dsf"}, [](Bytes b) { return text_at(b, 0, "DSD "); }},
    {{"audio/x-ape", "ape"}, [](Bytes b) { return text_at(b, 0, "MAC "); }},

    {{"application/font-woff", "woff"}, [](Bytes b) { return text_at(b, 0, "wOFF"); }},
    {{"application/font-woff", "woff2"}, [](Bytes b) { return text_at(b, 0, "wOF2"); }},
    {{"application/font-sfnt", "ttf"}, [](Bytes b) { return at(b, 0, {0, 1, 0, 0, 0}); }},
    {{"application/font-sfnt", "otf"}, [](Bytes b) { return text_at(b, 0, "OTTO"); }},

    {{"application/msword", "doc"}, [](Bytes b) { return ole(b) && contains_utf16(b, "WordDocument"); }},
    {{"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
     [](Bytes b) { return zip(b) && zip_member_prefix(b, "word/"); }},
    {{"application/vnd.ms-excel", "xls"}, [](Bytes b) { return ole(b) && contains_utf16(b, "Workbook"); }},
    {{"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
     [](Bytes b) { return zip(b) && zip_member_prefix(b, "xl/"); }},
    {{"application/vnd.ms-powerpoint", "ppt"}, [](Bytes b) { return ole(b) && contains_utf16(b, "PowerPoint Document"); }},
    {{"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
     [](Bytes b) { return zip(b) && zip_member_prefix(b, "ppt/"); }},
    {{"application/vnd.oasis.opendocument.text", "odt"},
     [](Bytes b) { return zip_mimetype(b, "application/vnd.oasis.opendocument.text"); }},
    {{"application/vnd.oasis.opendocument.spreadsheet", "ods"},
     [](Bytes b) { return zip_mimetype(b, "application/vnd.oasis.opendocument.spreadsheet"); }},
    {{"application/vnd.oasis.opendocument.presentation", "odp"},
     [](Bytes b) { return zip_mimetype(b, "application/vnd.oasis.opendocument.presentation"); }},

    {{"application/epub+zip", "epub"}, [](Bytes b) { return zip_mimetype(b, "application/epub+zip"); }},
    {{"application/zip", "zip"}, [](Bytes b) {
        return at(b, 0, {'P', 'K', 3, 4}) || at(b, 0, {'P', 'K', 5, 6}) || at(b, 0, {'P', 'K', 7, 8});
    }},
    {{"application/x-tar", "tar"}, [](Bytes b) { return text_at(b, 257, "ustar"); }},
    {{"application/x-par2", "par2"}, [](Bytes b) { return at(b, 0, {'P', 'A', 'R', '2', 0, 'P', 'K', 'T'}); }},
    {{"application/vnd.rar", "rar"}, [](Bytes b) {
        return at(b, 0, {'R', 'a', 'r', '!', 0x1A, 0x07, 0}) || at(b, 0, {'R', 'a', 'r', '!', 0x1A, 0x07, 1});
    }},
    {{"application/gzip", "gz"}, [](Bytes b) { return at(b, 0, {0x1F, 0x8B, 0x08}); }},
    {{"application/x-bzip2", "bz2"}, [](Bytes b) { return text_at(b, 0, "BZh"); }},
    {{"application/vnd.bzip3", "bz3"}, [](Bytes b) { return text_at(b, 0, "BZ3v1"); }},
    {{"application/x-7z-compressed", "7z"}, [](Bytes b) { return at(b, 0, {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C}); }},
    {{"application/x-xz", "xz"}, [](Bytes b) { return at(b, 0, {0xFD, '7', 'z', 'X', 'Z', 0}); }},
    {{"application/pdf", "pdf"}, [](Bytes b) { return text_at(b, 0, "%PDF"); }},
    {{"application/x-shockwave-flash", "swf"}, [](Bytes b) {
        return text_at(b, 0, "FWS") || text_at(b, 0, "CWS") || text_at(b, 0, "ZWS");
    }},
    {{"application/rtf", "rtf"}, [](Bytes b) { return text_at(b, 0, "{\\rtf"); }},
    {{"application/octet-stream", "eot"}, [](Bytes b) {
        return text_at(b, 34, "LP") &&
               (at(b, 8, {2, 0, 1}) || at(b, 8, {1, 0, 0}) || at(b, 8, {2, 0, 2}));
    }},
    {{"application/postscript", "ps"}, [](Bytes b) { return text_at(b, 0, "%!"); }},
    {{"application/vnd.sqlite3", "sqlite"}, [](Bytes b) { return at(b, 0, {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', 0}); }},
    {{"application/x-nintendo-nes-rom", "nes"}, [](Bytes b) { return at(b, 0, {'N', 'E', 'S', 0x1A}); }},
    {{"application/x-google-chrome-extension", "crx"}, [](Bytes b) { return text_at(b, 0, "Cr24"); }},
    {{"application/vnd.ms-cab-compressed", "cab"}, [](Bytes b) { return text_at(b, 0, "MSCF") || text_at(b, 0, "ISc("); }},
    {{"application/vnd.debian.binary-package", "deb"}, [](Bytes b) { return text_at(b, 0, "!<arch>\ndebian-binary"); }},
    {{"application/x-unix-archive", "ar"}, [](Bytes b) { return text_at(b, 0, "!<arch>"); }},
    {{"application/x-compress", "Z"}, [](Bytes b) { return at(b, 0, {0x1F, 0xA0}) || at(b, 0, {0x1F, 0x9D}); }},
    {{"application/x-lzip", "lz"}, [](Bytes b) { return text_at(b, 0, "LZIP"); }},
    {{"application/x-rpm", "rpm"}, [](Bytes b) { return at(b, 0, {0xED, 0xAB, 0xEE, 0xDB}); }},
    {{"application/dicom", "dcm"}, [](Bytes b) { return text_at(b, 128, "DICM"); }},
    {{"application/zstd", "zst"}, [](Bytes b) { return at(b, 0, {0x28, 0xB5, 0x2F, 0xFD}); }},
    {{"application/x-lz4", "lz4"}, [](Bytes b) { return at(b, 0, {0x04, 0x22, 0x4D, 0x18}); }},
    {{"application/x-ole-storage", "msi"}, ole},
    {{"application/x-cpio", "cpio"}, cpio},

    {{"text/html", "html"}, html},
    {{"text/xml", "xml"}, [](Bytes b) { return text_at(b, 0, "<?xml "); }},
    {{"text/x-shellscript", "sh"}, [](Bytes b) { return text_at(b, 0, "#!/"); }},
}};
// clang-format on
static_assert(kSignatures.back().matches != nullptr, "every kind has its test");

}  // namespace

std::optional<std::string_view> sniff_content_type(std::span<const std::uint8_t> head) {
    if (head.size() > kSniffBytes) head = head.first(kSniffBytes);
    for (const auto& sig : kSignatures)
        if (sig.matches(head)) return sig.kind.content_type;
    return std::nullopt;
}

std::span<const SniffKind> sniff_kinds() {
    static const auto kinds = [] {
        std::array<SniffKind, kSignatures.size()> out{};
        for (std::size_t i = 0; i < kSignatures.size(); ++i)
            out[i] = kSignatures[i].kind;
        return out;
    }();
    return kinds;
}

}  // namespace kv::shell
