// The readers of the strip signals: which source is selected, its chosen zone, a strip by name.
#include "ui/panels/strip_access.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dravik/dravik.hpp"
#include "dravik/testing/test_app.hpp"

namespace kv::ui::panels {
namespace {

using project::Source;

std::optional<StripContext> g_ctx;

dravik::Node root() {
    auto [in, out] = dravik::watch<proto::Frames>(proto::Frames{});
    link::EngineLink link = link::init_link_state(nullptr, link::status::Connecting{}, out);
    g_ctx = strip_context(link, dravik::use_signal([] { return std::string(); }),
                          dravik::use_signal([] { return std::optional<std::size_t>(); }));
    return dravik::placeholder();
}

Source zoned(std::string name, std::vector<std::string> positions) {
    Source s = Source::named(std::move(name));
    for (std::string& p : positions) {
        project::Zone z;
        z.position = std::move(p);
        s.zones.push_back(std::move(z));
    }
    return s;
}

TEST(StripAccess, SelectedSourceAndZone) {
    struct Case {
        std::string what;
        std::vector<std::string> sources;
        std::vector<Source> design;
        std::string selected;
        std::optional<std::size_t> zone;
        std::string name;
        std::optional<SelectedZone> expected_zone;
    };
    const std::vector<Source> design = {zoned("Main", {"FOH", "Row 12"}), zoned("Sub", {"FOH"})};
    const std::vector<Case> cases = {
        {"selected and zoned", {"Main", "Sub"}, design, "Sub", 0, "Sub", SelectedZone{0, "FOH"}},
        {"second zone", {"Main", "Sub"}, design, "Main", 1, "Main", SelectedZone{1, "Row 12"}},
        {"zone past the strip's zones", {"Main", "Sub"}, design, "Sub", 1, "Sub", std::nullopt},
        {"no zone chosen", {"Main", "Sub"}, design, "Main", std::nullopt, "Main", std::nullopt},
        {"a stale name reads the first source",
         {"Main", "Sub"},
         design,
         "Gone",
         1,
         "Main",
         SelectedZone{1, "Row 12"}},
        {"names compare exactly",
         {"Main", "Sub"},
         design,
         "main",
         0,
         "Main",
         SelectedZone{0, "FOH"}},
        {"a source without a strip has no zone", {"Fill"}, design, "Fill", 0, "Fill", std::nullopt},
        {"no sources", {}, design, "Main", 0, "", std::nullopt},
    };
    dravik::test::TestApp app(root);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_ctx->sources.set(c.sources);
        g_ctx->design.set(c.design);
        g_ctx->selected_source.set(c.selected);
        g_ctx->zone_selection.set(c.zone);
        EXPECT_EQ(selected_source_name(*g_ctx), c.name);
        EXPECT_EQ(selected_zone(*g_ctx), c.expected_zone);
    }
    g_ctx.reset();
}

TEST(StripAccess, StripByNameFallsBackToTheDefaultStrip) {
    dravik::test::TestApp app(root);
    Source first = zoned("Main", {"FOH"});
    first.gain_db = -3.0f;
    Source twin = Source::named("Main");
    g_ctx->design.set({first, twin});
    EXPECT_EQ(strip_by_name(g_ctx->design, "Main"), first);
    EXPECT_EQ(strip_by_name(g_ctx->design, "Fill"), Source::named("Fill"));
    g_ctx.reset();
}

}  // namespace
}  // namespace kv::ui::panels
