// Console plans: the exact command text and notes for each kind of target, part and strip.
#include "export/wing_plan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kv::exports {
namespace {

using project::Band;
using project::BandKind;
using project::FilterKind;
using project::Parts;
using project::Source;

// A strip with no bands, both filters off, the shaping off and the parametric EQ in.
Source plain() {
    Source s = Source::named("Mains");
    s.bands.clear();
    return s;
}

Band peak(float hz, float gain, float q) {
    return Band{hz, gain, q, true, BandKind::Peak};
}

// Peaks at 100·k Hz with k − 4 dB and Q 2 (2.5 on the console), k = 1 … n.
Source with_peaks(int n) {
    Source s = plain();
    for (int k = 1; k <= n; ++k)
        s.bands.push_back(peak(100.0f * k, static_cast<float>(k - 4), 2.0f));
    return s;
}

constexpr Parts kNone{false, false, false, false, false, false, false};
constexpr Parts kEq{true, false, false, false, false, false, false};
constexpr Parts kHp{false, false, false, true, false, false, false};
constexpr Parts kDelay{false, false, false, false, false, true, false};
constexpr Parts kPolarity{false, false, false, false, false, false, true};

struct Case {
    const char* what;
    Source strip;
    std::string target;
    Parts parts;
    std::string text;  // empty: `error` expected
    std::vector<std::string> notes;
    std::string error{};
};

void check(const Case& c) {
    SCOPED_TRACE(c.what);
    const auto plan = wing_plan(c.strip, c.target, c.parts);
    if (c.text.empty()) {
        ASSERT_FALSE(plan) << plan->text;
        EXPECT_EQ(plan.error(), c.error);
        return;
    }
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->text, c.text);
    EXPECT_EQ(plan->notes, c.notes);
}

std::vector<Case> filter_cases() {
    Source hp80 = plain();
    hp80.hp = {true, FilterKind::LinkwitzRiley, 24, 80.0f};
    Source hp80_off = hp80;
    hp80_off.hp.on = false;
    Source hp100 = plain();
    hp100.hp = {true, FilterKind::LinkwitzRiley, 24, 100.0f};
    Source both = plain();
    both.hp = {true, FilterKind::Butterworth, 12, 5.0f};
    both.lp = {true, FilterKind::GalileoElliptic, 48, 30000.0f};
    Source shelved = plain();
    shelved.hp = {true, FilterKind::GalileoHp, 12, 3000.0f};
    shelved.lp = {true, FilterKind::GalileoLp, 12, 30.0f};
    shelved.bands = {{80.0f, 4.0f, 0.7f, true, BandKind::LowShelf},
                     {9000.0f, -2.0f, 0.7f, true, BandKind::HighShelf}};
    const Parts eq_hp_lp{true, false, false, true, true, false, false};
    return {
        {"channel high pass as low cut",
         hp80,
         "ch 1",
         kHp,
         "/ch.1.flt.lc=1,lcf=80.000",
         {"HP as Wing low cut, its slope not LR 24 dB/oct"}},
        {"channel high pass off", hp80_off, "ch 1", kHp, "/ch.1.flt.lc=0,lcf=80.000", {}},
        {"bus high pass as the EQ's low cut",
         hp100,
         "bus 3",
         kHp,
         "/bus.3.eq.on=1,/bus.3.eq.leq=CUT,lf=100.000,lg=0",
         {"HP as Wing low cut, its slope not LR 24 dB/oct"}},
        {"channel filters clamped, then an EQ without them",
         both,
         "ch 2",
         eq_hp_lp,
         "/ch.2.flt.lc=1,lcf=20.000,/ch.2.flt.hc=1,hcf=20000.000,"
         "/ch.2.eq.on=1,mdl=STD,mix=100,/ch.2.eq.leq=PEQ,lg=0,/ch.2.eq.heq=PEQ,hg=0,"
         "/ch.2.eq.1g=0,/ch.2.eq.2g=0,/ch.2.eq.3g=0,/ch.2.eq.4g=0",
         {"HP as Wing low cut, its slope not BW 12 dB/oct",
          "LP as Wing high cut, its slope not ell 48 dB/oct"}},
        {"cuts on a matrix take the outer bands and drop the shelves",
         shelved,
         "mtx 8",
         eq_hp_lp,
         "/mtx.8.eq.on=1,mdl=STD,mix=100,tilt=0,/mtx.8.eq.leq=CUT,lf=2000.000,lg=0,"
         "/mtx.8.eq.heq=CUT,hf=50.000,hg=0,/mtx.8.eq.1g=0,/mtx.8.eq.2g=0,/mtx.8.eq.3g=0,"
         "/mtx.8.eq.4g=0,/mtx.8.eq.5g=0,/mtx.8.eq.6g=0",
         {"HP as Wing low cut, its slope not 2nd 12 dB/oct",
          "low shelf dropped (HP uses Wing's low band; fit with Shelves off)",
          "LP as Wing high cut, its slope not lp 12 dB/oct",
          "high shelf dropped (LP uses Wing's high band; fit with Shelves off)"}},
    };
}

TEST(WingPlan, Filters) {
    for (const Case& c : filter_cases())
        check(c);
}

TEST(WingPlan, EqBands) {
    Source two = with_peaks(2);
    Source seven = with_peaks(7);
    Source clamps = plain();
    clamps.bands = {peak(10.0f, 18.0f, 20.0f), peak(30000.0f, -20.0f, 0.2f)};
    Source flat = with_peaks(3);
    flat.peq = false;
    flat.bands[0].gain_db = 18.0f;  // out of use with the parametric EQ: no note either
    Source shelves = plain();
    shelves.bands = {{5.0f, 4.0f, 0.7f, true, BandKind::LowShelf},
                     {60.0f, 1.0f, 0.7f, true, BandKind::LowShelf},
                     {30000.0f, -2.0f, 0.7f, true, BandKind::HighShelf},
                     {2000.0f, 6.0f, 0.7f, false, BandKind::HighShelf},
                     peak(1000.0f, 1.0f, 1.0f)};
    shelves.shaping.on = true;
    const std::string bus_neutral =
        "/bus.1.eq.on=0,mdl=STD,mix=100,tilt=0,/bus.1.eq.leq=PEQ,lg=0,/bus.1.eq.heq=PEQ,hg=0,"
        "/bus.1.eq.1g=0,/bus.1.eq.2g=0,/bus.1.eq.3g=0,/bus.1.eq.4g=0,/bus.1.eq.5g=0,"
        "/bus.1.eq.6g=0";
    const std::vector<Case> cases = {
        {"a channel has four numbered bands",
         two,
         "ch 1",
         kEq,
         "/ch.1.eq.on=1,mdl=STD,mix=100,/ch.1.eq.leq=PEQ,lg=0,/ch.1.eq.heq=PEQ,hg=0,"
         "/ch.1.eq.1g=-3.000,1f=100.000,1q=2.500,/ch.1.eq.2g=-2.000,2f=200.000,2q=2.500,"
         "/ch.1.eq.3g=0,/ch.1.eq.4g=0",
         {}},
        {"a seventh peak takes the spare low band",
         seven,
         "main 1",
         kEq,
         "/main.1.eq.on=1,mdl=STD,mix=100,tilt=0,/main.1.eq.leq=PEQ,lg=0,/main.1.eq.heq=PEQ,hg=0,"
         "/main.1.eq.1g=-3.000,1f=100.000,1q=2.500,/main.1.eq.2g=-2.000,2f=200.000,2q=2.500,"
         "/main.1.eq.3g=-1.000,3f=300.000,3q=2.500,/main.1.eq.4g=0.000,4f=400.000,4q=2.500,"
         "/main.1.eq.5g=1.000,5f=500.000,5q=2.500,/main.1.eq.6g=2.000,6f=600.000,6q=2.500,"
         "/main.1.eq.leq=PEQ,lg=3.000,lf=700.000,lq=2.500",
         {}},
        {"console limits",
         clamps,
         "bus 1",
         kEq,
         "/bus.1.eq.on=1,mdl=STD,mix=100,tilt=0,/bus.1.eq.leq=PEQ,lg=0,/bus.1.eq.heq=PEQ,hg=0,"
         "/bus.1.eq.1g=15.000,1f=20.000,1q=10.000,/bus.1.eq.2g=-15.000,2f=20000.000,2q=0.442,"
         "/bus.1.eq.3g=0,/bus.1.eq.4g=0,/bus.1.eq.5g=0,/bus.1.eq.6g=0",
         {"a band's gain held to the Wing's 15 dB"}},
        {"EQ without the parametric bands", flat, "bus 1", kEq, bus_neutral, {}},
        {"shelves, the first of each kind",
         shelves,
         "bus 1",
         kEq,
         "/bus.1.eq.on=1,mdl=STD,mix=100,tilt=0,/bus.1.eq.leq=SHV,lg=4.000,lf=20.000,lq=0.875,"
         "/bus.1.eq.heq=SHV,hg=-2.000,hf=20000.000,hq=0.875,/bus.1.eq.1g=1.000,1f=1000.000,"
         "1q=1.250,/bus.1.eq.2g=0,/bus.1.eq.3g=0,/bus.1.eq.4g=0,/bus.1.eq.5g=0,/bus.1.eq.6g=0",
         {"1 extra shelf band(s) dropped", "shaping not sent (no such block there)"}},
    };
    for (const Case& c : cases)
        check(c);

    // Nine peaks: the eighth takes the high band, the ninth stays behind.
    const auto nine = wing_plan(with_peaks(9), "main 1", kEq);
    ASSERT_TRUE(nine);
    EXPECT_TRUE(
        nine->text.ends_with(",/main.1.eq.leq=PEQ,lg=3.000,lf=700.000,lq=2.500,"
                             "/main.1.eq.heq=PEQ,hg=4.000,hf=800.000,hq=2.500"))
        << nine->text;
    EXPECT_EQ(nine->notes, std::vector<std::string>{"first 8 of 9 peaks"});
}

TEST(WingPlan, SparePeaksWithoutTheEqPart) {
    // The numbered bands take their peaks unsent; a spare outer band whose part is set sends the
    // next one, a spare band without its part takes one and sends nothing.
    const std::vector<Case> cases = {
        {"high pass part, seven peaks",
         with_peaks(7),
         "bus 2",
         kHp,
         "/bus.2.eq.leq=PEQ,lg=0,/bus.2.eq.leq=PEQ,lg=3.000,lf=700.000,lq=2.500",
         {}},
        {"low pass part, eight peaks",
         with_peaks(8),
         "bus 2",
         Parts{false, false, false, false, true, false, false},
         "/bus.2.eq.heq=PEQ,hg=0,/bus.2.eq.heq=PEQ,hg=4.000,hf=800.000,hq=2.500",
         {}},
    };
    for (const Case& c : cases)
        check(c);
}

TEST(WingPlan, DelayAndPolarity) {
    Source early = plain();
    early.delay_ms = -1.5f;
    Source late = plain();
    late.delay_ms = 2.5f;
    late.invert = true;
    Source zero = plain();
    zero.delay_ms = -0.0f;
    const Parts both{false, false, false, false, false, true, true};
    const std::vector<Case> cases = {
        {"negative delay on a bus", early, "bus 1", kDelay, "/bus.1.dly.on=0,m=0.00", {}},
        {"delay on a channel", late, "ch 1", kDelay, "/ch.1.in.set.dly=2.50", {}},
        {"delay and polarity on a bus",
         late,
         "bus 4",
         both,
         "/bus.4.dly.on=1,m=2.50,/bus.4.in.set.inv=1",
         {}},
        {"negative zero", zero, "main 2", kDelay, "/main.2.dly.on=0,m=0.00", {}},
        {"polarity on a matrix", early, "mtx 3", kPolarity, "/mtx.3.in.set.inv=0", {}},
    };
    for (const Case& c : cases)
        check(c);
}

TEST(WingPlan, Targets) {
    for (const char* accepted : {"ch +3", "ch 3 extra", "  ch\t03 ", "ch\u30003"}) {
        const auto plan = wing_plan(plain(), accepted, kPolarity);
        ASSERT_TRUE(plan) << accepted;
        EXPECT_EQ(plan->text, "/ch.3.in.set.inv=0") << accepted;
    }
    for (const char* edge : {"ch 40", "bus 16", "main 4", "mtx 8", "ch 1", "mtx 1"})
        EXPECT_TRUE(wing_plan(plain(), edge, kPolarity)) << edge;
    for (const char* refused :
         {"CH 1", "ch", "ch 0", "ch 41", "bus 17", "main 5", "mtx 9", "ch -1", "ch 1.5",
          "ch 4294967296", "ch\u200B1", "", "1 ch", "aux 1", "ch +", "ch 0x1"}) {
        const auto plan = wing_plan(plain(), refused, kPolarity);
        ASSERT_FALSE(plan) << refused;
        EXPECT_EQ(plan.error(), std::string("no such Wing target: ") + refused);
    }
}

TEST(WingPlan, Failures) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    Source off_nan = plain();
    off_nan.bands = {Band{1000.0f, nan, 1.0f, false, BandKind::Peak}};  // off, still checked
    Source hp_inf = plain();
    hp_inf.hp.hz = inf;
    Source delay_nan = plain();
    delay_nan.delay_ms = nan;
    const std::string nan_text = "Mains has a value that is not a number, not sent";
    const std::vector<Case> cases = {
        {"a bad target is reported before a bad value",
         off_nan,
         "ch 0",
         kEq,
         "",
         {},
         "no such Wing target: ch 0"},
        {"a band that is off", off_nan, "ch 1", kEq, "", {}, nan_text},
        {"a corner, even when not sent", hp_inf, "bus 1", kPolarity, "", {}, nan_text},
        {"the delay", delay_nan, "bus 1", kEq, "", {}, nan_text},
        {"nothing selected", with_peaks(3), "bus 1", kNone, "", {}, "nothing selected to send"},
        {"zone parts are not read here",
         with_peaks(3),
         "bus 1",
         Parts{false, true, true, false, false, false, false},
         "",
         {},
         "nothing selected to send"},
    };
    for (const Case& c : cases)
        check(c);
}

}  // namespace
}  // namespace kv::exports
