#include "export/compass.hpp"

#include <zlib.h>

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "export/text_read.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace kv::exports {
namespace {

constexpr std::string_view kFileTag = "Compass Settings File\r\n1AY&";
constexpr std::string_view kVersion = "Compass 3.12.1 /4823/5527/1268/108/Jul  7 2017 05:23:20";
constexpr std::string_view kStreamTag = "TreeNodeFile\r\n1AY&";
static_assert(kFileTag.size() == 27 && kVersion.size() == 55 && kStreamTag.size() == 18);

enum class Kind { None, Flag, Enumeration, Float };

constexpr std::array<std::string_view, 3> kObjectBase = {"ObjectNode", "TreeNode", "Persistent"};
constexpr std::array<std::string_view, 8> kFlagBase = {
    "GalileoBoolNode", "BoolParameterNode", "ObjectNode", "TreeNode",
    "Persistent",      "BoolParameter",     "Parameter",  "Persistent"};
constexpr std::array<std::string_view, 8> kFloatBase = {
    "GalileoFloatNode", "DoubleParameterNode", "ObjectNode", "TreeNode",
    "Persistent",       "DoubleParameter",     "Parameter",  "Persistent"};
constexpr std::array<std::string_view, 9> kEnumBase = {
    "GalileoEnumNode", "EnumParameterNode", "ObjectNode", "TreeNode",  "Persistent",
    "EnumParameter",   "IntParameter",      "Parameter",  "Persistent"};

std::span<const std::string_view> base_of(Kind kind) {
    switch (kind) {
        case Kind::Flag:
            return kFlagBase;
        case Kind::Float:
            return kFloatBase;
        case Kind::Enumeration:
            return kEnumBase;
        case Kind::None:
            break;
    }
    return kObjectBase;
}

struct StemClass {
    std::string_view stem;
    std::array<std::string_view, 2> own;  // empty names are unused places
    Kind kind;
};

constexpr std::array<StemClass, 15> kStems = {{
    {"equalization", {"GalileoOutputEqualizationNode", "GalileoEqualizationNode"}, Kind::None},
    {"parametric", {"GalileoOutputParametricEqNode", "GalileoParametricEqNode"}, Kind::None},
    {"band", {"GalileoParametricBandNode", ""}, Kind::None},
    {"truShaping", {"GalileoTruShapingEqNode", ""}, Kind::None},
    {"highLowPass", {"GalileoHighLowPassNode", ""}, Kind::None},
    {"lorenteShaping", {"GalileoLorenteShapingEqNode", ""}, Kind::None},
    {"arrayProcessorHighPassFilter",
     {"GalileoArrayProcessorHighPassFilterNode", "GalileoArrayProcessorHighLowPassFilterNode"},
     Kind::None},
    {"arrayProcessorLowPassFilter",
     {"GalileoArrayProcessorLowPassFilterNode", "GalileoArrayProcessorHighLowPassFilterNode"},
     Kind::None},
    {"bypass", {"GalileoBypassNode", ""}, Kind::Flag},
    {"gainSelect", {"", ""}, Kind::Flag},
    {"gain", {"GalileoGainNode", ""}, Kind::Float},
    {"frequency", {"GalileoFrequencyNode", ""}, Kind::Float},
    {"bandwidth", {"GalileoBandwidthNode", ""}, Kind::Float},
    {"type", {"", ""}, Kind::Enumeration},
    {"GalileoLorenteShapingOrderNode", {"GalileoLorenteShapingOrderNode", ""}, Kind::Enumeration},
}};

// The last part of the path with its trailing digits and underscores removed: band_10 is band.
std::string_view stem_of(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    std::string_view last = dot == std::string_view::npos ? path : path.substr(dot + 1);
    while (!last.empty() && ((last.back() >= '0' && last.back() <= '9') || last.back() == '_'))
        last.remove_suffix(1);
    return last;
}

void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_f64(std::string& out, double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((bits >> shift) & 0xFF));
}

void put_bytes(std::string& out, std::string_view bytes) {
    put_u32(out, static_cast<std::uint32_t>(bytes.size()));
    out.append(bytes);
}

void put_class(std::string& out, std::string_view name, bool last) {
    put_bytes(out, name);
    const bool parameter =
        name == "IntParameter" || name == "BoolParameter" || name == "DoubleParameter";
    out.push_back('\0');
    out.push_back(parameter ? '\x03' : '\x01');
    out.push_back('\x01');
    if (!last) out.append(2, '\0');
}

// The value bytes of one node, or none when its text does not read as its kind.
std::optional<std::string> value_bytes(Kind kind, std::string_view text) {
    const std::string_view v = unicode::trim(text);
    std::string out(1, '\0');
    switch (kind) {
        case Kind::None:
            return std::string();
        case Kind::Flag:
            if (v != "true" && v != "false") return std::nullopt;
            out.push_back(v == "true" ? '\x01' : '\0');
            return out;
        case Kind::Enumeration: {
            auto n = read_u32(v);
            if (!n) return std::nullopt;
            put_u32(out, *n);
            return out;
        }
        case Kind::Float: {
            auto x = read_f64(v);
            if (!x) return std::nullopt;
            put_f64(out, *x);
            return out;
        }
    }
    return std::nullopt;
}

struct NodeLine {
    std::string_view path;
    std::string_view value;
};

std::vector<NodeLine> node_lines(std::string_view listing) {
    std::vector<NodeLine> out;
    while (!listing.empty()) {
        const std::size_t nl = listing.find('\n');
        std::string_view line = listing.substr(0, nl);
        listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.starts_with("galileo.")) continue;
        const std::size_t eq = line.find(" = ");
        if (eq == std::string_view::npos) continue;
        out.push_back({line.substr(0, eq), line.substr(eq + 3)});
    }
    return out;
}

Result<std::string> node_stream(std::string_view listing) {
    const std::vector<NodeLine> nodes = node_lines(listing);
    std::string out;
    put_bytes(out, kStreamTag);
    put_u16(out, 2);
    out.push_back('\x01');
    put_u32(out, static_cast<std::uint32_t>(nodes.size()));
    for (const NodeLine& node : nodes) {
        const std::string_view stem = stem_of(node.path);
        const StemClass* cls = nullptr;
        for (const StemClass& c : kStems)
            if (c.stem == stem) cls = &c;
        if (!cls) return Err("Compass file: no class for '" + std::string(stem) + "'");
        auto value = value_bytes(cls->kind, node.value);
        if (!value) {
            return Err("Compass file: bad value '" + std::string(node.value) + "' for " +
                       std::string(node.path));
        }
        put_bytes(out, node.path);
        out.append(2, '\0');
        std::vector<std::string_view> chain;
        for (std::string_view own : cls->own)
            if (!own.empty()) chain.push_back(own);
        for (std::string_view base : base_of(cls->kind))
            chain.push_back(base);
        for (std::size_t i = 0; i < chain.size(); ++i)
            put_class(out, chain[i], i + 1 == chain.size());
        out.append(*value);
    }
    put_bytes(out, kStreamTag);
    return out;
}

Result<std::string> deflate(std::string_view bytes) {
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::string out(size, '\0');
    const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                             reinterpret_cast<const Bytef*>(bytes.data()),
                             static_cast<uLong>(bytes.size()), 6);
    if (rc != Z_OK) return Err(std::string(zError(rc)));
    out.resize(size);
    return out;
}

}  // namespace

void write_qstring(std::string& out, std::string_view text) {
    std::vector<std::uint16_t> units;
    std::size_t i = 0;
    while (i < text.size()) {
        // A bad sequence decodes as U+FFFD, as a lossy reading of the text would give.
        const char32_t c = utf8::next(text, i);
        if (c > 0xFFFF) {
            const char32_t v = c - 0x10000;
            units.push_back(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
            units.push_back(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            units.push_back(static_cast<std::uint16_t>(c));
        }
    }
    put_u32(out, static_cast<std::uint32_t>(units.size() * 2));
    for (std::uint16_t u : units)
        put_u16(out, u);
}

Result<std::string> compass_settings_file(std::string_view listing, std::string_view description) {
    // Paths are written as UTF-8; a listing that is not is read the way texts are everywhere.
    const std::string text = utf8::valid(listing) ? std::string(listing) : utf8::lossy(listing);
    auto stream = node_stream(text);
    if (!stream) return Err(std::move(stream.error()));
    auto packed = deflate(*stream);
    if (!packed) return Err(std::move(packed.error()));

    std::string out;
    put_bytes(out, kFileTag);
    put_u16(out, 4);
    put_bytes(out, kVersion);
    write_qstring(out, "GalileoOutputEqualizationNode");
    write_qstring(out, "Equalization");
    write_qstring(out, description);
    out.push_back('\x01');
    put_bytes(out, *packed);
    return out;
}

}  // namespace kv::exports
