// Compass files read back by an outside reader (Python's struct and zlib, Qt's QDataStream): the
// description and every setting of the listing must come back as written.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "export/compass.hpp"
#include "export/compass_strip.hpp"
#include "util/testing/scratch.hpp"

namespace kv::exports {
namespace {

using project::Band;
using project::BandKind;
using project::Filter;
using project::FilterKind;
using project::ShapingModel;
using project::Source;

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
    const int status = ::pclose(pipe);
    if (status != 0) out = "reader failed (" + std::to_string(status) + "): " + out;
    return out;
}

std::vector<std::pair<std::string, std::string>> node_lines(const std::string& listing) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    while (start < listing.size()) {
        const std::size_t end = listing.find('\n', start);
        const std::string line = listing.substr(start, end - start);
        start = end + 1;
        const std::size_t eq = line.find(" = ");
        if (line.starts_with("galileo.") && eq != std::string::npos)
            out.emplace_back(line.substr(0, eq), line.substr(eq + 3));
    }
    return out;
}

void read_back(const Source& strip, const std::string& zone) {
    const CompassExport e =
        compass_export(strip, zone, project::Parts{true, true, true, true, true, true, true});
    const auto bytes = compass_settings_file(e.listing, e.description);
    ASSERT_TRUE(bytes) << bytes.error();
    kv::test::ScratchDir dir;
    const auto path = dir / "out.galileoOutputEqualization";
    kv::test::put(path, *bytes);
    const std::string out =
        run(std::string(KV_PYTHON3) + " " + KV_COMPASS_READER + " '" + path.string() + "'");
    const auto doc = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << out;

    EXPECT_EQ(doc["version"], "Compass 3.12.1 /4823/5527/1268/108/Jul  7 2017 05:23:20");
    EXPECT_EQ(doc["class"], "GalileoOutputEqualizationNode");
    EXPECT_EQ(doc["title"], "Equalization");
    EXPECT_EQ(doc["description"], e.description);

    const auto lines = node_lines(e.listing);
    const auto& nodes = doc["nodes"];
    ASSERT_EQ(nodes.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& [path, text] = lines[i];
        const auto& node = nodes[i];
        SCOPED_TRACE(path + " = " + text);
        EXPECT_EQ(node["path"], path);
        const auto& value = node["value"];
        if (text.empty()) {
            EXPECT_TRUE(value.is_null());
        } else if (text == "true" || text == "false") {
            EXPECT_EQ(value, text == "true");
        } else if (value.is_number_unsigned()) {
            EXPECT_EQ(value.get<std::uint64_t>(), std::stoull(text));
        } else {
            ASSERT_TRUE(value.is_number_float()) << value.dump();
            EXPECT_EQ(value.get<double>(), std::strtod(text.c_str(), nullptr));
        }
        // Chains as the class table gives them, for the kinds of node a listing has.
        const auto chain = node["chain"].get<std::vector<std::string>>();
        if (path.ends_with(".band_1")) {
            EXPECT_EQ(chain, (std::vector<std::string>{"GalileoParametricBandNode", "ObjectNode",
                                                       "TreeNode", "Persistent"}));
        } else if (path.ends_with(".GalileoLorenteShapingOrderNode") || path.ends_with(".type")) {
            EXPECT_EQ(std::vector<std::string>(chain.end() - 4, chain.end()),
                      (std::vector<std::string>{"EnumParameter", "IntParameter", "Parameter",
                                                "Persistent"}));
        } else if (path.ends_with(".gainSelect_1")) {
            EXPECT_EQ(chain.front(), "GalileoBoolNode");
        }
    }
}

TEST(CompassReader, GalileoZoneStrip) {
    Source s = Source::named("Mains \xE2\x80\xA6");
    s.bands = {Band{250.0f, -3.25f, 1.7f, true, BandKind::Peak},
               Band{1e-3f, 0.1f, 3.0f, true, BandKind::Peak}};
    s.shaping.on = true;
    s.shaping.gain_db = {1.5f, -2.0f, 0.1f, 3.0f, 0.0f};
    s.hp = Filter{true, FilterKind::GalileoElliptic, 24, 85.5f};
    project::Zone zone;
    zone.position = "Row \xF0\x9F\x98\x80";  // beyond the basic plane: a surrogate pair
    zone.bands = {Band{5000.0f, 1.0f, 0.7f, true, BandKind::Peak}};
    s.zones = {zone};
    read_back(s, zone.position);
}

TEST(CompassReader, CallistoStrip) {
    Source s = Source::named("Fill");
    s.shaping = {true,
                 ShapingModel::Callisto,
                 {1.0f, 2.0f, -3.0f, 4.5f, 5.0f},
                 {62.0f, 250.0f, 1000.0f, 4000.0f},
                 {6, 12, 48, 24}};
    s.hp = Filter{true, FilterKind::LinkwitzRiley, 24, 100.0f};
    s.lp = Filter{true, FilterKind::Butterworth, 12, 12000.0f};
    read_back(s, "");
}

}  // namespace
}  // namespace kv::exports
