// A client's copy of the engine state, the order of a publishing pass, and lines encoded once.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "proto/tests/fixtures.hpp"
#include "proto/to_ui.hpp"

namespace kv::proto {
namespace {

using testing::make_trace;

TEST(Mirror, EachDeltaDoesWhatItSays) {
    const State start = testing::sample_state();  // file "Venue", dirty
    State clean = start;
    clean.file.dirty = false;

    project::Project loaded_project;
    loaded_project.sources = {"X"};
    loaded_project.position = "Stage";
    settings::EngineSettings spl;
    spl.view = settings::View::Spl;
    const proto::Run waiting{false, false, true, "Waiting for USB Audio", true, false};

    struct Case {
        std::string what;
        State before;
        Delta delta;
        bool changed;
        std::function<void(State&)> expect;  // what the copy must look like, made from `before`
    };
    const std::vector<Case> cases = {
        {"settings replaced", start, delta::Settings{spl}, true,
         [&](State& s) { s.settings = spl; }},
        {"run replaced", start, delta::Run{waiting}, true, [&](State& s) { s.run = waiting; }},
        {"both device lists replaced", start, delta::Devices{{}, testing::two_hosts()}, true,
         [](State& s) {
             s.inputs = {};
             s.outputs = testing::two_hosts();
         }},
        {"an edit marks the file changed", clean, delta::Edit{edit::AddSource{"Fill"}}, true,
         [](State& s) {
             s.project.sources.push_back("Fill");
             s.project.design.source_mut("Fill");
             s.file.dirty = true;
         }},
        {"choosing a position does not", clean, delta::Edit{edit::Position{"Balcony"}}, true,
         [](State& s) { s.project.position = "Balcony"; }},
        {"an edit that does not apply changes nothing", clean,
         delta::Edit{edit::DeleteSource{"Nope"}}, false, [](State&) {}},
        {"an added trace is appended and marks the file changed", clean,
         delta::TraceAdded{make_trace(7, "Main L", "FOH")}, true,
         [](State& s) {
             s.project.traces[0].used = false;
             s.project.traces.push_back(make_trace(7, "Main L", "FOH"));
             s.file.dirty = true;
         }},
        {"traces replaced", start, delta::Traces{{make_trace(3, "Sub", "FOH")}}, true,
         [](State& s) { s.project.traces = {make_trace(3, "Sub", "FOH")}; }},
        {"a loaded project replaces project and file", start,
         delta::Loaded{loaded_project, project::ProjectFile{"", false}}, true,
         [&](State& s) {
             s.project = loaded_project;
             s.file = {};
         }},
        {"file replaced", start, delta::File{{"Other", false}}, true,
         [](State& s) {
             s.file = {"Other", false};
         }},
        {"projects emptied", start, delta::Projects{}, true, [](State& s) { s.projects.clear(); }},
        {"calibrations emptied", start, delta::MicCals{}, true,
         [](State& s) { s.mic_cals.clear(); }},
        {"a notice changes nothing", start, delta::Notice{"The open project can't be deleted"},
         false, [](State&) {}},
        {"stopping changes nothing", start, delta::Stopping{}, false, [](State&) {}},
    };
    for (const Case& c : cases) {
        State copy = c.before;
        EXPECT_EQ(apply_delta(copy, c.delta), c.changed) << c.what;
        State expected = c.before;
        c.expect(expected);
        EXPECT_EQ(copy, expected) << c.what;
    }
}

TEST(Mirror, DrawingClientsGiveEveryReceivedTraceItsPoints) {
    proto::State copy = testing::sample_state();
    proto::refresh_points(copy);
    for (const project::Trace& t : copy.project.traces)
        EXPECT_EQ(t.points.size(), tf::kGridLen);

    for (const TracePoints mode : {TracePoints::keep, TracePoints::refresh}) {
        const std::size_t expected = mode == TracePoints::refresh ? tf::kGridLen : 0;
        State s = testing::sample_state();
        proto::apply_delta(s, delta::TraceAdded{make_trace(8, "Sub", "FOH")}, mode);
        EXPECT_EQ(s.project.traces.back().points.size(), expected);
        apply_delta(s, delta::Traces{{make_trace(3, "Sub", "FOH")}}, mode);
        EXPECT_EQ(s.project.traces.back().points.size(), expected);
        apply_delta(s, delta::Loaded{testing::sample_state().project, {}}, mode);
        for (const project::Trace& t : s.project.traces)
            EXPECT_EQ(t.points.size(), expected);
    }
}

TEST(PublishingPass, OneDeltaPerChangedPartInItsOrder) {
    const State published = testing::sample_state();
    proto::State now = published;
    EXPECT_TRUE(proto::changes_between(published, now).empty());

    // The project travels in its own deltas and is not compared.
    now.project.sources.push_back("Fill");
    EXPECT_TRUE(proto::changes_between(published, now).empty());

    now.file.dirty = false;
    now.outputs.clear();
    now.run.running = true;
    now.projects.push_back("New");
    now.mic_cals.clear();
    now.settings.cycles = 8.0f;
    const std::vector<Delta> all = proto::changes_between(published, now);
    std::vector<std::size_t> order;
    for (const Delta& d : all)
        order.push_back(d.index());
    EXPECT_EQ(order, (std::vector<std::size_t>{
                         Delta(proto::delta::Settings{}).index(), Delta(delta::MicCals{}).index(),
                         Delta(delta::Projects{}).index(), Delta(delta::Run{}).index(),
                         Delta(delta::Devices{}).index(), Delta(delta::File{}).index()}));
    // Devices carries both lists though only one changed, whichever of the two it is.
    EXPECT_EQ(std::get<proto::delta::Devices>(all[4]), (delta::Devices{published.inputs, {}}));
    State inputs_gone = published;
    inputs_gone.inputs.clear();
    EXPECT_EQ(changes_between(published, inputs_gone),
              (std::vector<Delta>{proto::delta::Devices{{}, published.outputs}}));

    // Applied to a copy of what was published, the pass gives what is now (but the project).
    State copy = published;
    for (const Delta& d : all)
        apply_delta(copy, d);
    now.project = published.project;
    EXPECT_EQ(copy, now);
}

TEST(SharedLines, EncodedOnceAndWrittenAsTheMessageWouldBe) {
    const std::vector<Delta> deltas = {
        delta::Settings{},
        delta::Run{},
        delta::Devices{testing::two_hosts(), {}},
        delta::Edit{edit::Trace{3, trace_set::Name{"a\nb"}}},
        delta::TraceAdded{make_trace(1, "A", "P")},
        delta::Traces{testing::sample_state().project.traces},
        delta::Loaded{testing::sample_state().project, {"V", false}},
        delta::File{{"V", true}},
        delta::Projects{{"a"}},
        delta::MicCals{{}},
        delta::Notice{"n"},
        delta::Stopping{},
        delta::SplSecond{SplEntry{1718049600000, 120, 48000, 93.47f, 101.0f, 96.1f, 104.3f, true,
                                  spl_mark::kRestart},
                         97.5f, 12.25f},
    };
    ASSERT_EQ(testing::variants_in(deltas), testing::all_variants<Delta>());
    for (const Delta& d : deltas) {
        auto shared = SharedDelta::make(d);
        ASSERT_TRUE(shared.ok());
        EXPECT_EQ(shared->delta(), d);
        for (std::uint32_t ack : {0u, 17u, 4294967295u}) {
            const std::string expected = *ToUi(to_ui::Delta{ack, d}).to_line();
            EXPECT_EQ(shared->line(ack), expected);
            EXPECT_EQ(SharedDelta::head(ack) + std::string(shared->body()) +
                          std::string(SharedDelta::kDeltaLineTail),
                      expected);
        }
        // Copies share the one text.
        const SharedDelta copy = *shared;
        EXPECT_EQ(copy.body().data(), shared->body().data());
    }

    for (const Frames& f : {Frames{}, Frames{testing::full_snapshot(), testing::full_meter()},
                            Frames{std::nullopt, testing::full_meter()}}) {
        auto line = frames_line(f);
        ASSERT_TRUE(line.ok());
        EXPECT_EQ(**line, *ToUi(f).to_line());
        EXPECT_TRUE((*line)->starts_with(kFramesLinePrefix));
    }
    EXPECT_TRUE(ToUi(testing::sample_state()).to_line()->starts_with(kStateLinePrefix));
}

}  // namespace
}  // namespace kv::proto
