// Edits of the shared project: their text form, what each does, and that every copy that
// applies the same edits stays equal to the engine's.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "proto/command.hpp"
#include "proto/edit.hpp"
#include "proto/tests/fixtures.hpp"
#include "proto/to_ui.hpp"
#include "util/utf8.hpp"

namespace kv::proto {
namespace {

using testing::make_trace;
using testing::strip;

// Traces 1..5 of sources A and B at P1, P2 and P3 (the current one); a second, unused capture of
// A at P1; strips with zones and a route.
project::Project fixture() {
    project::Project p;
    p.sources = {"A", "B"};
    p.traces = {make_trace(1, "A", "P1"), make_trace(2, "B", "P1"), make_trace(3, "A", "P2"),
                make_trace(4, "A", "P1", false), make_trace(5, "B", "P3")};
    p.design.sources = {strip("A", {"P1", "P2"}, {"P1"}), strip("B", {"P1", "Gallery"})};
    p.position = "P3";
    return p;
}

// "sources | position | id:source@position flags … | strip(zones>routes) …"; flags: + used,
// - unused, h hidden.
std::string summary(const project::Project& p) {
    std::ostringstream s;
    for (std::size_t i = 0; i < p.sources.size(); ++i)
        s << (i ? "," : "") << p.sources[i];
    s << " | " << p.position << " |";
    for (const project::Trace& t : p.traces) {
        s << ' ' << t.id << ':' << t.source << '@' << t.position << (t.used ? '+' : '-')
          << (t.visible ? "" : "h");
    }
    s << " |";
    for (const project::Source& st : p.design.sources) {
        s << ' ' << st.name << '(';
        for (std::size_t i = 0; i < st.zones.size(); ++i)
            s << (i ? "," : "") << st.zones[i].position;
        s << '>';
        for (std::size_t i = 0; i < st.routes.size(); ++i)
            s << (i ? "," : "") << st.routes[i].zone;
        s << ')';
    }
    return s.str();
}

const std::string kUnchanged = "(unchanged)";

TEST(ApplyEdit, EachVariantByItsRules) {
    project::Source louder = strip("A", {"P9"});
    louder.gain_db = 3.0f;
    struct Case {
        std::string what;
        std::function<void(project::Project&)> setup;
        Edit edit;
        bool applied;
        std::string after;
    };
    const auto none = [](project::Project&) {};
    const std::vector<Case> cases = {
        {"strip replaced whole", none, edit::Source{louder}, true,
         "A,B | P3 | 1:A@P1+ 2:B@P1+ 3:A@P2+ 4:A@P1- 5:B@P3+ | A(P9>) B(P1,Gallery>)"},
        {"strip of a source the list lacks",
         [](project::Project& p) { p.design.sources.push_back(strip("C")); },
         edit::Source{strip("C", {"P1"})}, false, kUnchanged},
        {"strip of a listed source without one",
         [](project::Project& p) { p.sources.push_back("C"); }, edit::Source{strip("C", {"P1"})},
         true,
         "A,B,C | P3 | 1:A@P1+ 2:B@P1+ 3:A@P2+ 4:A@P1- 5:B@P3+ | A(P1,P2>P1) B(P1,Gallery>) "
         "C(P1>)"},
        {"add a source", none, edit::AddSource{"C"}, true,
         "A,B,C | P3 | 1:A@P1+ 2:B@P1+ 3:A@P2+ 4:A@P1- 5:B@P3+ | A(P1,P2>P1) B(P1,Gallery>) C(>)"},
        {"add a source whose strip is already there",
         [](project::Project& p) { p.design.sources.push_back(strip("C", {"Z"})); },
         edit::AddSource{"C"}, true,
         "A,B,C | P3 | 1:A@P1+ 2:B@P1+ 3:A@P2+ 4:A@P1- 5:B@P3+ | A(P1,P2>P1) B(P1,Gallery>) C(Z>)"},
        {"add a listed source", none, edit::AddSource{"A"}, false, kUnchanged},
        {"add an empty name", none, edit::AddSource{""}, false, kUnchanged},
        {"names count letter case", none, edit::AddSource{"a"}, true,
         "A,B,a | P3 | 1:A@P1+ 2:B@P1+ 3:A@P2+ 4:A@P1- 5:B@P3+ | A(P1,P2>P1) B(P1,Gallery>) a(>)"},
        {"names are not trimmed", none, edit::AddSource{" A"}, true,
         "A,B, A | P3 | 1:A@P1+ 2:B@P1+ 3:A@P2+ 4:A@P1- 5:B@P3+ | A(P1,P2>P1) B(P1,Gallery>)  "
         "A(>)"},
        {"rename a source", none, edit::RenameSource{"A", "Main"}, true,
         "Main,B | P3 | 1:Main@P1+ 2:B@P1+ 3:Main@P2+ 4:Main@P1- 5:B@P3+ | Main(P1,P2>P1) "
         "B(P1,Gallery>)"},
        {"rename to itself", none, edit::RenameSource{"A", "A"}, false, kUnchanged},
        {"rename onto another source", none, edit::RenameSource{"A", "B"}, false, kUnchanged},
        {"rename a missing source", none, edit::RenameSource{"X", "Y"}, false, kUnchanged},
        {"rename to an empty name", none, edit::RenameSource{"A", ""}, false, kUnchanged},
        {"delete a source", none, edit::DeleteSource{"A"}, true,
         "B | P3 | 2:B@P1+ 5:B@P3+ | B(P1,Gallery>)"},
        {"delete a missing source", none, edit::DeleteSource{"X"}, false, kUnchanged},
        {"choose a position no trace has", none, edit::Position{"P9"}, true,
         "A,B | P9 | 1:A@P1+ 2:B@P1+ 3:A@P2+ 4:A@P1- 5:B@P3+ | A(P1,P2>P1) B(P1,Gallery>)"},
        {"choose the current position", none, edit::Position{"P3"}, false, kUnchanged},
        {"choose an empty position", none, edit::Position{""}, false, kUnchanged},
        {"rename onto a position with zones", none, edit::RenamePosition{"P1", "P2"}, true,
         "A,B | P3 | 1:A@P2+ 2:B@P2+ 3:A@P2- 4:A@P2- 5:B@P3+ | A(P2>P2) B(P2,Gallery>)"},
        {"rename the current position", none, edit::RenamePosition{"P3", "Stage"}, true,
         "A,B | Stage | 1:A@P1+ 2:B@P1+ 3:A@P2+ 4:A@P1- 5:B@Stage+ | A(P1,P2>P1) B(P1,Gallery>)"},
        {"rename a position only a zone has", none, edit::RenamePosition{"Gallery", "Balcony"},
         true, "A,B | P3 | 1:A@P1+ 2:B@P1+ 3:A@P2+ 4:A@P1- 5:B@P3+ | A(P1,P2>P1) B(P1,Balcony>)"},
        {"rename the current position no trace has", [](project::Project& p) { p.position = "P9"; },
         edit::RenamePosition{"P9", "P10"}, true,
         "A,B | P10 | 1:A@P1+ 2:B@P1+ 3:A@P2+ 4:A@P1- 5:B@P3+ | A(P1,P2>P1) B(P1,Gallery>)"},
        {"rename a position nothing has", none, edit::RenamePosition{"P9", "P10"}, false,
         kUnchanged},
        {"rename a position to itself", none, edit::RenamePosition{"P1", "P1"}, false, kUnchanged},
        {"rename a position to nothing", none, edit::RenamePosition{"P1", ""}, false, kUnchanged},
        {"delete the current position", none, edit::DeletePosition{"P3"}, true,
         "A,B | P2 | 1:A@P1+ 2:B@P1+ 3:A@P2+ 4:A@P1- | A(P1,P2>P1) B(P1,Gallery>)"},
        {"delete the only position",
         [](project::Project& p) {
             std::erase_if(p.traces, [](const project::Trace& t) { return t.position != "P3"; });
         },
         edit::DeletePosition{"P3"}, true, "A,B | Position 1 | | A(P1,P2>P1) B(P1,Gallery>)"},
        {"delete another position", none, edit::DeletePosition{"P1"}, true,
         "A,B | P3 | 3:A@P2+ 5:B@P3+ | A(P1,P2>P1) B(P1,Gallery>)"},
        {"delete a chosen position without traces", [](project::Project& p) { p.position = "P9"; },
         edit::DeletePosition{"P9"}, true,
         "A,B | P3 | 1:A@P1+ 2:B@P1+ 3:A@P2+ 4:A@P1- 5:B@P3+ | A(P1,P2>P1) B(P1,Gallery>)"},
        {"delete a position only a zone has", none, edit::DeletePosition{"Gallery"}, false,
         kUnchanged},
        {"use a trace", none, edit::Trace{4, trace_set::Used{true}}, true,
         "A,B | P3 | 1:A@P1- 2:B@P1+ 3:A@P2+ 4:A@P1+ 5:B@P3+ | A(P1,P2>P1) B(P1,Gallery>)"},
        {"use none of a pair", none, edit::Trace{1, trace_set::Used{false}}, true,
         "A,B | P3 | 1:A@P1- 2:B@P1+ 3:A@P2+ 4:A@P1- 5:B@P3+ | A(P1,P2>P1) B(P1,Gallery>)"},
        {"hide a trace", none, edit::Trace{2, trace_set::Visible{false}}, true,
         "A,B | P3 | 1:A@P1+ 2:B@P1+h 3:A@P2+ 4:A@P1- 5:B@P3+ | A(P1,P2>P1) B(P1,Gallery>)"},
        {"a trace that is not there", none, edit::Trace{9, trace_set::Visible{false}}, false,
         kUnchanged},
        {"the first trace of a repeated id", [](project::Project& p) { p.traces[3].id = 2; },
         edit::Trace{2, trace_set::Visible{false}}, true,
         "A,B | P3 | 1:A@P1+ 2:B@P1+h 3:A@P2+ 2:A@P1- 5:B@P3+ | A(P1,P2>P1) B(P1,Gallery>)"},
        {"delete a trace", none, edit::DeleteTrace{3}, true,
         "A,B | P3 | 1:A@P1+ 2:B@P1+ 4:A@P1- 5:B@P3+ | A(P1,P2>P1) B(P1,Gallery>)"},
        {"delete every trace of an id", [](project::Project& p) { p.traces[3].id = 1; },
         edit::DeleteTrace{1}, true,
         "A,B | P3 | 2:B@P1+ 3:A@P2+ 5:B@P3+ | A(P1,P2>P1) B(P1,Gallery>)"},
        {"delete a missing trace", none, edit::DeleteTrace{42}, false, kUnchanged},
    };
    for (const Case& c : cases) {
        project::Project p = fixture();
        c.setup(p);
        const project::Project before = p;
        EXPECT_EQ(apply_edit(p, c.edit), c.applied) << c.what;
        if (c.after == kUnchanged) {
            EXPECT_EQ(p, before) << c.what;
        } else {
            EXPECT_EQ(summary(p), c.after) << c.what;
        }
    }
}

TEST(ApplyEdit, DeletingTheCurrentPositionChoosesTheLastDistinctOne) {
    project::Project p;
    p.traces = {make_trace(1, "A", "P1"), make_trace(2, "A", "P2"), make_trace(3, "A", "P1"),
                make_trace(4, "A", "P3")};
    p.position = "P3";
    EXPECT_TRUE(apply_edit(p, edit::DeletePosition{"P3"}));
    EXPECT_EQ(p.position, "P2");
}

TEST(ApplyEdit, RenamingOntoAPositionKeepsTheFirstUsedTraceOfASource) {
    project::Project p;
    p.sources = {"A"};
    p.traces = {make_trace(1, "A", "P2"), make_trace(2, "A", "P1"),
                make_trace(3, "A", "P1", false)};
    p.position = "P1";
    EXPECT_TRUE(apply_edit(p, edit::RenamePosition{"P1", "P2"}));
    EXPECT_EQ(summary(p), "A | P2 | 1:A@P2+ 2:A@P2- 3:A@P2- |");
}

TEST(ApplyEdit, FlippingNegatesTheResponseOnce) {
    project::Project p = fixture();
    const auto h = p.traces[0].h;
    EXPECT_TRUE(apply_edit(p, edit::Trace{1, trace_set::Flipped{true}}));
    EXPECT_TRUE(p.traces[0].flipped);
    ASSERT_EQ(p.traces[0].h.size(), h.size());
    for (std::size_t i = 0; i < h.size(); ++i) {
        EXPECT_EQ(p.traces[0].h[i].first, -h[i].first);
        EXPECT_EQ(p.traces[0].h[i].second, -h[i].second);
    }
    const project::Project flipped = p;
    EXPECT_FALSE(apply_edit(p, edit::Trace{1, trace_set::Flipped{true}}));
    EXPECT_EQ(p, flipped);
    EXPECT_TRUE(apply_edit(p, edit::Trace{1, trace_set::Flipped{false}}));
    EXPECT_EQ(p.traces[0].h, h);
}

TEST(ApplyEdit, IntroducedNamesAreCutTo120CharactersNeverSplittingOne) {
    const std::string long_name = std::string(10, 'x') + [] {
        std::string s;
        for (int i = 0; i < 120; ++i)
            s += "\xC3\xBC";  // ü, two bytes each
        return s;
    }();
    ASSERT_EQ(utf8::count(long_name), 130u);
    const std::string cut = std::string(long_name, 0, 10 + 2 * 110);
    EXPECT_EQ(cut_name(long_name), cut);
    EXPECT_EQ(cut_name(std::string(119, 'a') + "\xE2\x82\xAC\xE2\x82\xAC"),
              std::string(119, 'a') + "\xE2\x82\xAC");
    EXPECT_EQ(cut_name(" padded "), " padded ");

    project::Project p = fixture();
    EXPECT_TRUE(apply_edit(p, edit::AddSource{long_name}));
    EXPECT_EQ(p.sources.back(), cut);
    EXPECT_EQ(p.design.sources.back().name, cut);
    EXPECT_FALSE(apply_edit(p, edit::AddSource{long_name}));
    EXPECT_FALSE(apply_edit(p, edit::RenameSource{"A", long_name + "!"}));  // the cut name is taken
    EXPECT_TRUE(apply_edit(p, edit::Position{long_name}));
    EXPECT_EQ(p.position, cut);
    EXPECT_TRUE(apply_edit(p, edit::Trace{1, trace_set::Name{long_name}}));
    EXPECT_EQ(p.traces[0].name, cut);
    EXPECT_TRUE(apply_edit(p, edit::Trace{1, trace_set::Name{""}}));
    EXPECT_EQ(p.traces[0].name, "");
    EXPECT_TRUE(apply_edit(p, edit::RenamePosition{"P1", long_name + "?"}));
    EXPECT_EQ(p.traces[0].position, cut);
}

TEST(ApplyEdit, ApplyingTheSameEditTwiceChangesNothingMore) {
    struct Case {
        Edit edit;
        bool second;
    };
    project::Source louder = strip("B");
    louder.gain_db = -2.0f;
    const std::vector<Case> cases = {
        {edit::AddSource{"C"}, false},
        {edit::RenameSource{"A", "C"}, false},
        {edit::DeleteSource{"A"}, false},
        {edit::Position{"P1"}, false},
        {edit::RenamePosition{"P1", "P4"}, false},
        {edit::DeletePosition{"P1"}, false},
        {edit::Trace{1, trace_set::Flipped{true}}, false},
        {edit::DeleteTrace{2}, false},
        {edit::Trace{2, trace_set::Visible{false}}, true},
        {edit::Trace{4, trace_set::Used{true}}, true},
        {edit::Trace{4, trace_set::Name{"again"}}, true},
        {edit::Source{louder}, true},
    };
    for (const Case& c : cases) {
        project::Project p = fixture();
        ASSERT_TRUE(apply_edit(p, c.edit)) << testing::edit_text(c.edit);
        const project::Project once = p;
        EXPECT_EQ(apply_edit(p, c.edit), c.second) << testing::edit_text(c.edit);
        EXPECT_EQ(p, once) << testing::edit_text(c.edit);
    }
}

TEST(AddTrace, NewTraceIsTheOnlyUsedOneOfItsSourceAtItsPosition) {
    project::Project p = fixture();
    add_trace(p, make_trace(6, "A", "P1"));
    EXPECT_EQ(
        summary(p),
        "A,B | P3 | 1:A@P1- 2:B@P1+ 3:A@P2+ 4:A@P1- 5:B@P3+ 6:A@P1+ | A(P1,P2>P1) B(P1,Gallery>)");
    // An unused new trace still takes the flag from the others: it keeps its own.
    add_trace(p, make_trace(7, "B", "P1", false));
    EXPECT_FALSE(p.traces[1].used);
    EXPECT_FALSE(p.traces.back().used);
    EXPECT_EQ(p.traces.back().id, 7u);
}

TEST(ProjectNames, DefaultAndDistinctPositions) {
    EXPECT_EQ(default_position_name(), "Position 1");
    EXPECT_TRUE(distinct_names({}).empty());
    const std::vector<project::Trace> traces = {make_trace(1, "A", "P2"), make_trace(2, "A", "P1"),
                                                make_trace(3, "B", "P2"), make_trace(4, "B", "p1")};
    EXPECT_EQ(distinct_names(traces), (std::vector<std::string>{"P2", "P1", "p1"}));
}

TEST(EditText, EachVariantInItsForm) {
    project::Source a = project::Source::named("A");
    struct Case {
        Edit edit;
        std::string text;
    };
    const std::vector<Case> cases = {
        {edit::AddSource{"Main \"L\""}, "AddSource(\"Main \\\"L\\\"\")"},
        {edit::RenameSource{"A", "B"}, "RenameSource(old:\"A\",new:\"B\")"},
        {edit::DeleteSource{"A"}, "DeleteSource(\"A\")"},
        {edit::Position{"P1"}, "Position(\"P1\")"},
        {edit::RenamePosition{"P1", "P2"}, "RenamePosition(old:\"P1\",new:\"P2\")"},
        {edit::DeletePosition{"P1"}, "DeletePosition(\"P1\")"},
        {edit::Trace{7, trace_set::Visible{true}}, "Trace(id:7,set:Visible(true))"},
        {edit::Trace{7, trace_set::Used{false}}, "Trace(id:7,set:Used(false))"},
        {edit::Trace{7, trace_set::Flipped{true}}, "Trace(id:7,set:Flipped(true))"},
        {edit::Trace{4294967295u, trace_set::Name{"x"}}, "Trace(id:4294967295,set:Name(\"x\"))"},
        {edit::DeleteTrace{7}, "DeleteTrace(7)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(testing::edit_text(c.edit), c.text);
    const std::string source = testing::edit_text(edit::Source{a});
    EXPECT_TRUE(source.starts_with("Source((name:\"A\",gain_db:0.0,")) << source;
    EXPECT_TRUE(source.ends_with("))")) << source;
}

TEST(EditText, ReadingRules) {
    auto edit_of = [](const std::string& text) -> Edit {
        auto c = Command::from_line("Edit(" + text + ")");
        EXPECT_TRUE(c.ok()) << text << " -> " << (c ? "" : c.error());
        return c ? std::get<cmd::Edit>(*c).edit : Edit{};
    };
    EXPECT_EQ(edit_of("Trace(set:Used(true),id:5)"), Edit(edit::Trace{5, trace_set::Used{true}}));
    EXPECT_EQ(edit_of("Trace(id:5,set:Used(true),why:\"x\",)"),
              Edit(edit::Trace{5, trace_set::Used{true}}));
    EXPECT_EQ(edit_of("RenamePosition(new:\"b\",old:\"a\")"), Edit(edit::RenamePosition{"a", "b"}));
    EXPECT_EQ(edit_of("AddSource(\"a\",)"), Edit(edit::AddSource{"a"}));
    const Edit strip_edit = edit_of(testing::edit_text(edit::Source{strip("A", {"P1"})}));
    EXPECT_EQ(strip_edit, Edit(edit::Source{strip("A", {"P1"})}));
    // The strip may carry its record name; unknown fields are skipped.
    std::string named = testing::edit_text(edit::Source{strip("A")});
    named.replace(0, std::string("Source((").size(), "Source(Source(future:1,");
    EXPECT_EQ(edit_of(named), Edit(edit::Source{strip("A")}));

    auto message = [](const std::string& text) {
        const std::string e = testing::command_error("Edit(" + text + ")");
        return e.substr(e.find(": ") + 2);
    };
    EXPECT_EQ(message("Trace(id:5)"), "Unexpected missing field named `set` in `Trace`");
    EXPECT_EQ(message("Trace(id:5,id:6,set:Used(true))"),
              "Unexpected duplicate field named `id` in `Trace`");
    EXPECT_EQ(message("RenameSource(old:\"a\")"),
              "Unexpected missing field named `new` in `RenameSource`");
    EXPECT_EQ(
        message("Move(\"A\")"),
        "Unexpected variant named `Move` in enum `Edit`, expected one of `Source`, `AddSource`, "
        "`RenameSource`, `DeleteSource`, `Position`, `RenamePosition`, `DeletePosition`, "
        "`Trace`, or `DeleteTrace` instead");
    EXPECT_EQ(message("Trace(id:5,set:Hidden(true))"),
              "Unexpected variant named `Hidden` in enum `TraceSet`, expected one of `Name`, "
              "`Visible`, `Used`, or `Flipped` instead");
    EXPECT_EQ(message("Trace(id:5,set:Visible)"), "Expected opening `(`");
    EXPECT_EQ(message("addSource(\"a\")").substr(0, 32), "Unexpected variant named `addSou");
    EXPECT_EQ(message("DeleteTrace(4294967296)"), "Integer is out of bounds");
    EXPECT_EQ(message("Source((name:\"A\"))"),
              "Unexpected missing field named `gain_db` in `Source`");
}

// ---- Random streams of edits ----

struct EditSource {
    std::mt19937 rng;
    std::uint32_t next_id = 6;

    template <class T>
    const T& pick(const std::vector<T>& v) {
        return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
    }
    std::string source() { return pick<std::string>({"A", "B", "C", "Ü", "", "a"}); }
    std::string position() {
        static const std::string long_one(130, 'p');
        return pick<std::string>({"P1", "P2", "P3", "Gallery", "Position 1", "", long_one});
    }
    std::uint32_t id() { return std::uniform_int_distribution<std::uint32_t>(0, next_id)(rng); }
    bool flag() { return std::bernoulli_distribution(0.5)(rng); }

    Edit edit() {
        switch (std::uniform_int_distribution<int>(0, 11)(rng)) {
            case 0: {
                project::Source s = strip(source(), {position()}, {position()});
                s.gain_db = static_cast<float>(id()) * 0.5f;
                return edit::Source{s};
            }
            case 1:
                return edit::AddSource{source()};
            case 2:
                return edit::RenameSource{source(), source()};
            case 3:
                return edit::DeleteSource{source()};
            case 4:
                return edit::Position{position()};
            case 5:
                return edit::RenamePosition{position(), position()};
            case 6:
                return edit::DeletePosition{position()};
            case 7:
                return edit::Trace{id(), trace_set::Name{pick<std::string>({"x", "", "Ü y"})}};
            case 8:
                return edit::Trace{id(), trace_set::Visible{flag()}};
            case 9:
                return edit::Trace{id(), trace_set::Used{flag()}};
            case 10:
                return edit::Trace{id(), trace_set::Flipped{flag()}};
            default:
                return edit::DeleteTrace{id()};
        }
    }
};

template <class T>
T through_line(const T& message) {
    auto line = message.to_line();
    EXPECT_TRUE(line.ok());
    auto back = T::from_line(*line);
    EXPECT_TRUE(back.ok()) << *line << " -> " << (back ? "" : back.error());
    return back ? std::move(*back) : T{};
}

TEST(EditStreams, EveryCopyThatAppliesTheSameEditsStaysEqual) {
    int edits = 0;
    int applied_edits = 0;
    for (std::uint32_t seed = 1; seed <= 60; ++seed) {
        EditSource gen{std::mt19937(seed)};
        project::Project engine = fixture();
        project::Project twin =
            fixture();  // applies each edit as the engine decodes it from the client
        State client;   // applies the engine's echoes and added traces as a window does
        client.project = fixture();
        for (int step = 0; step < 80; ++step) {
            if (step % 13 == 12) {
                project::Trace t =
                    make_trace(gen.next_id++, gen.source(), gen.position(), gen.flag());
                add_trace(engine, t);
                add_trace(twin, t);
                const ToUi echo = through_line(ToUi(to_ui::Delta{0, delta::TraceAdded{t}}));
                apply_delta(client, std::get<to_ui::Delta>(echo).delta);
                ASSERT_EQ(client.project, engine) << "seed " << seed << " step " << step;
                continue;
            }
            const Edit e = gen.edit();
            const std::string text = testing::edit_text(e);
            const Edit sent = std::get<cmd::Edit>(through_line(Command(cmd::Edit{e}))).edit;
            ASSERT_EQ(sent, e) << text;

            const bool applied = apply_edit(engine, e);
            ++edits;
            applied_edits += applied;
            ASSERT_EQ(apply_edit(twin, sent), applied) << text;
            ASSERT_EQ(twin, engine) << "seed " << seed << " step " << step << ": " << text;

            const project::Project once = engine;
            project::Project again = engine;
            apply_edit(again, e);
            ASSERT_EQ(again, once) << "a second application changed " << text;

            if (applied) {
                const bool was_dirty = client.file.dirty;
                const ToUi echo = through_line(ToUi(to_ui::Delta{0, delta::Edit{e}}));
                EXPECT_TRUE(apply_delta(client, std::get<to_ui::Delta>(echo).delta));
                ASSERT_EQ(client.project, engine)
                    << "seed " << seed << " step " << step << ": " << text;
                EXPECT_EQ(client.file.dirty,
                          was_dirty || !std::holds_alternative<edit::Position>(e));
            }
        }
    }
    // The streams mix edits that apply with ones that are refused.
    EXPECT_GT(applied_edits, edits / 4);
    EXPECT_LT(applied_edits, edits * 3 / 4);
}

}  // namespace
}  // namespace kv::proto
