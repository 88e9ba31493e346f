// The values the window hands to the plots.
#include "ui/window/plot_inputs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kv::ui::window {
namespace {

// Pins down the plain functions that turn project, snapshot and meter values into what the plots
// show: drag handles, the strip as a zone sees it, level unit and reference, low frequency limit,
// dimming and Leq labels. Each test builds its input by hand and compares the result, with no
// window running and no state shared between tests. The strip made here feeds the two tests about
// bands.
project::Source strip_with_bands() {
    project::Source s = project::Source::named("Main");
    s.bands = {{1000.0f, -3.0f, 1.4f, true}, {250.0f, 2.5f, 0.7f, false}};
    return s;
}

TEST(PlotHandles, BandDotsOnlyOnTheEqTab) {
    const project::Source s = strip_with_bands();
    EXPECT_TRUE(plot_handle_list(RightTab::Config, false, s).empty());
    EXPECT_TRUE(plot_handle_list(RightTab::Align, true, s).empty());
    const auto dots = plot_handle_list(RightTab::EQ, false, s);
    ASSERT_EQ(dots.size(), 2u);
    EXPECT_EQ(dots[0].label, "1");
    EXPECT_EQ(dots[0].title, "Band 1: 1000 Hz -3.0 dB Q 1.4; drag to move, wheel for Q");
    EXPECT_EQ(dots[0].class_, "");
    EXPECT_EQ(dots[1].class_, "off");  // the band is off
    EXPECT_EQ(dots[0].freq_hz, 1000.0f);
    EXPECT_EQ(dots[0].level_db, -3.0f);
    project::Source no_peq = s;
    no_peq.peq = false;
    // Band 1 is on by itself, yet its dot is off: the strip's peq switch overrules the bands.
    EXPECT_EQ(plot_handle_list(RightTab::EQ, false, no_peq)[0].class_, "off");
}

TEST(PlotHandles, AZoneLendsItsBandsAndPeqSwitch) {
    project::Source s = strip_with_bands();
    s.zones.push_back(
        {.position = "Balcony", .bands = {{4000.0f, 1.0f, 2.0f, true}}, .peq = false, .air = {}});
    const auto zoned = handle_strip(s, 0);
    ASSERT_EQ(zoned.bands.size(), 1u);
    EXPECT_FALSE(zoned.peq);
    EXPECT_EQ(handle_strip(s, 5).bands.size(), 2u);  // no such zone: the strip's own
}

TEST(PlotHandles, ShapingSectionsAndKneesForBothModels) {
    project::Source s = project::Source::named("Main");
    s.shaping.on = true;
    s.shaping.gain_db = {3.0f, -1.0f, 0.0f, 2.0f, 0.0f};
    s.shaping.hz = {125.0f, 500.0f, 4000.0f, 12000.0f};
    const auto galileo = plot_handle_list(RightTab::EQ, true, s);
    // Galileo takes four sections and three knees, so the fifth gain and the 12 kHz knee go
    // unused. The sections come first in the list, which puts knee 1 at index 4.
    ASSERT_EQ(galileo.size(), 7u);
    // Sections: 20 Hz to the first knee … the last used knee to 20 kHz.
    EXPECT_EQ(galileo[0].span_lo_hz, 20.0f);
    EXPECT_EQ(galileo[0].span_hi_hz, 125.0f);
    // The dot sits at the geometric middle of its section: the square root of 125 times 500 is
    // 250.
    EXPECT_NEAR(galileo[1].freq_hz, 250.0f, 1e-3f);  // 125 … 500 Hz
    EXPECT_EQ(galileo[3].span_lo_hz, 4000.0f);
    EXPECT_EQ(galileo[3].span_hi_hz, 20000.0f);
    EXPECT_EQ(galileo[1].title, "Gain 2: -1.0 dB; drag up or down");
    EXPECT_EQ(galileo[1].class_, "shaping");
    // Knees: between the gains on their two sides.
    EXPECT_EQ(galileo[4].kind, plot::HandleKind::LineV);
    EXPECT_EQ(galileo[4].level_db, 1.0f);  // 3 and -1 dB
    EXPECT_EQ(galileo[4].title, "Knee 1: 125 Hz; drag left or right");
    EXPECT_EQ(galileo[4].class_, "xover");

    s.shaping.model = project::ShapingModel::Callisto;
    s.shaping.on = false;
    const auto callisto = plot_handle_list(RightTab::EQ, true, s);
    // Callisto uses all five gains and four knees, so the sections take indices 0 to 4 and the
    // last knee is index 8.
    ASSERT_EQ(callisto.size(), 9u);
    EXPECT_EQ(callisto[3].span_hi_hz, 12000.0f);
    EXPECT_EQ(callisto[4].span_lo_hz, 12000.0f);
    EXPECT_EQ(callisto[4].span_hi_hz, 20000.0f);
    EXPECT_EQ(callisto[0].class_, "shaping off");
    EXPECT_EQ(callisto[8].class_, "xover off");
}

TEST(PlotValues, UnitAndReferenceLevelFollowTheOffset) {
    struct Case {
        float offset;
        const char* unit;
        float reference;
    };
    // The references fit the offset rounded up to a multiple of ten: 94 gives 100, -13 gives -10,
    // and 100 stays.
    for (const Case& c : {Case{94.0f, "dB SPL", 100.0f}, Case{-13.0f, "dB SPL", -10.0f},
                          Case{0.0f, "dBFS", 0.0f}, Case{100.0f, "dB SPL", 100.0f}}) {
        EXPECT_EQ(spectrum_unit(c.offset), c.unit) << c.offset;
        EXPECT_EQ(reference_level(c.offset), c.reference) << c.offset;
    }
    EXPECT_EQ(spectrum_unit(std::numeric_limits<float>::quiet_NaN()), "dB SPL");
}

TEST(PlotValues, LowFrequencyLimit) {
    project::Snapshot s;
    EXPECT_EQ(low_limit_hz(s, 48000, 0.0f), 0.0f);
    // No frame yet: 32768 samples at 48 kHz, 65536 at 96 kHz.
    EXPECT_NEAR(low_limit_hz(s, 48000, 8.0f), 48000.0f * 8.0f / 16384.0f, 1e-3f);
    // The frame doubles along with the rate, so this case and the one above both come to 23.4375
    // Hz.
    EXPECT_NEAR(low_limit_hz(s, 96000, 8.0f), 96000.0f * 8.0f / 32768.0f, 1e-3f);
    s.sample_rate = 44100;
    s.frame = 16384;
    // The snapshot's own rate and frame win over the 48000 passed in, and the 64 counts as 32:
    // 44100 * 32 / 8192 is about 172.3 Hz.
    EXPECT_NEAR(low_limit_hz(s, 48000, 64.0f), 44100.0f * 32.0f / 8192.0f, 1e-3f);
}

TEST(PlotValues, DimFlag) {
    project::Snapshot s;
    EXPECT_FALSE(dim_flag(s, std::nullopt, false));
    EXPECT_TRUE(dim_flag(s, 2, false));
    EXPECT_TRUE(dim_flag(s, std::nullopt, true));
    s.running = true;
    // During a run neither the index nor the last argument sets the flag; accumulating does.
    EXPECT_FALSE(dim_flag(s, 2, true));
    s.accumulating = true;
    EXPECT_TRUE(dim_flag(s, std::nullopt, false));
}

TEST(PlotValues, LeqLabels) {
    EXPECT_EQ(duration_text(59), "59 s");
    EXPECT_EQ(duration_text(60), "1 min");
    EXPECT_EQ(duration_text(900), "15 min");
    proto::MeterSnapshot m;
    m.running = true;
    // 75 s is cut down to whole minutes, so the label says 1 min so far.
    m.leq_secs = 75;
    EXPECT_EQ(leq_labels(m, 60, 900),
              (std::pair<std::string, std::string>{"LAeq 1 min", "LAeq 15 min · 1 min so far"}));
    // No elapsed time still reads as 1 s, not 0 s.
    m.leq_secs = 0;
    EXPECT_EQ(leq_labels(m, 59, 900).second, "LAeq 15 min · 1 s so far");
    // The "so far" part goes once the full period is reached, and below also when the meter is not
    // running.
    m.leq_secs = 900;
    EXPECT_EQ(leq_labels(m, 60, 900).second, "LAeq 15 min");
    m.leq_secs = 75;
    m.running = false;
    EXPECT_EQ(leq_labels(m, 60, 900).second, "LAeq 15 min");
}

}  // namespace
}  // namespace kv::ui::window
