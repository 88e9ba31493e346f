// The readers of the strip signals: which source is selected, its chosen zone, a strip by name.
#include "ui/panels/strip_access.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dravik/dravik.hpp"
#include "dravik/testing/test_app.hpp"
#include "ui/link/commands.hpp"

namespace kv::ui::panels {
namespace {

using project::Source;

// Filled by the root component when the app mounts, so that a test can set the same signals the
// readers look at.
std::optional<StripContext> g_ctx;

// The signals are made with hooks, which need a component to run in, so this component exists only
// to build the context. It starts with an empty selected name and no zone, and draws nothing but a
// placeholder.
dravik::Node root() {
    auto [in, out] = dravik::watch<proto::Frames>(proto::Frames{});
    link::EngineLink link = link::init_link_state(nullptr, link::status::Connecting{}, out);
    g_ctx = strip_context(link, dravik::use_signal([] { return std::string(); }),
                          dravik::use_signal([] { return std::optional<std::size_t>(); }));
    return dravik::placeholder();
}

// Builds a default strip with one zone for each position, in the order given, so a zone index in a
// test is an index into positions: {"FOH", "Row 12"} makes "Row 12" zone 1.
Source zoned(std::string name, std::vector<std::string> positions) {
    Source s = Source::named(std::move(name));
    for (std::string& p : positions) {
        project::Zone z;
        z.position = std::move(p);
        s.zones.push_back(std::move(z));
    }
    return s;
}

// The name is settled first, against the list of sources, and the zone index is then looked up in
// the strip of that name. For "Gone" with zone 1 the name becomes "Main", the first source, and
// the zone is Main's "Row 12".
TEST(StripAccess, SelectedSourceAndZone) {
    struct Case {
        std::string what;
        // The names and the strips are separate inputs, so a case can list a source, such as Fill,
        // that the design has no strip for.
        std::vector<std::string> sources;
        std::vector<Source> design;
        std::string selected;
        std::optional<std::size_t> zone;
        std::string name;
        std::optional<SelectedZone> expected_zone;
    };
    // Main has two zones and Sub one, so index 1 is valid for the first and past the end for the
    // second.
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
        // All four signals are set in every round, so nothing carries over from the case before.
        g_ctx->sources.set(c.sources);
        g_ctx->design.set(c.design);
        g_ctx->selected_source.set(c.selected);
        g_ctx->zone_selection.set(c.zone);
        EXPECT_EQ(selected_source_name(*g_ctx), c.name);
        EXPECT_EQ(selected_zone(*g_ctx), c.expected_zone);
    }
    // The context is global and would otherwise outlive the local app whose signals it holds.
    g_ctx.reset();
}

// Two strips share the name "Main" and differ in gain and zones, so the result shows that the
// earlier one wins. A name with no strip gives a default strip that carries the name asked for.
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

// The write path against a connected link whose project has the sources Main and Sub.
std::optional<link::FramesReceiver> g_frames;
// At file scope because linked_root() takes no arguments. It outlives each test, so the fixture
// fills it afresh before mounting.
proto::State g_state;

// Starts with Main selected and no zone chosen; a test that wants zone mode sets zone_selection
// itself.
dravik::Node linked_root() {
    link::EngineLink link =
        link::init_link_state(&g_state, link::status::Connected{1, false, false}, *g_frames);
    g_ctx = strip_context(link, dravik::use_signal([] { return std::string("Main"); }),
                          dravik::use_signal([] { return std::optional<std::size_t>(); }));
    return dravik::placeholder();
}

class StripEdits : public ::testing::Test {
  protected:
    // linked_root() reads g_frames and g_state while TestApp mounts it, so both are complete
    // before the app is made. The queue and the connected flag follow, since edits are sent only
    // from then on.
    StripEdits() {
        link::detail::reset_process_link_for_tests();
        auto [in, out] = dravik::watch<proto::Frames>(proto::Frames{});
        frames_in.emplace(std::move(in));
        g_frames.emplace(std::move(out));
        Source main = zoned("Main", {"FOH", "Row 12"});
        // Zone 1 gets a band of its own, so a test can tell an edit of the zone's bands from an
        // edit of the strip's.
        main.zones[1].bands = {project::Band{3000.0f, 2.0f, 1.0f, true, project::BandKind::Peak}};
        g_state = proto::State{};
        g_state.project.sources = {"Main", "Sub"};
        g_state.project.design.sources = {main, Source::named("Sub")};
        app = std::make_unique<dravik::test::TestApp>(linked_root);
        auto [sender, receiver] = dravik::mpsc<link::LinkMessage>();
        EXPECT_TRUE(link::install_command_queue(std::move(sender)));
        queue.emplace(std::move(receiver));
        link::link_connected.store(true);
    }
    ~StripEdits() override {
        app.reset();
        g_ctx.reset();
        g_frames.reset();
        link::detail::reset_process_link_for_tests();
    }

    // The strips queued for the engine, in order.
    std::vector<Source> sent() {
        std::vector<Source> out;
        while (auto m = queue->try_recv()) {
            // Each std::get throws if the message holds anything else, so an unexpected command
            // fails the test here; it is not skipped.
            const auto& edit = std::get<proto::cmd::Edit>(std::get<proto::Command>(*m));
            out.push_back(std::get<proto::edit::Source>(edit.edit).strip);
        }
        return out;
    }
    void on_ui(const std::function<void()>& f) {
        app->dom.in_scope(app->dom.root_scope(), f);
        app->update();
    }

    std::optional<dravik::WatchSender<proto::Frames>> frames_in;
    std::unique_ptr<dravik::test::TestApp> app;
    std::optional<link::CommandReceiver> queue;
};

const project::Band kAdded{500.0f, -4.0f, 2.0f, true, project::BandKind::Peak};

// With zone 1 chosen, the edit function sees the zone's bands and peq in place of the strip's own.
// Its push_back therefore lands after the zone's 3000 Hz band, while the change to shaping goes to
// the strip itself.
TEST_F(StripEdits, ZoneModeSendsBandEditsToTheZoneAndTheRestToTheStrip) {
    const Source before = g_ctx->design.peek()[0];
    g_ctx->zone_selection.set(std::size_t{1});
    on_ui([] {
        edit_selected_strip(*g_ctx, [](Source& s) {
            s.bands.push_back(kAdded);
            s.peq = false;
            s.shaping.on = true;
        });
    });
    Source expected = before;
    expected.zones[1].bands.push_back(kAdded);
    expected.zones[1].peq = false;
    expected.shaping.on = true;
    // One edit gives one message, and that message carries the whole strip with all its zones.
    EXPECT_EQ(sent(), std::vector<Source>{expected});
    // The window's own design already has the change, though no engine has answered, and the file
    // counts as unsaved.
    EXPECT_EQ(g_ctx->design.peek()[0], expected);
    EXPECT_TRUE(g_ctx->link.file.peek().dirty);

    // By name the zone choice is not used: the strip's own bands change.
    on_ui([] { edit_strip_by_name(*g_ctx, "Main", [](Source& s) { s.bands = {kAdded}; }); });
    // Builds on the strip as the first edit left it: the zone keeps its two bands, and only the
    // strip's own list is replaced.
    expected.bands = {kAdded};
    EXPECT_EQ(sent(), std::vector<Source>{expected});
}

TEST_F(StripEdits, AStaleSelectionEditsTheFirstSourceAndAMissingStripStartsFromDefaults) {
    // The window's design has no strip for Sub: it reads as the default strip.
    g_ctx->design.set({g_ctx->design.peek()[0]});
    // Sub is still among the project's sources, so the edit goes out even without a strip in the
    // design. It starts from Source::named("Sub"), with invert as the one difference.
    on_ui([] { edit_strip_by_name(*g_ctx, "Sub", [](Source& s) { s.invert = true; }); });
    // No source has this name, so the edit falls to the first one, Main.
    g_ctx->selected_source.set("Gone");
    on_ui([] { edit_selected_strip(*g_ctx, [](Source& s) { s.gain_db = -6.0f; }); });
    const std::vector<Source> out = sent();
    ASSERT_EQ(out.size(), 2u);
    Source expected_sub = Source::named("Sub");
    expected_sub.invert = true;
    EXPECT_EQ(out[0], expected_sub);
    EXPECT_EQ(out[1].name, "Main");
    EXPECT_EQ(out[1].gain_db, -6.0f);
}

// Each case prepares its condition with before, then tries one edit. Fill is refused because the
// project does not list it, unlike Sub in the test above, which is listed and only lacks a strip.
TEST_F(StripEdits, EditsThatSendNothing) {
    struct Case {
        std::string what;
        std::function<void()> before;
        std::function<void()> edit;
    };
    const std::vector<Case> cases = {
        {"an edit that changes nothing", [] {},
         [] { edit_selected_strip(*g_ctx, [](Source& s) { s.gain_db = 0.0f; }); }},
        {"the link is down", [] { link::link_connected.store(false); },
         [] { edit_selected_strip(*g_ctx, [](Source& s) { s.gain_db = 3.0f; }); }},
        {"a name the project does not have", [] {},
         [] { edit_strip_by_name(*g_ctx, "Fill", [](Source& s) { s.gain_db = 3.0f; }); }},
        {"no sources", [] { g_ctx->sources.set({}); },
         [] { edit_selected_strip(*g_ctx, [](Source& s) { s.gain_db = 3.0f; }); }},
    };
    const std::vector<Source> design = g_ctx->design.peek();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        on_ui(c.edit);
        EXPECT_TRUE(sent().empty());
        // A refused edit must leave the window's design alone as well, or the window would show a
        // value the engine never got.
        EXPECT_EQ(g_ctx->design.peek(), design);
        // Undoes what a case's before may have changed, so the next one starts connected and with
        // both sources.
        link::link_connected.store(true);
        g_ctx->sources.set({"Main", "Sub"});
    }
}

}  // namespace
}  // namespace kv::ui::panels
