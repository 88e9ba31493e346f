#include "project/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "project/tests/ron_fixture.hpp"
#include "project/text_form.hpp"

namespace kv::project {
namespace {

using testing::read_error;
using testing::read_message;
using testing::read_ok;
using testing::write;

constexpr const char* kSaved =
    "(sources:[],traces:[],design:(sources:[]),position:\"Position 1\",setup:(cycles:0.0,"
    "coherence_threshold:0.7,average_secs:3.0,target:Some(LivePa),bass_db:6.0))";

std::vector<tf::GridValue> flat_grid(float coherence = 1.0f) {
    return std::vector<tf::GridValue>(tf::kGridLen, tf::GridValue{1.0f, 0.0f, coherence});
}

// A captured trace with two stored layers: an impulse at time zero.
Trace captured(std::string name, std::string source, std::string position) {
    std::vector<std::vector<tf::GridValue>> bins{
        std::vector<tf::GridValue>(2048, tf::GridValue{1.0f, 0.0f, 1.0f}),
        std::vector<tf::GridValue>(512, tf::GridValue{1.0f, 0.0f, 1.0f})};
    const LayerResponse layers[] = {{4096, bins[0]}, {1024, bins[1]}};
    Trace t = Trace::from_layers(std::move(name), 48000, 0, 0.7f, layers, {});
    t.source = std::move(source);
    t.position = std::move(position);
    return t;
}

Trace plain(std::string source, std::string position, std::uint32_t id = 0) {
    Trace t = Trace::fresh(source, 48000, 0, 0.7f, flat_grid());
    t.position = std::move(position);
    t.id = id;
    return t;
}

TEST(SessionText, GoldenTexts) {
    Session s;
    s.position = "Position 1";
    EXPECT_EQ(write(s), kSaved);
    s.name = "Hall A";
    s.dirty = true;
    const std::string autosave = write(s);
    EXPECT_EQ(autosave, std::string(kSaved).substr(0, std::string(kSaved).size() - 1) +
                            ",name:\"Hall A\",dirty:true)");
    EXPECT_EQ(autosave.substr(autosave.size() - 38), "bass_db:6.0),name:\"Hall A\",dirty:true)");
    EXPECT_EQ(read_ok<Session>(autosave), s);
    EXPECT_EQ(read_ok<Session>(kSaved).name, "");
}

TEST(SessionText, MissingFieldsNeverFail) {
    Session empty;
    EXPECT_EQ(empty.setup, kv::project::Setup::defaults());
    for (const char* text :
         {"()", "Session()", "  (  ) // nothing else\n", "(dirty:false,name:\"\")"}) {
        EXPECT_EQ(read_ok<Session>(text), empty) << text;
    }
    EXPECT_EQ(read_message<Session>("Sessions()"),
              "Expected struct `Session` but found `Sessions`");

    kv::project::Setup four;
    four.cycles = 4.0f;
    EXPECT_EQ(read_ok<Session>("(setup:(cycles:4))").setup, four);
    EXPECT_EQ(read_ok<kv::project::Setup>("Setup(cycles:4)"), four);
    EXPECT_EQ(read_ok<kv::project::Setup>("()"), kv::project::Setup::defaults());
    EXPECT_EQ(kv::project::Setup::defaults().coherence_threshold, 0.7f);
    EXPECT_EQ(kv::project::Setup::defaults().target, std::optional<Curve>(Curve::LivePa));
}

TEST(SessionText, Target) {
    struct Case {
        const char* read;
        std::optional<Curve> target;
        const char* written;
    };
    const std::vector<Case> cases{
        {"(target:None)", std::nullopt, "target:None"},
        {"(target:Some(LivePaB))", Curve::LivePa, "target:Some(LivePa)"},
        {"(target:Some(Flat))", Curve::Flat, "target:Some(Flat)"},
        {"#![enable(implicit_some)] (target:LivePa)", Curve::LivePa, "target:Some(LivePa)"},
    };
    for (const Case& c : cases) {
        const kv::project::Setup s = read_ok<kv::project::Setup>(c.read);
        EXPECT_EQ(s.target, c.target) << c.read;
        EXPECT_NE(write(s).find(c.written), std::string::npos) << write(s);
    }
    EXPECT_NE(read_error<kv::project::Setup>("(target:LivePa)"), "(read)");
}

TEST(SessionText, RequiredFieldsOfProjectFileAndDesign) {
    struct Case {
        std::string error;
        std::string expected;
    };
    const std::vector<Case> cases{
        {read_message<Project>("(sources:[],traces:[],design:(sources:[]))"),
         "Unexpected missing field named `position` in `Project`"},
        {read_message<Project>("(traces:[],position:\"\")"),
         "Unexpected missing field named `sources` in `Project`"},
        {read_message<ProjectFile>("(name:\"A\")"),
         "Unexpected missing field named `dirty` in `ProjectFile`"},
        {read_message<ProjectFile>("(dirty:true)"),
         "Unexpected missing field named `name` in `ProjectFile`"},
        {read_message<Design>("()"), "Unexpected missing field named `sources` in `Design`"},
        {read_message<Design>("(sources:[],sources:[])"),
         "Unexpected duplicate field named `sources` in `Design`"},
        {read_message<Session>("(design:())"),
         "Unexpected missing field named `sources` in `Design`"},
        {read_message<Session>("(sources:[],sources:[])"),
         "Unexpected duplicate field named `sources` in `Session`"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.error, c.expected);
    EXPECT_EQ(read_ok<ProjectFile>("ProjectFile(dirty:true,name:\"Show\",extra:[1])"),
              (ProjectFile{"Show", true}));
    EXPECT_EQ(write(ProjectFile{"", false}), "(name:\"\",dirty:false)");
}

TEST(SessionText, TextFormRules) {
    EXPECT_EQ(read_error<Session>(""), "1:1: Expected opening `(` for struct `Session`");
    EXPECT_EQ(read_message<Session>("()()"), "Non-whitespace trailing characters");
    EXPECT_EQ(read_ok<Session>("(position:\"P\")\n// saved by hand\n").position, "P");
    EXPECT_EQ(read_ok<Session>("(extra:(a:[1,2],b:\"x\"),position:\"P\")").position, "P");

    kv::project::Setup s;
    s.cycles = 1000.0f;
    s.coherence_threshold = std::numeric_limits<float>::quiet_NaN();
    s.average_secs = std::numeric_limits<float>::infinity();
    s.bass_db = -0.0f;
    EXPECT_EQ(write(s),
              "(cycles:1000.0,coherence_threshold:NaN,average_secs:inf,"
              "target:Some(LivePa),bass_db:-0.0)");

    Session text;
    text.position = "Say \"hi\", it's a \\ path\nnext\tline é";
    const std::string written = write(text);
    EXPECT_NE(written.find(R"(position:"Say \"hi\", it\'s a \\ path\nnext\tline é")"),
              std::string::npos)
        << written;
    EXPECT_EQ(read_ok<Session>(written).position, text.position);
}

TEST(SessionText, EveryFieldRoundTrips) {
    Session s;
    s.sources = {"Main L", "Sub \"B\"", "Fill é"};
    Trace t = captured("Main L 1", "Main L", "FOH");
    t.id = 7;
    t.visible = false;
    t.cal = std::vector<float>(tf::kGridLen, 0.5f);
    t.set_flipped(true);
    s.traces = {t, plain("Sub \"B\"", "Row 3", 9)};
    Source strip = Source::named("Main L");
    strip.zones.push_back({"FOH",
                           {{2000.0f, -3.0f, 4.0f, true, BandKind::Peak}},
                           false,
                           {true, 70.0f, 25.0f, {8000.0f, 2.0f, 0.7f, true, BandKind::HighShelf}}});
    strip.routes.push_back(
        {"FOH", Parts{true, false, true, false, true, false, true}, WingDest{"Ch 1"}});
    strip.shaping = {
        true, ShapingModel::Callisto, {1, 2, 3, 4, 5}, {62, 250, 1000, 4000}, {12, 24, 6, 18}};
    s.design.sources = {strip, Source::named("Sub \"B\"")};
    s.position = "FOH";
    s.setup = {8.0f, 0.5f, 1.5f, std::nullopt, 3.0f};
    s.name = "Recovered/Show";
    s.dirty = true;

    Session expected = s;
    for (Trace& e : expected.traces) {
        e.windowed.clear();
        e.points.clear();
    }
    EXPECT_EQ(read_ok<Session>(write(s)), expected);

    Project p{s.sources, expected.traces, s.design, s.position};
    EXPECT_EQ(read_ok<Project>(write(p)), p);
}

TEST(DesignStrips, SourceMutFindsOrAppends) {
    Design d;
    d.sources = {Source::named("A"), Source::named("B")};
    d.sources[1].gain_db = -4.0f;
    const Design before = d;
    Source& b = d.source_mut("B");
    EXPECT_EQ(&b, &d.sources[1]);
    EXPECT_EQ(d, before);
    d.source_mut("b");  // names compare byte for byte
    ASSERT_EQ(d.sources.size(), 3u);
    EXPECT_EQ(d.sources[2], Source::named("b"));
    EXPECT_EQ(d.sources[0], before.sources[0]);
}

TEST(DesignStrips, NewStripIsFlatAndOff) {
    const Source s = Source::named("Main");
    EXPECT_EQ(s.name, "Main");
    EXPECT_FALSE(s.hp.on);
    EXPECT_FALSE(s.lp.on);
    EXPECT_EQ(s.hp, (Filter{false, FilterKind::LinkwitzRiley, 24, 100.0f}));
    EXPECT_EQ(s.lp, s.hp);
    EXPECT_FALSE(s.shaping.on);
    ASSERT_EQ(s.bands.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_FALSE(s.bands[i].on);
        EXPECT_EQ(s.bands[i].kind, BandKind::Peak);
        EXPECT_EQ(s.bands[i].gain_db, 0.0f);
        EXPECT_EQ(s.bands[i].q, 2.0f);
        // 40 * 400^((i + 0.5) / 6)
        const double hz = 40.0 * std::pow(400.0, (i + 0.5) / 6.0);
        EXPECT_NEAR(s.bands[i].hz, hz, hz * 1e-6) << i;
    }
    EXPECT_TRUE(s.peq);
    EXPECT_TRUE(s.shelves);
    EXPECT_EQ(s.split_hz, 1000.0f);
}

// ---- Taking a loaded session over ----

Result<LoadedProject> take(Session s) {
    return Project::from_session(std::move(s), nullptr);
}

TEST(FromSession, TraceNumbers) {
    struct Case {
        std::vector<std::uint32_t> ids;
        std::vector<std::uint32_t> expected;
    };
    const std::vector<Case> cases{
        {{0, 5, 5}, {6, 5, 7}},
        {{3, 1, 2}, {3, 1, 2}},
        {{0, 0}, {1, 2}},
        {{4, 0x80000000u, 2}, {1, 2, 3}},  // no room above: all numbered afresh
        {{0x7fffffffu, 0}, {0x7fffffffu, 0x80000000u}},
    };
    for (const Case& c : cases) {
        Session s;
        for (std::uint32_t id : c.ids)
            s.traces.push_back(plain("A", "P", id));
        auto r = take(s);
        ASSERT_TRUE(r.ok()) << r.error();
        std::vector<std::uint32_t> ids;
        for (const Trace& t : r->project.traces)
            ids.push_back(t.id);
        EXPECT_EQ(ids, c.expected);
    }
}

TEST(FromSession, FirstInvalidTraceRefusesTheProject) {
    Session s;
    s.traces = {plain("A", "P"), plain("B", "P"), plain("C", "P")};
    s.traces[1].name = "Second";
    s.traces[1].fs = 0;
    s.traces[2].confidence.pop_back();
    auto r = take(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "trace \"Second\": sample rate 0");
}

TEST(FromSession, SourcesAndStrips) {
    Session s;
    s.sources = {"A", "B", "A"};
    Source a = Source::named("A");
    a.gain_db = 5.0f;
    a.bands.clear();
    s.design.sources = {a, Source::named("C")};
    static int sanitized = 0;
    sanitized = 0;
    auto r = Project::from_session(s, [](Source& strip) {
        ++sanitized;
        strip.split_hz = 20.0f;
    });
    ASSERT_TRUE(r.ok()) << r.error();
    const Project& p = r->project;
    EXPECT_EQ(p.sources, (std::vector<std::string>{"A", "B"}));
    ASSERT_EQ(p.design.sources.size(), 2u);
    EXPECT_EQ(p.design.sources[0].name, "A");
    EXPECT_EQ(p.design.sources[0].gain_db, 5.0f);
    EXPECT_EQ(p.design.sources[0].bands,
              Source::named("A").bands);  // an empty band list is refilled
    EXPECT_EQ(p.design.sources[1].name, "B");
    EXPECT_EQ(sanitized, 2);
    EXPECT_EQ(p.design.sources[1].split_hz, 20.0f);

    Session none;
    none.design.sources = {Source::named("Orphan")};
    EXPECT_TRUE(take(none)->project.design.sources.empty());
}

TEST(FromSession, NamesAreCutTo120Characters) {
    std::string long_name;
    for (int i = 0; i < 121; ++i)
        long_name += "é";  // two bytes each
    std::string kept;
    for (int i = 0; i < 120; ++i)
        kept += "é";
    std::string exact(120, 'x');

    Session s;
    s.sources = {long_name, kept, exact};
    Trace t = plain(long_name, long_name);
    t.name = long_name;
    s.traces = {t};
    Source strip = Source::named(long_name);
    strip.zones.push_back({long_name, {}, true, {}});
    strip.routes.push_back({long_name, Parts{}, WingDest{long_name}});
    s.design.sources = {strip};
    s.position = long_name;
    auto r = take(s);
    ASSERT_TRUE(r.ok()) << r.error();
    const Project& p = r->project;
    EXPECT_EQ(p.sources, (std::vector<std::string>{kept, exact}));  // the cut name equals the next
    EXPECT_EQ(p.traces[0].name, kept);
    EXPECT_EQ(p.traces[0].source, kept);
    EXPECT_EQ(p.traces[0].position, kept);
    EXPECT_EQ(p.position, kept);
    ASSERT_EQ(p.design.sources.size(), 2u);
    EXPECT_EQ(p.design.sources[0].name, kept);
    EXPECT_EQ(p.design.sources[0].zones[0].position, kept);
    EXPECT_EQ(p.design.sources[0].routes[0].zone, kept);
    EXPECT_EQ(p.design.sources[0].routes[0].dest, Dest{WingDest{long_name}});  // not a name
    EXPECT_EQ(p.design.sources[1].name, exact);
}

TEST(FromSession, Position) {
    struct Case {
        const char* what;
        std::vector<std::string> trace_positions;
        std::string position;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"no traces", {}, "Hall", "Position 1"},
        {"measured", {"A", "Hall", "B"}, "Hall", "Hall"},
        {"not measured", {"A", "B"}, "Hall", "B"},
        {"empty", {"A", "B"}, "", "B"},
    };
    for (const Case& c : cases) {
        Session s;
        for (const std::string& pos : c.trace_positions)
            s.traces.push_back(plain("S", pos));
        s.position = c.position;
        EXPECT_EQ(take(s)->project.position, c.expected) << c.what;
    }
}

TEST(FromSession, CyclesSnapToTheOffers) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<std::pair<float, float>> cases{
        {0.0f, 0.0f},   {-3.0f, 0.0f},  {nan, 0.0f},      {-inf, 0.0f},
        {0.1f, 4.0f},   {4.0f, 4.0f},   {5.0f, 4.0f},     {5.01f, 6.0f},
        {7.0f, 6.0f},   {9.0f, 8.0f},   {13.0f, 10.0f},   {13.01f, 16.0f},
        {20.0f, 16.0f}, {22.0f, 24.0f}, {1000.0f, 24.0f}, {inf, 24.0f},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(snap_cycles(in), out) << in;
        Session s;
        s.setup.cycles = in;
        s.setup.bass_db = 2.0f;
        const auto r = take(s);
        EXPECT_EQ(r->setup.cycles, out) << in;
        EXPECT_EQ(r->setup.bass_db, 2.0f);
    }
}

TEST(FromSession, UsedFlagsAndWindowedResponses) {
    Session s;
    s.traces = {captured("1", "A", "P"), captured("2", "A", "P"), plain("A", "Q")};
    s.setup.cycles = 8.0f;
    auto r = take(s);
    ASSERT_TRUE(r.ok()) << r.error();
    const auto& ts = r->project.traces;
    EXPECT_TRUE(ts[0].used);
    EXPECT_FALSE(ts[1].used);
    EXPECT_TRUE(ts[2].used);
    EXPECT_EQ(ts[0].windowed.size(), tf::kGridLen);
    EXPECT_EQ(ts[0].windowed, s.traces[0].recompute(8.0f));
    EXPECT_TRUE(ts[2].windowed.empty());  // no layers
    EXPECT_EQ(ts[2].points.size(), tf::kGridLen);
    // The points are made from the windowed response.
    Trace expected = ts[0];
    expected.refresh_points();
    EXPECT_EQ(ts[0].points, expected.points);

    s.setup.cycles = 0.0f;
    EXPECT_TRUE(take(s)->project.traces[0].windowed.empty());
}

TEST(ClientTrace, ReducedCopy) {
    Trace t = captured("Main", "Main", "FOH");
    t.cal = std::vector<float>(tf::kGridLen, 1.0f);
    t.id = 3;
    t.frame_size = 5;
    t.windowed = t.recompute(8.0f);
    t.refresh_points();
    const Trace c = owner::client_trace(t);
    EXPECT_EQ(c.h, t.windowed);
    EXPECT_TRUE(c.layers.empty());
    EXPECT_TRUE(c.cal.empty());
    EXPECT_TRUE(c.windowed.empty());
    EXPECT_TRUE(c.points.empty());
    EXPECT_EQ(c.frame_size, 4096u);
    Trace rest = t;
    rest.h = c.h;
    rest.layers.clear();
    rest.cal.clear();
    rest.windowed.clear();
    rest.points.clear();
    rest.frame_size = 4096;
    EXPECT_EQ(c, rest);

    Trace plain_trace = plain("A", "P", 4);
    plain_trace.frame_size = 32768;
    const Trace p = owner::client_trace(plain_trace);
    EXPECT_EQ(p.h, plain_trace.h);
    EXPECT_EQ(p.frame_size, 32768u);
}

}  // namespace
}  // namespace kv::project
