// Compass settings files byte by byte: the node stream of small listings, the outer header, and
// the refusals. Goldens are written from the format's tables.
#include "export/compass.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "export/tests/bytes.hpp"

namespace kv::exports {
namespace {

using test::H;

const std::string kStreamTag = "00 00 00 12 'TreeNodeFile' 0D 0A '1AY&'";

// The node stream: tag, 00 02, 01, the node count, the nodes, the tag again.
std::string stream(const std::string& count, const std::string& nodes) {
    return H(kStreamTag + " 00 02 01 " + count) + nodes + H(kStreamTag);
}

// Class entries as the chain tables give them: length word, name, 00, marker, 01, and 00 00
// after every class but the last.
const std::string kObject =
    "00 00 00 0A 'ObjectNode' 00 01 01 00 00 "
    "00 00 00 08 'TreeNode' 00 01 01 00 00 ";
const std::string kLastPersistent = "00 00 00 0A 'Persistent' 00 01 01 ";
const std::string kPersistent = "00 00 00 0A 'Persistent' 00 01 01 00 00 ";
const std::string kParameter = "00 00 00 09 'Parameter' 00 01 01 00 00 ";

const std::string kBandNode =
    H("00 00 00 10 'galileo.x.band_7' 00 00 "
      "00 00 00 19 'GalileoParametricBandNode' 00 01 01 00 00 " +
      kObject + kLastPersistent);

const std::string kTypeNode5 =
    H("00 00 00 0E 'galileo.x.type' 00 00 "
      "00 00 00 0F 'GalileoEnumNode' 00 01 01 00 00 "
      "00 00 00 11 'EnumParameterNode' 00 01 01 00 00 " +
      kObject + kPersistent +
      "00 00 00 0D 'EnumParameter' 00 01 01 00 00 "
      "00 00 00 0C 'IntParameter' 00 03 01 00 00 " +
      kParameter + kLastPersistent + "00 00 00 00 05");

const std::string kBypassTrue =
    H("00 00 00 10 'galileo.x.bypass' 00 00 "
      "00 00 00 11 'GalileoBypassNode' 00 01 01 00 00 "
      "00 00 00 0F 'GalileoBoolNode' 00 01 01 00 00 "
      "00 00 00 11 'BoolParameterNode' 00 01 01 00 00 " +
      kObject + kPersistent + "00 00 00 0D 'BoolParameter' 00 03 01 00 00 " + kParameter +
      kLastPersistent + "00 01");

const std::string kGainSelectFalse =
    H("00 00 00 16 'galileo.x.gainSelect_3' 00 00 "
      "00 00 00 0F 'GalileoBoolNode' 00 01 01 00 00 "
      "00 00 00 11 'BoolParameterNode' 00 01 01 00 00 " +
      kObject + kPersistent + "00 00 00 0D 'BoolParameter' 00 03 01 00 00 " + kParameter +
      kLastPersistent + "00 00");

// 0.1 as the double nearest to it: 3F B9 99 99 99 99 99 9A.
const std::string kGainTenth =
    H("00 00 00 0E 'galileo.x.gain' 00 00 "
      "00 00 00 0F 'GalileoGainNode' 00 01 01 00 00 "
      "00 00 00 10 'GalileoFloatNode' 00 01 01 00 00 "
      "00 00 00 13 'DoubleParameterNode' 00 01 01 00 00 " +
      kObject + kPersistent + "00 00 00 0F 'DoubleParameter' 00 03 01 00 00 " + kParameter +
      kLastPersistent + "00 3F B9 99 99 99 99 99 9A");

std::string inflate(std::string_view z) {
    std::string out(1 << 20, '\0');
    uLongf size = out.size();
    const int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                              reinterpret_cast<const Bytef*>(z.data()), z.size());
    if (rc != Z_OK) return "inflate failed: " + std::string(zError(rc));
    out.resize(size);
    return out;
}

// The description's length word sits at 182; the stream's length and bytes follow the 01.
std::string node_stream_of(const std::string& file) {
    if (file.size() < 186) return "short file";
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(file[i]); };
    const std::size_t desc = (at(182) << 24) | (at(183) << 16) | (at(184) << 8) | at(185);
    const std::size_t z = 186 + desc + 5;
    if (file.size() < z) return "short file";
    return inflate(std::string_view(file).substr(z));
}

TEST(CompassFile, NodeStreams) {
    struct Case {
        const char* what;
        std::string listing;
        std::string stream;
    };
    const Case cases[] = {
        {"no node lines", "Galileo Nickname: Karvelt\n\n", stream("00 00 00 00", "")},
        {"an object node takes no value", "head\n\ngalileo.x.band_7 = \n",
         stream("00 00 00 01", kBandNode)},
        {"an enumeration, trimmed", "galileo.x.type =  5 \r\n", stream("00 00 00 01", kTypeNode5)},
        {"a flag", "galileo.x.bypass = true", stream("00 00 00 01", kBypassTrue)},
        {"a flag without classes of its own", "galileo.x.gainSelect_3 = false\n",
         stream("00 00 00 01", kGainSelectFalse)},
        {"a float", "galileo.x.gain = 0.1\n", stream("00 00 00 01", kGainTenth)},
        {"nodes in listing order", "galileo.x.gain = +0.1\nnot a node = 1\ngalileo.x.band_7 = \n",
         stream("00 00 00 02", kGainTenth + kBandNode)},
        {"lines that are not settings",
         "galileo.x.gain=1\nGalileo.x.gain = 1\n galileo.x.gain = 1\ngalileo.x.gain =\n",
         stream("00 00 00 00", "")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = compass_settings_file(c.listing, "");
        ASSERT_TRUE(file) << file.error();
        EXPECT_EQ(node_stream_of(*file), c.stream);
    }
    EXPECT_EQ(stream("00 00 00 00", "").size(), 29u + 22u);
}

TEST(CompassFile, Refusals) {
    struct Case {
        std::string listing;
        std::string error;
    };
    const Case cases[] = {
        {"galileo.outputSection.outputChannel_1 = \n",
         "Compass file: no class for 'outputChannel'"},
        {"galileo.x.type = -1\n", "Compass file: bad value '-1' for galileo.x.type"},
        {"galileo.x.type = 4294967296\n",
         "Compass file: bad value '4294967296' for galileo.x.type"},
        {"galileo.x.bypass = True\n", "Compass file: bad value 'True' for galileo.x.bypass"},
        {"galileo.x.bypass = 1\n", "Compass file: bad value '1' for galileo.x.bypass"},
        {"galileo.x.gain =  nan \n", "Compass file: bad value ' nan ' for galileo.x.gain"},
        {"galileo.x.gain = inf\n", "Compass file: bad value 'inf' for galileo.x.gain"},
        {"galileo.x.gain = 1e400\n", "Compass file: bad value '1e400' for galileo.x.gain"},
        {"galileo.x.gain = \n", "Compass file: bad value '' for galileo.x.gain"},
        {"galileo.x. = 1\n", "Compass file: no class for ''"},
        // The first failure decides.
        {"galileo.x.gain = x\ngalileo.x.foo = 1\n",
         "Compass file: bad value 'x' for galileo.x.gain"},
        {"galileo.x.foo_12 = 1\ngalileo.x.gain = x\n", "Compass file: no class for 'foo'"},
    };
    for (const Case& c : cases) {
        const auto file = compass_settings_file(c.listing, "d");
        ASSERT_FALSE(file) << c.listing;
        EXPECT_EQ(file.error(), c.error);
    }
}

// ASCII as UTF-16BE code units, for the fixed texts of the header.
std::string u16(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back('\0');
        out.push_back(c);
    }
    return out;
}

TEST(CompassFile, OuterHeader) {
    const std::string head =
        H("00 00 00 1B 'Compass Settings File' 0D 0A '1AY&' 00 04 "
          "00 00 00 37 'Compass 3.12.1 /4823/5527/1268/108/Jul  7 2017 05:23:20' 00 00 00 3A") +
        u16("GalileoOutputEqualizationNode") + H("00 00 00 18") + u16("Equalization");
    ASSERT_EQ(head.size(), 182u);
    struct Case {
        std::string description;
        std::string qstring;  // from offset 182
    };
    const Case cases[] = {
        {"Hi", H("00 00 00 04 00 48 00 69")},
        {"", H("00 00 00 00")},
        // U+1F600 is the pair D83D DE00: two units, four bytes in the length word's count.
        {"a\U0001F600", H("00 00 00 06 00 61 D8 3D DE 00")},
        {"Galileo: Karvelt\nOut", H("00 00 00 28") + u16("Galileo: Karvelt\nOut")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        const auto file = compass_settings_file("galileo.x.band_7 = \n", c.description);
        ASSERT_TRUE(file) << file.error();
        const std::size_t n = c.qstring.size();  // 4 + 2n of the table
        ASSERT_GT(file->size(), 182 + n + 5 + 2);
        EXPECT_EQ(file->substr(0, 182), head);
        EXPECT_EQ(file->substr(182, n), c.qstring);
        EXPECT_EQ(file->substr(182 + n, 1), H("01"));
        const std::string word = file->substr(183 + n, 4);
        const std::size_t rest = file->size() - (187 + n);
        EXPECT_EQ(word, H("00 00") + std::string(1, static_cast<char>(rest >> 8)) +
                            std::string(1, static_cast<char>(rest & 0xFF)));
        EXPECT_EQ(file->substr(187 + n, 2), H("78 9C"));  // zlib at the default level 6
        EXPECT_EQ(inflate(file->substr(187 + n)), stream("00 00 00 01", kBandNode));
    }
}

TEST(CompassFile, QStrings) {
    struct Case {
        std::string text;
        std::string bytes;
    };
    const Case cases[] = {
        {"", H("00 00 00 00")},
        {"\xC3\xA9", H("00 00 00 02 00 E9")},
        {"\xE2\x80\xA6", H("00 00 00 02 20 26")},
        {"\xF0\x9D\x84\x9E", H("00 00 00 04 D8 34 DD 1E")},  // U+1D11E
        {"a\xFF", H("00 00 00 04 00 61 FF FD")},             // not UTF-8: U+FFFD
    };
    for (const Case& c : cases) {
        std::string out = "x";
        write_qstring(out, c.text);
        EXPECT_EQ(out, "x" + c.bytes);
    }
}

}  // namespace
}  // namespace kv::exports
