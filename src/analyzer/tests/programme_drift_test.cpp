// Programme with pauses on a recorded reference: speech-like bursts (voiced syllables on a
// fundamental near 110 Hz through two formants, some hiss, phrases with pauses between) heard
// through +6 dB at 2 kHz, a path of 2000.37 samples and room noise 20 dB under the speech, the
// microphone on a clock of its own or on the reference's; the run's analysis stepped pass by
// pass, the delay set to 2000 as a user sets a found one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "analyzer/run_core.hpp"
#include "analyzer/tests/loop_rig.hpp"
#include "log/testing/log_capture.hpp"
#include "tf/fractional.hpp"

namespace kv::analyzer {
namespace {

using namespace std::chrono_literals;

constexpr double kFs = 48000.0;
using test::kPath;
using test::kSet;
// 20 dB under the speech as the microphone hears it.
constexpr float kRoomNoise = 0.01f;
const Clock::Mono kStart{std::chrono::hours(24)};

// A resonance of the voice (a formant), as a two-pole band-pass of unit peak gain.
struct Resonator {
    double a1 = 0.0, a2 = 0.0, g = 0.0, y1 = 0.0, y2 = 0.0;
    void tune(double f, double bandwidth) {
        const double r = std::exp(-std::numbers::pi * bandwidth / kFs);
        a1 = 2.0 * r * std::cos(2.0 * std::numbers::pi * f / kFs);
        a2 = -r * r;
        g = 1.0 - r;
    }
    double operator()(double x) {
        const double y = g * x + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// Speech-like bursts: syllables of 120-300 ms, mostly voiced, 20-60 ms apart in phrases of 3-8,
// with pauses of 0.3-1.2 s between phrases, at about -20 dBFS while it speaks.
class Speech {
  public:
    explicit Speech(std::uint32_t seed) : rng_(seed) {}

    float next() {
        if (left_ == 0) plan();
        --left_;
        const double at = static_cast<double>(length_ - left_);
        double out = 0.0;
        if (voiced_ >= 0) {
            const double ramp = std::min({1.0, at / (0.015 * kFs), (length_ - at) / (0.015 * kFs)});
            const double env = level_ * std::sin(0.5 * std::numbers::pi * ramp) *
                               std::sin(0.5 * std::numbers::pi * ramp);
            double excite = 0.0;
            if (voiced_ > 0) {
                // The glottis: a pulse a period, its pitch gliding through the syllable.
                phase_ += (f0_ + glide_ * at / length_) / kFs;
                if (phase_ >= 1.0) {
                    phase_ -= 1.0;
                    excite = 1.0;
                }
                excite += 0.02 * noise();
                out = env * 6.0 * (f1_(excite) + 0.5 * f2_(excite));
            } else {
                out = env * 0.3 * (hiss_(noise()));
            }
        }
        return static_cast<float>(out);
    }

  private:
    double noise() { return std::uniform_real_distribution<double>(-1.0, 1.0)(rng_); }
    double pick(double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(rng_);
    }

    void plan() {
        if (silent_next_) {
            silent_next_ = false;
            voiced_ = -1;
            length_ = static_cast<std::size_t>(pick(0.3, 1.2) * kFs);
        } else if (gap_next_) {
            gap_next_ = false;
            voiced_ = -1;
            length_ = static_cast<std::size_t>(pick(0.02, 0.06) * kFs);
        } else {
            voiced_ = noise() > -0.6 ? 1 : 0;
            length_ = static_cast<std::size_t>(pick(0.12, 0.3) * kFs);
            level_ = pick(0.5, 1.0);
            f0_ = pick(105.0, 118.0);
            glide_ = pick(-8.0, 8.0);
            f1_.tune(pick(350.0, 800.0), 90.0);
            f2_.tune(pick(1000.0, 2400.0), 140.0);
            hiss_.tune(pick(3000.0, 6000.0), 2500.0);
            if (--syllables_ == 0) {
                silent_next_ = true;
                syllables_ = static_cast<int>(pick(3.0, 9.0));
            } else {
                gap_next_ = true;
            }
        }
        left_ = length_;
    }

    std::mt19937 rng_;
    std::size_t left_ = 0;
    std::size_t length_ = 1;
    int voiced_ = -1;  // -1 silent, 0 hiss, 1 voiced
    int syllables_ = 5;
    bool silent_next_ = false;
    bool gap_next_ = false;
    double level_ = 1.0;
    double f0_ = 110.0;
    double glide_ = 0.0;
    double phase_ = 0.0;
    Resonator f1_;
    Resonator f2_;
    Resonator hiss_;
};

// The reference records the speech (or steady noise, at the same level); the microphone hears it
// through the loop's peak, `delay` samples late, on a clock `ppm` off: microphone sample m hears
// the peak's output at m / (1 + ppm / 10⁶) − delay, read between samples, with room noise.
class SpeechRoom {
  public:
    SpeechRoom(double ppm, double delay, float noise_rms, std::uint32_t seed, bool steady)
        : ratio_(1.0 + ppm * 1e-6),
          delay_(delay),
          noise_rms_(noise_rms),
          speech_(seed),
          steady_(steady),
          peak_(kFs) {}

    void next(std::size_t n, std::vector<float>& mic, std::vector<float>& ref) {
        mic.clear();
        ref.clear();
        for (std::size_t i = 0; i < n; ++i) {
            const double x = steady_ ? steady_noise_(rng_) : speech_.next();
            ref.push_back(static_cast<float>(x));
            const double y = peak_.b[0] / peak_.a[0] * x + s1_;
            s1_ = peak_.b[1] / peak_.a[0] * x - peak_.a[1] / peak_.a[0] * y + s2_;
            s2_ = peak_.b[2] / peak_.a[0] * x - peak_.a[2] / peak_.a[0] * y;
            heard_.push_back(static_cast<float>(y));
        }
        std::normal_distribution<float> room(0.0f, noise_rms_);
        for (std::size_t i = 0; i < n; ++i, ++m_) {
            const double p = static_cast<double>(m_) / ratio_ - delay_;
            const double whole = std::floor(p);
            const float s = p < 0.0
                                ? 0.0f
                                : tf::read_fractional(heard_.data(), heard_.size(),
                                                      static_cast<std::int64_t>(first_),
                                                      static_cast<std::int64_t>(whole), p - whole);
            mic.push_back(s + room(rng_));
        }
        const double oldest = static_cast<double>(m_) / ratio_ - delay_ - 4096.0;
        if (oldest > static_cast<double>(first_ + (1u << 20))) {
            const auto drop = std::min(
                heard_.size(), static_cast<std::size_t>(oldest) - static_cast<std::size_t>(first_));
            heard_.erase(heard_.begin(), heard_.begin() + static_cast<std::ptrdiff_t>(drop));
            first_ += drop;
        }
    }

    const test::LoopPeak& peak() const { return peak_; }

  private:
    double ratio_;
    double delay_;
    float noise_rms_;
    Speech speech_;
    bool steady_;
    std::normal_distribution<double> steady_noise_{0.0, 0.1};
    test::LoopPeak peak_;
    double s1_ = 0.0, s2_ = 0.0;  // the peak's state (transposed direct form II)
    std::vector<float> heard_;    // element 0 is sample first_
    std::uint64_t first_ = 0;
    std::uint64_t m_ = 0;
    std::mt19937 rng_{5};
};

// The run's analysis of the programme, a pass of 20 ms at a time.
class ProgrammeRun {
  public:
    ProgrammeRun(double ppm, std::uint32_t seed, bool steady = false)
        : room_(ppm, kPath, kRoomNoise, seed, steady) {
        CoreSettings s;
        s.delay_ms = static_cast<float>(kSet / kFs * 1000.0);
        s.ref_internal = false;
        s.average_secs = 3.0f;
        core_.emplace(std::move(s), static_cast<float>(kFs), false, std::nullopt, now_);
    }

    // One more pass; the accumulated curve's largest miss from the path's own when the pass drew
    // it, in dB, over the points drawn with confidence 0.5 or more (1e9 when no point has that
    // much).
    std::optional<double> pass() {
        now_ += 20ms;
        room_.next(960, mic_, ref_);
        const PassOutput out = core_->pass({.mic = &mic_, .ref = &ref_}, now_);
        if (!out.full) return std::nullopt;
        double worst = 0.0;
        bool any = false;
        for (const tf::Point& p : out.full->accumulated) {
            if (p.freq < 100.0f || p.freq > 16000.0f || !(p.coherence >= 0.5f)) continue;
            any = true;
            const double d = p.mag_db - 20.0 * std::log10(std::abs(room_.peak().at(p.freq, kFs)));
            worst = std::max(worst, std::isfinite(d) ? std::fabs(d) : 1e9);
        }
        return any ? worst : 1e9;
    }

    const RunCore& core() const { return *core_; }

  private:
    SpeechRoom room_;
    Clock::Mono now_ = kStart;
    std::optional<RunCore> core_;
    std::vector<float> mic_;
    std::vector<float> ref_;
};

// The same programme under +50 ppm and on one clock, side by side: the drifted run draws its
// accumulated curve by 10 s, never goes blank once drawn, and from 10 s on keeps it within 0.2 dB
// of the path's own, or no further off than the one on one clock at that moment. The worst points
// on one clock lie under 300 Hz, between the voice's first harmonics, where the reference holds
// little: 0.2-0.4 dB off at 10 s and fading as frames come (above 300 Hz both read within 0.2 dB).
// There the two runs' frames, cut at other samples, differ by up to 0.09 dB (175 Hz at 40 s): the
// drifted one may stand 0.15 dB past the one on one clock.
//
// Seeds 3, 5, 6, 8 and 11 once left the follower too few frames to follow by 10 s (a voice's
// frames, as narrow as a sweep's, measured nothing): followed from 10.7-22.8 s, 0.89-1.52 dB off
// (seed 3 blank at 18.9 s).
TEST(ProgrammeUnderDrift, IsMeasuredAsOnOneClockFromTenSeconds) {
    constexpr double kRuns = 0.15;
    for (const std::uint32_t seed : {3u, 4u, 5u, 6u, 8u, 9u, 11u, 12u}) {
        SCOPED_TRACE(seed);
        ProgrammeRun drifted(50.0, seed);
        ProgrammeRun one_clock(0.0, seed);
        // When the drifted run first draws its accumulated curve, and the first pass after that
        // it shows none; the pass where it stands furthest past what it may from 10 s: its miss,
        // when, and the one clock's miss then.
        std::optional<double> drawn_at;
        std::optional<double> blank_at;
        std::optional<double> past;
        double worst = 0.0;
        double worst_at = 0.0;
        double clock_then = 0.0;
        std::optional<double> miss;
        std::optional<double> clock_miss;
        for (int pass = 1; pass <= 3000; ++pass) {  // 60 s
            if (const auto d = drifted.pass()) miss = d;
            if (const auto c = one_clock.pass()) clock_miss = c;
            const double t = pass * 0.02;
            if (miss && *miss < 1e9 && !drawn_at) drawn_at = t;
            if (drawn_at && *miss >= 1e9 && !blank_at) blank_at = t;
            if (t < 10.0 || !clock_miss || !drawn_at) continue;
            const double over = *miss - std::max(0.2, *clock_miss + kRuns);
            if (!past || over > *past) {
                past = over;
                worst = *miss;
                worst_at = t;
                clock_then = *clock_miss;
            }
        }
        std::printf(
            "seed %u: drawn from %.1f s, worst %.2f dB at %.1f s (one clock %.2f dB then)\n", seed,
            drawn_at.value_or(-1.0), worst, worst_at, clock_then);
        ASSERT_TRUE(drawn_at) << "never drawn";
        EXPECT_LE(*drawn_at, 10.0);
        EXPECT_FALSE(blank_at) << "blank at " << blank_at.value_or(0.0) << " s";
        ASSERT_TRUE(past);
        EXPECT_LE(*past, 0.0) << worst << " dB at " << worst_at << " s";
    }
}

// A steady programme settles its line on the arrival as pink does: once settled, the kept
// streams go and no pass reads frames again (each read again costs a pass 40-60 ms). Before, a
// voice's frames measured too seldom for a stretch to ripen, the line never settled, and every
// new stretch placed it again and read again, every 1-6 s for the whole run.
TEST(ProgrammeUnderDrift, LineSettlesAndReadsAgainNoMore) {
    for (const std::uint32_t seed : {4u, 6u}) {
        SCOPED_TRACE(seed);
        test::LogCapture log{"Karvelt::engine::analyzer"};
        ProgrammeRun run(50.0, seed);
        std::optional<double> settled_at;
        std::size_t again = 0;
        std::size_t again_settled = 0;
        std::size_t seen = 0;
        for (int pass = 1; pass <= 3000; ++pass) {  // 60 s
            run.pass();
            const auto lines = log.texts();
            for (; seen < lines.size(); ++seen) {
                if (lines[seen].find("frames read again along the followed line") ==
                    std::string::npos)
                    continue;
                ++again;
                if (settled_at) ++again_settled;
            }
            if (!settled_at && run.core().follower().settled()) settled_at = pass * 0.02;
        }
        std::printf("seed %u: settled at %.1f s, %zu reads again, %zu after settling\n", seed,
                    settled_at.value_or(-1.0), again, again_settled);
        ASSERT_TRUE(settled_at) << again << " reads again in 60 s";
        EXPECT_LE(*settled_at, 15.0);
        EXPECT_EQ(again_settled, 0u);
    }
}

// Once the drift is followed, the frames read before are read again along the line: the curve
// drawn goes on being drawn as the line is placed and moved onto the arrival, for programme and
// steady noise alike, whichever way the clocks drift. (It used to go blank for the seconds the
// longest layer took to average again.)
TEST(ProgrammeUnderDrift, CurveDrawnOnceStaysDrawnAsTheLineIsPlaced) {
    struct Case {
        bool steady;
        double ppm;
    };
    for (const Case c : {Case{false, 50.0}, Case{false, -50.0}, Case{true, 50.0},
                         Case{true, -100.0}, Case{true, 200.0}}) {
        SCOPED_TRACE(testing::Message() << (c.steady ? "noise" : "speech") << " at " << c.ppm);
        ProgrammeRun run(c.ppm, 4, c.steady);
        std::optional<double> drawn_at;
        std::optional<double> blank_at;
        std::optional<double> miss;
        bool followed = false;
        for (int pass = 1; pass <= 1000; ++pass) {  // 20 s
            if (const auto d = run.pass()) miss = d;
            const double t = pass * 0.02;
            followed = followed || run.core().follower().following();
            if (miss && *miss < 1e9 && !drawn_at) drawn_at = t;
            if (drawn_at && *miss >= 1e9 && !blank_at) blank_at = t;
        }
        EXPECT_TRUE(followed) << "the drift was never followed";
        ASSERT_TRUE(drawn_at) << "never drawn";
        EXPECT_FALSE(blank_at) << "drawn from " << *drawn_at << " s, blank at " << *blank_at
                               << " s";
    }
}

}  // namespace
}  // namespace kv::analyzer
