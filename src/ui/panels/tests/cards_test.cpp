// The cards' pure rules: the Generator's channel rows, the Cycles and FFT labels, and the worker
// that opens the autostart folder; and the Measurement card's choices against a linked window.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ui/panels/config_cards.hpp"
#include "ui/panels/input_cards.hpp"
#include "ui/panels/measurement_cards.hpp"
#include "ui/panels/start_at_login.hpp"
#include "ui/panels/tests/fixtures.hpp"
#include "util/testing/scratch.hpp"

namespace kv::ui::panels {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Ticks count from zero, so tick 5 on a two-channel device needs six rows. A tick at 1000000 fills
// the list to the cap of 256 but gets no row itself, and 65535 channels are cut to 256 rows, all
// on the device.
TEST(ChannelRows, TheDevicesChannelsThenUpToTheLastTickNeverPast256) {
    struct Case {
        std::uint32_t channels;
        std::vector<std::uint64_t> ticked;
        std::size_t rows;
        std::size_t on_device;
    };
    for (const Case& c :
         {Case{2, {0, 5}, 6, 2}, Case{2, {0}, 2, 2}, Case{8, {}, 8, 8}, Case{0, {}, 0, 0},
          Case{2, {1000000}, 256, 2}, Case{65535, {3}, 256, 256}}) {
        const auto rows = channel_rows(c.channels, c.ticked);
        ASSERT_EQ(rows.size(), c.rows) << c.channels;
        std::size_t on = 0, ticked = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].index, i);
            on += rows[i].on_device;
            ticked += rows[i].ticked;
        }
        EXPECT_EQ(on, c.on_device) << c.channels;
        std::size_t shown_ticks = 0;
        // Only ticks that fall inside the rows can show, so the one at 1000000 counts as none.
        for (auto t : c.ticked)
            shown_ticks += t < c.rows;
        EXPECT_EQ(ticked, shown_ticks) << c.channels;
    }
    const auto rows = channel_rows(2, {0, 5});
    EXPECT_TRUE(rows[0].ticked);
    EXPECT_FALSE(rows[1].ticked);
    EXPECT_TRUE(rows[5].ticked);
    // A ticked channel the device lacks keeps its row, marked as not on the device.
    EXPECT_FALSE(rows[5].on_device);
}

TEST(CardLabels, CyclesFromTheLiveFrameOrTheFrameARunWouldUse) {
    // Left at its defaults, so the label has to come from the rate passed in.
    project::Snapshot none;
    project::Snapshot live;
    live.sample_rate = 44100;
    live.frame = 16384;
    struct Case {
        std::uint32_t cycles;
        const project::Snapshot* snapshot;
        std::uint32_t rate;
        const char* label;
    };
    // The labels fit 2 x cycles x rate / frame. The live case gives 16 x 44100 / 16384 = 43 Hz,
    // where the passed 48000 would have given 47. Without a live frame, 8 cycles give 23 Hz at
    // 48000 and at 96000 alike, so the frame must grow with the rate.
    for (const Case& c :
         {Case{0, &none, 48000, "Off"}, Case{8, &none, 48000, "8 · from 23 Hz"},
          Case{24, &none, 48000, "24 · from 70 Hz"}, Case{8, &none, 96000, "8 · from 23 Hz"},
          Case{24, &none, 192000, "24 · from 70 Hz"}, Case{4, &none, 44100, "4 · from 11 Hz"},
          Case{8, &live, 48000, "8 · from 43 Hz"}}) {
        EXPECT_EQ(cycles_label(c.cycles, *c.snapshot, c.rate), c.label)
            << c.cycles << " at " << c.rate;
    }
}

TEST(CardLabels, FftSizesAtTheMetersRate) {
    // The spacing is rate / size, 48000 / 8192 = 5.86 Hz, and the length is size / rate, 170.7 ms;
    // both are rounded. Doubling the rate doubles the first and halves the second.
    EXPECT_EQ(fft_label(8192, 48000), "8192 · 5.9 Hz · 171 ms");
    EXPECT_EQ(fft_label(32768, 48000), "32768 · 1.5 Hz · 683 ms");
    EXPECT_EQ(fft_label(8192, 96000), "8192 · 11.7 Hz · 85 ms");
}

TEST(RemoteCode, TheSvgTravelsAsAnImageNotAsMarkup) {
    EXPECT_EQ(svg_image_address("<svg/>"), "data:image/svg+xml;base64,PHN2Zy8+");
}

TEST(StartupApps, TheFolderGoesToTheProgramAndAMissingProgramIsNoFault) {
    kv::test::ScratchDir dir;
    // A small shell script plays the program and writes its first argument to the file the test
    // waits for.
    const fs::path script = dir / "opener";
    const fs::path seen = dir / "seen";
    {
        // The block closes the stream before the script is run; an open one could leave text
        // unwritten or keep the system from executing the file.
        std::ofstream out(script);
        // Written whole, then moved into place: the test sees all of it or nothing.
        out << "#!/bin/sh\nprintf '%s' \"$1\" > '" << seen.string() << ".part' && mv '"
            << seen.string() << ".part' '" << seen.string() << "'\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    // The space in the folder name is deliberate: the path must arrive as one argument, not split
    // in two.
    open_startup_apps_at(dir / "autostart dir", script.string());
    // The program runs on its own, so the test polls for up to 500 x 10 ms = 5 s.
    for (int i = 0; i < 500 && !fs::exists(seen); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(kv::test::read_file(seen), (dir / "autostart dir").string());

    // Nothing to compare: the call passes by returning without an exception or a crash.
    open_startup_apps_at(dir.path(), (dir / "no such program").string());
}

// Reads the window state from the context, so it has to run inside the window's tree, as its
// child.
dravik::Node measurement_child() {
    const auto& s = *dravik::use_context<state::WindowState>();
    return dravik::component(measurement_card, MeasurementCardProps{s.link.settings, s.snapshot},
                             "measurement_card");
}

class MeasurementCard : public test::LinkedPanels {
  protected:
    // Averaging, Gate
    dravik::ElementId dropdown(std::size_t k) {
        // Finds the dropdowns by their exact class text and page order; at() throws when there are
        // fewer than expected.
        return all("div", "dropdown-container dropdown no-min-width fill").at(k);
    }
    // The settings the engine was sent since the last call.
    std::vector<settings::EngineSettings> sent_settings() {
        std::vector<settings::EngineSettings> out;
        // std::get throws on any other kind of command, so a stray one fails the test as well.
        for (const proto::Command& c : commands())
            out.push_back(std::get<proto::cmd::SetSettings>(c).settings);
        return out;
    }
};

// A value the engine holds that is none of the choices (set by a project or another client) shows
// as itself, in the choices' form; picking a choice from there still sets it.
TEST_F(MeasurementCard, ChoicesShowTheEnginesValueAlsoWhenItIsNoneOfThem) {
    struct Case {
        float average_secs;
        float gate;
        const char* averaging_shown;
        const char* gate_shown;
    };
    // The floats must show in short form: 3.0 as "3 s" without a decimal, 0.7 without its binary
    // tail.
    for (const Case& c : {Case{3.0f, 0.7f, "3 s", "0.7"}, Case{0.5f, 0.65f, "0.5 s", "0.65"},
                          Case{1.4f, 0.3f, "1.4 s", "0.3"}, Case{10.0f, 0.95f, "10 s", "0.95"}}) {
        SCOPED_TRACE(c.averaging_shown);
        // Settings and child go into world before start(), which builds the window from them.
        world.state.settings.average_secs = c.average_secs;
        world.state.settings.coherence_threshold = c.gate;
        world.child = measurement_child;
        start();
        EXPECT_EQ(app->page.text_content(dropdown(0)), c.averaging_shown);
        EXPECT_EQ(app->page.text_content(dropdown(1)), c.gate_shown);

        choose(dropdown(0), "2 s");
        app->update();
        auto sent = sent_settings();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].average_secs, 2.0f);
        // A choice sends the whole settings, so the unlisted gate must go along unchanged rather
        // than snap to a listed one.
        EXPECT_EQ(sent[0].coherence_threshold, c.gate);
        EXPECT_EQ(app->page.text_content(dropdown(0)), "2 s");

        choose(dropdown(1), "0.9");
        app->update();
        sent = sent_settings();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].coherence_threshold, 0.9f);
        EXPECT_EQ(app->page.text_content(dropdown(1)), "0.9");
        // Each round starts afresh. The window goes first, then the process-wide link it was
        // using, so the next start() does not meet the settings of this round.
        app.reset();
        link::detail::reset_process_link_for_tests();
    }
}

}  // namespace
}  // namespace kv::ui::panels
