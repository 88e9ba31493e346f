// The level meter's seconds for the SPL log: equivalent levels over each second from the band
// powers, Fast maxima from the time-domain weightings, against steady tones and tone bursts with
// the figures and class-1 tolerances of IEC 61672-1.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "analyzer/meter.hpp"

namespace kv::analyzer::meter {
namespace {

constexpr double kFs = 48000.0;

float db(double power) {
    return static_cast<float>(10.0 * std::log10(std::max(power, 1e-12)));
}

// Samples of a sine of `amp` at f, switched on for [on, off) and silent elsewhere.
std::vector<float> signal(double f, double amp, std::size_t len, std::size_t on, std::size_t off) {
    std::vector<float> out(len, 0.0f);
    for (std::size_t n = on; n < off && n < len; ++n)
        out[n] = static_cast<float>(
            amp * std::sin(2.0 * std::numbers::pi * f * static_cast<double>(n - on) / kFs));
    return out;
}

// The seconds a fresh meter closes over `samples`, fed in 10 ms blocks.
std::vector<SecondLevels> seconds_of(const std::vector<float>& samples, MeterParams p = {}) {
    MeterCore m(p, static_cast<float>(kFs));
    std::vector<SecondLevels> out;
    for (std::size_t i = 0; i < samples.size(); i += 480) {
        const std::size_t n = std::min<std::size_t>(480, samples.size() - i);
        m.feed(std::span(samples).subspan(i, n));
        m.take_seconds(out);
    }
    return out;
}

TEST(MeterSeconds, SteadyTonesReadTheirLevelsEverySecond) {
    struct Case {
        double f;
        float a;  // nominal A weighting at f
        float c;
    };
    // Nominal weightings of IEC 61672-1; class 1 allows ±1.0 dB at these frequencies.
    for (const Case c : {Case{1000.0, 0.0f, 0.0f}, Case{4000.0, 1.0f, -0.8f}}) {
        SCOPED_TRACE(c.f);
        const auto secs = seconds_of(signal(c.f, 0.5, 6 * 48000, 0, 6 * 48000));
        ASSERT_GE(secs.size(), 5u);
        const float mean_square = db(0.125);  // a sine of amplitude 0.5: −9.03 dB
        for (std::size_t i = 1; i < secs.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_NEAR(db(secs[i].a_energy), mean_square + c.a, 1.0f);
            EXPECT_NEAR(db(secs[i].c_energy), mean_square + c.c, 1.0f);
            EXPECT_NEAR(db(secs[i].laf_max), mean_square + c.a, 1.0f);
            EXPECT_NEAR(db(secs[i].lcf_max), mean_square + c.c, 1.0f);
            // The Fast level of a steady tone barely moves: its maximum is its equivalent level,
            // but for the filters' A at 4 kHz, a quarter of a decibel off the analytic curve
            // that the bands use.
            EXPECT_NEAR(db(secs[i].laf_max), db(secs[i].a_energy), c.f > 2000.0 ? 0.35f : 0.05f);
        }
        EXPECT_EQ(secs[0].marks, proto::spl_mark::kRestart);
        EXPECT_EQ(secs[1].marks, 0);
    }
}

// A 4 kHz burst against the same tone held steady: the Fast maximum falls short by
// 10·log10(1 − e^(−T/0.125)), within class 1's limits for the burst's length; its energy over
// the second it falls in reads as the tone's level plus 10·log10(T).
TEST(MeterSeconds, ToneBurstsMeetTheFastResponseOfClassOne) {
    const std::size_t len = 5 * 48000;
    const auto steady = seconds_of(signal(4000.0, 0.5, len, 0, len));
    const float steady_laf = db(steady[2].laf_max);
    const float steady_la = db(steady[2].a_energy);
    // Where the seconds end, from a meter on silence: the burst goes in the middle of the third.
    const auto grid = seconds_of(std::vector<float>(len, 0.0f));
    ASSERT_GE(grid.size(), 4u);
    const std::size_t mid = static_cast<std::size_t>((grid[1].end_sample + grid[2].end_sample) / 2);
    struct Burst {
        double ms;
        float reference;
        float up;
        float down;
    };
    const Burst bursts[] = {{1000.0, 0.0f, 0.5f, 0.5f}, {200.0, -1.0f, 0.5f, 0.5f},
                            {50.0, -4.8f, 1.0f, 1.0f},  {10.0, -11.1f, 1.0f, 1.0f},
                            {2.0, -18.0f, 1.0f, 1.5f},  {0.25, -27.0f, 1.0f, 3.0f}};
    for (const Burst& b : bursts) {
        SCOPED_TRACE(testing::Message() << b.ms << " ms");
        const auto n = static_cast<std::size_t>(std::lround(b.ms * kFs / 1000.0));
        const auto secs = seconds_of(signal(4000.0, 0.5, len, mid - n / 2, mid - n / 2 + n));
        ASSERT_GE(secs.size(), 4u);
        float laf = -200.0f;
        for (const auto& s : secs)
            laf = std::max(laf, db(s.laf_max));
        EXPECT_LE(laf - steady_laf, b.reference + b.up);
        EXPECT_GE(laf - steady_laf, b.reference - b.down);
        if (b.ms >= 2.0 && b.ms <= 200.0) {
            // The burst's energy over its second (a whole burst in one second, ±0.3 dB for the
            // second's length on the analysis grid).
            EXPECT_NEAR(db(secs[2].a_energy) - steady_la,
                        10.0f * std::log10(static_cast<float>(b.ms / 1000.0)), 0.3f);
        }
    }
}

TEST(MeterSeconds, CalibrationMarksAndResetsAsTheLogNeedsThem) {
    const auto tone = signal(1000.0, 0.3, 4 * 48000, 0, 4 * 48000);
    MeterParams p;
    p.calibration.assign(240, 6.0f);
    const auto plain = seconds_of(tone);
    const auto calibrated = seconds_of(tone, p);
    ASSERT_EQ(plain.size(), calibrated.size());
    for (std::size_t i = 1; i < plain.size(); ++i) {
        EXPECT_NEAR(db(calibrated[i].a_energy), db(plain[i].a_energy) - 6.0f, 0.01f);
        EXPECT_NEAR(db(calibrated[i].laf_max), db(plain[i].laf_max) - 6.0f, 0.01f);
        EXPECT_NEAR(db(calibrated[i].lcf_max), db(plain[i].lcf_max) - 6.0f, 0.01f);
    }

    // A mark lands on the second being analysed; a reset of the LAeq leaves the seconds going.
    MeterCore m(MeterParams{}, static_cast<float>(kFs));
    std::vector<SecondLevels> out;
    std::uint64_t fed = 0;
    while (out.size() < 2) {
        m.feed(std::span(tone).subspan(fed % tone.size(), 480));
        fed += 480;
        m.take_seconds(out);
    }
    m.mark(proto::spl_mark::kClipping);
    m.reset();
    while (out.size() < 4) {
        m.feed(std::span(tone).subspan(fed % tone.size(), 480));
        fed += 480;
        m.take_seconds(out);
    }
    EXPECT_EQ(out[0].marks, proto::spl_mark::kRestart);
    EXPECT_EQ(out[2].marks, proto::spl_mark::kClipping);
    EXPECT_EQ(out[3].marks, 0);
    EXPECT_NEAR(db(out[3].a_energy), db(out[1].a_energy), 0.05f);
    for (std::size_t i = 1; i < out.size(); ++i)
        EXPECT_GT(out[i].end_sample, out[i - 1].end_sample);
    EXPECT_LE(out[3].end_sample, m.samples_in());
}

}  // namespace
}  // namespace kv::analyzer::meter
