// Sanitising, input choice and change flags of the engine's settings record.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "settings/engine.hpp"

namespace kv::settings {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(EngineSettingsDefaults, InputAndLegacyChannel) {
    const EngineSettings d = EngineSettings::defaults();
    EXPECT_EQ(d.spl_input, (Input{"", "", "", 0, 48000, ""}));
    EXPECT_EQ(d.out_channels, std::vector<std::uint64_t>{0});
    EXPECT_EQ(d.out_channel, EngineSettings::kNoChannel);
    EXPECT_EQ(d.target, project::Curve::LivePa);
    // The record the engine runs on when nothing was stored is already in range.
    EngineSettings sanitized = d;
    sanitized.sanitize();
    EXPECT_EQ(sanitized, d);
}

struct FloatRule {
    const char* field;
    float EngineSettings::*member;
    float in;
    float out;
};

class SanitizeFloat : public testing::TestWithParam<FloatRule> {};

TEST_P(SanitizeFloat, ClampsOrReplaces) {
    const FloatRule& r = GetParam();
    EngineSettings s;
    s.*r.member = r.in;
    s.sanitize();
    EXPECT_EQ(s.*r.member, r.out) << r.field << " from " << r.in;
}

using E = EngineSettings;
INSTANTIATE_TEST_SUITE_P(
    EveryClampedField, SanitizeFloat,
    testing::Values(
        FloatRule{"average_secs", &E::average_secs, 0.0f, 0.1f},
        FloatRule{"average_secs", &E::average_secs, 0.1f, 0.1f},
        FloatRule{"average_secs", &E::average_secs, 60.0f, 60.0f},
        FloatRule{"average_secs", &E::average_secs, 61.0f, 60.0f},
        FloatRule{"average_secs", &E::average_secs, kNaN, 3.0f},
        FloatRule{"average_secs", &E::average_secs, kInf, 3.0f},
        FloatRule{"average_secs", &E::average_secs, -kInf, 3.0f},
        FloatRule{"coherence_threshold", &E::coherence_threshold, 1.5f, 1.0f},
        FloatRule{"coherence_threshold", &E::coherence_threshold, -0.1f, 0.0f},
        FloatRule{"coherence_threshold", &E::coherence_threshold, 0.55f, 0.55f},
        FloatRule{"coherence_threshold", &E::coherence_threshold, kNaN, 0.7f},
        FloatRule{"coherence_threshold", &E::coherence_threshold, kInf, 0.7f},
        FloatRule{"sweep_secs", &E::sweep_secs, 0.4f, 0.5f},
        FloatRule{"sweep_secs", &E::sweep_secs, 30.0f, 30.0f},
        FloatRule{"sweep_secs", &E::sweep_secs, 31.0f, 30.0f},
        FloatRule{"sweep_secs", &E::sweep_secs, kNaN, 4.0f},
        FloatRule{"sweep_secs", &E::sweep_secs, -kInf, 4.0f},
        FloatRule{"sine_hz", &E::sine_hz, 5.0f, 10.0f},
        FloatRule{"sine_hz", &E::sine_hz, 25000.0f, 20000.0f},
        FloatRule{"sine_hz", &E::sine_hz, kInf, 1000.0f},
        FloatRule{"gen_db", &E::gen_db, -70.0f, -60.0f},
        FloatRule{"gen_db", &E::gen_db, 3.0f, 0.0f}, FloatRule{"gen_db", &E::gen_db, kNaN, -20.0f},
        FloatRule{"spl_peak_decay", &E::spl_peak_decay, -1.0f, 0.0f},
        FloatRule{"spl_peak_decay", &E::spl_peak_decay, 101.0f, 100.0f},
        FloatRule{"spl_peak_decay", &E::spl_peak_decay, kInf, 6.0f},
        FloatRule{"spl_offset_db", &E::spl_offset_db, -201.0f, -200.0f},
        FloatRule{"spl_offset_db", &E::spl_offset_db, 201.0f, 200.0f},
        FloatRule{"spl_offset_db", &E::spl_offset_db, kNaN, 0.0f},
        // +inf is the longest delay here, but no latency at all below.
        FloatRule{"delay_ms", &E::delay_ms, kNaN, 0.0f},
        FloatRule{"delay_ms", &E::delay_ms, kInf, 500.0f},
        FloatRule{"delay_ms", &E::delay_ms, -kInf, 0.0f},
        FloatRule{"delay_ms", &E::delay_ms, -5.0f, 0.0f},
        FloatRule{"delay_ms", &E::delay_ms, 600.0f, 500.0f},
        FloatRule{"delay_ms", &E::delay_ms, 12.5f, 12.5f},
        FloatRule{"latency_ms", &E::latency_ms, kInf, 0.0f},
        FloatRule{"latency_ms", &E::latency_ms, -kInf, 0.0f},
        FloatRule{"latency_ms", &E::latency_ms, kNaN, 0.0f},
        FloatRule{"latency_ms", &E::latency_ms, 501.0f, 500.0f},
        FloatRule{"bass_db", &E::bass_db, -1.0f, 0.0f},
        FloatRule{"bass_db", &E::bass_db, 21.0f, 20.0f},
        FloatRule{"bass_db", &E::bass_db, kNaN, 6.0f},
        FloatRule{"temperature_c", &E::temperature_c, -31.0f, -30.0f},
        FloatRule{"temperature_c", &E::temperature_c, 51.0f, 50.0f},
        FloatRule{"temperature_c", &E::temperature_c, kNaN, 20.0f},
        FloatRule{"humidity_pct", &E::humidity_pct, -1.0f, 0.0f},
        FloatRule{"humidity_pct", &E::humidity_pct, 101.0f, 100.0f},
        FloatRule{"humidity_pct", &E::humidity_pct, kInf, 50.0f},
        // The window length snaps to the nearest choice; a tie keeps the smaller one.
        FloatRule{"cycles", &E::cycles, -3.0f, 0.0f}, FloatRule{"cycles", &E::cycles, 0.0f, 0.0f},
        FloatRule{"cycles", &E::cycles, 0.5f, 4.0f}, FloatRule{"cycles", &E::cycles, 5.0f, 4.0f},
        FloatRule{"cycles", &E::cycles, 7.0f, 6.0f}, FloatRule{"cycles", &E::cycles, 12.0f, 10.0f},
        FloatRule{"cycles", &E::cycles, 13.0f, 10.0f},
        FloatRule{"cycles", &E::cycles, 14.0f, 16.0f},
        FloatRule{"cycles", &E::cycles, 20.0f, 16.0f},
        FloatRule{"cycles", &E::cycles, 100.0f, 24.0f},
        FloatRule{"cycles", &E::cycles, 1000.0f, 24.0f},
        FloatRule{"cycles", &E::cycles, kInf, 4.0f}, FloatRule{"cycles", &E::cycles, kNaN, 0.0f},
        FloatRule{"cycles", &E::cycles, -kInf, 0.0f}));

TEST(SanitizeIntegers, RatesAndMeterLengthsOutsideTheirSetsTakeTheDefault) {
    struct Case {
        std::uint32_t rate;
        std::uint32_t kept;
    };
    for (const Case c : {Case{7999, 48000}, Case{8000, 8000}, Case{44100, 44100},
                         Case{768000, 768000}, Case{768001, 48000}, Case{0, 48000}}) {
        EngineSettings s;
        s.sample_rate = c.rate;
        s.spl_input.sample_rate = c.rate;
        s.sanitize();
        EXPECT_EQ(s.sample_rate, c.kept) << c.rate;
        EXPECT_EQ(s.spl_input.sample_rate, c.kept) << c.rate;
    }
    struct Fft {
        std::uint64_t n;
        std::uint64_t kept;
    };
    for (const Fft c : {Fft{4096, 8192}, Fft{8192, 8192}, Fft{16384, 16384}, Fft{32768, 32768},
                        Fft{65536, 8192}, Fft{0, 8192}, Fft{10000, 8192}}) {
        EngineSettings s;
        s.spl_fft = c.n;
        s.sanitize();
        EXPECT_EQ(s.spl_fft, c.kept) << c.n;
    }
}

// A value no variant names (a record built from raw bytes) reads the clocks from the set-up.
TEST(SanitizeClocks, AValueOutsideTheVariantsIsAuto) {
    struct Case {
        std::uint8_t raw;
        Clocks kept;
    };
    for (const Case c : {Case{0, Clocks::Auto}, Case{1, Clocks::One}, Case{2, Clocks::Two},
                         Case{3, Clocks::Auto}, Case{255, Clocks::Auto}}) {
        EngineSettings s;
        s.clocks = static_cast<Clocks>(c.raw);
        s.sanitize();
        EXPECT_EQ(s.clocks, c.kept) << int{c.raw};
    }
}

TEST(SanitizeOutputChannels, SortedUniqueBelow256AndTheLegacyChannelWins) {
    struct Case {
        std::vector<std::uint64_t> list;
        std::uint64_t legacy;
        std::vector<std::uint64_t> out;
    };
    const std::uint64_t none = EngineSettings::kNoChannel;
    const std::vector<Case> cases = {
        {{5, 256, 3, 5, 2000, 0, 1000000}, none, {0, 3, 5}},
        {{}, none, {}},
        {{255, 255}, none, {255}},
        {{0, 1}, 2, {2}},
        {{5, 6}, 3, {3}},
        {{}, 3, {3}},
        {{0}, 2000, {}},
        {{0}, 256, {}},
    };
    for (const Case& c : cases) {
        EngineSettings s;
        s.out_channels = c.list;
        s.out_channel = c.legacy;
        s.sanitize();
        EXPECT_EQ(s.out_channels, c.out);
        EXPECT_EQ(s.out_channel, none);
    }
}

TEST(SanitizeLeavesTheRest, TextsChannelsSwitchesEnumsAndLeqTimes) {
    EngineSettings s;
    s.host = "WASAPI";  // another platform's host stays as text; opening it fails later
    s.device = "wasapi:{0.0.1.00000000}";
    s.device_name = "Mic";
    s.mic_channel = 4000;
    s.ref_channel = std::numeric_limits<std::uint64_t>::max() - 1;
    s.mic_invert = true;
    s.ref_internal = true;
    s.view = View::Spl;
    s.spl_response = Response::Slow;
    s.signal = tf::Signal::Chirp;
    s.target.reset();
    s.spl_leq_short_secs = 0;
    s.spl_leq_long_secs = std::numeric_limits<std::uint32_t>::max();
    s.spl_input = Input{"ALSA", "alsa:hw:1", "USB", 7, 96000, "/abs/cal.txt"};
    s.find_on_start = true;
    s.stop_on_capture = true;
    s.accumulate = false;
    s.clocks = Clocks::Two;
    const EngineSettings before = s;
    s.sanitize();
    EXPECT_EQ(s, before);
}

// A sweep layer holds several buffers of its period: the period is bounded whatever rate is
// asked for, while 30 s stays possible at the usual rates.
TEST(SanitizeSweepLength, PeriodStaysWithinTheAnalyzersBound) {
    const auto bound = static_cast<float>(EngineSettings::kMaxSweepSamples);
    for (std::uint32_t rate : {8000u, 44100u, 48000u, 88200u, 96000u, 176400u, 192000u, 352800u,
                               384000u, 705600u, 768000u}) {
        EngineSettings s;
        s.sample_rate = rate;
        s.sweep_secs = 30.0f;
        s.sanitize();
        const float fs = static_cast<float>(rate);
        if (s.sweep_secs < 30.0f) {
            // Shortened exactly to the bound, never below it.
            EXPECT_EQ(std::trunc(fs * s.sweep_secs), bound) << rate;
        } else {
            EXPECT_LE(std::trunc(fs * s.sweep_secs), bound) << rate;
        }
    }
    struct Case {
        std::uint32_t rate;
        float secs;
        float out;
    };
    for (const Case c :
         {Case{48000, 30.0f, 30.0f}, Case{44100, 30.0f, 30.0f}, Case{96000, 30.0f, 15.0f},
          Case{768000, 30.0f, 1.875f}, Case{768000, 1.0f, 1.0f}, Case{192000, 4.0f, 4.0f}}) {
        EngineSettings s;
        s.sample_rate = c.rate;
        s.sweep_secs = c.secs;
        s.sanitize();
        EXPECT_EQ(s.sweep_secs, c.out) << c.rate << " Hz, " << c.secs << " s";
    }
}

TEST(InputChoice, EachViewReadsAndWritesOnlyItsOwnSixFields) {
    const Input chosen{"PulseAudio", "pulse:alsa_input.usb", "USB mic", 3, 96000, "umik.txt"};
    EngineSettings s;
    s.device_name = "before";
    s.mic_invert = true;

    EngineSettings transfer = s;
    transfer.set_input(false, chosen);
    EXPECT_EQ(transfer.input(false), chosen);
    EXPECT_EQ(transfer.host, "PulseAudio");
    EXPECT_EQ(transfer.device, "pulse:alsa_input.usb");
    EXPECT_EQ(transfer.device_name, "USB mic");
    EXPECT_EQ(transfer.mic_channel, 3u);
    EXPECT_EQ(transfer.sample_rate, 96000u);
    EXPECT_EQ(transfer.mic_cal_path, "umik.txt");
    EXPECT_EQ(transfer.spl_input, s.spl_input);
    EXPECT_TRUE(transfer.mic_invert);

    EngineSettings spl = s;
    spl.set_input(true, chosen);
    EXPECT_EQ(spl.input(true), chosen);
    EXPECT_EQ(spl.spl_input, chosen);
    EXPECT_EQ(spl.input(false), s.input(false));
    EngineSettings only_spl_changed = s;
    only_spl_changed.spl_input = chosen;
    EXPECT_EQ(spl, only_spl_changed);
}

struct ChangeCase {
    const char* what;
    std::function<void(EngineSettings&)> change;
    std::set<int> flags;
};

TEST(ChangeFlags, EachFieldSetsItsOwnFlagOrNone) {
    const std::vector<ChangeCase> cases = {
        {"nothing", [](E&) {}, {}},
        {"view", [](E& e) { e.view = View::Spl; }, {0}},
        {"host", [](E& e) { e.host = "ALSA"; }, {1}},
        {"device", [](E& e) { e.device = "alsa:hw:0"; }, {1}},
        {"mic_channel", [](E& e) { e.mic_channel = 2; }, {1}},
        {"mic_invert", [](E& e) { e.mic_invert = true; }, {1}},
        {"ref_channel", [](E& e) { e.ref_channel = 0; }, {1}},
        {"ref_internal", [](E& e) { e.ref_internal = true; }, {1}},
        {"clocks", [](E& e) { e.clocks = Clocks::One; }, {1}},
        {"out_device", [](E& e) { e.out_device = "alsa:hw:1"; }, {1}},
        {"out_channels added", [](E& e) { e.out_channels.push_back(1); }, {1}},
        {"out_channels order",
         [](E& e) {
             e.out_channels = {1, 0};
         },
         {1}},
        {"sample_rate", [](E& e) { e.sample_rate = 96000; }, {1}},
        {"average_secs", [](E& e) { e.average_secs = 2.0f; }, {1}},
        {"coherence_threshold", [](E& e) { e.coherence_threshold = 0.5f; }, {1}},
        {"mic_cal_path", [](E& e) { e.mic_cal_path = "cal.txt"; }, {1}},
        {"signal", [](E& e) { e.signal = tf::Signal::Pink; }, {2}},
        {"gen_db", [](E& e) { e.gen_db = -10.0f; }, {2}},
        {"sine_hz", [](E& e) { e.sine_hz = 440.0f; }, {2}},
        {"sweep_secs", [](E& e) { e.sweep_secs = 2.0f; }, {2}},
        {"accumulate", [](E& e) { e.accumulate = false; }, {3}},
        {"cycles", [](E& e) { e.cycles = 8.0f; }, {4}},
        {"spl_input.host", [](E& e) { e.spl_input.host = "ALSA"; }, {5}},
        {"spl_input.device", [](E& e) { e.spl_input.device = "alsa:hw:2"; }, {5}},
        {"spl_input.device_name", [](E& e) { e.spl_input.device_name = "Other"; }, {5}},
        {"spl_input.mic_channel", [](E& e) { e.spl_input.mic_channel = 1; }, {5}},
        {"spl_input.sample_rate", [](E& e) { e.spl_input.sample_rate = 44100; }, {5}},
        {"spl_input.mic_cal_path", [](E& e) { e.spl_input.mic_cal_path = "c.txt"; }, {5}},
        {"spl_fft", [](E& e) { e.spl_fft = 16384; }, {5}},
        {"spl_response", [](E& e) { e.spl_response = Response::Slow; }, {6}},
        {"spl_peak_decay", [](E& e) { e.spl_peak_decay = 3.0f; }, {7}},
        {"spl_leq_short_secs", [](E& e) { e.spl_leq_short_secs = 10; }, {8}},
        {"spl_leq_long_secs", [](E& e) { e.spl_leq_long_secs = 60; }, {8}},
        {"device_name", [](E& e) { e.device_name = "Renamed"; }, {}},
        {"delay_ms", [](E& e) { e.delay_ms = 5.0f; }, {}},
        {"latency_ms", [](E& e) { e.latency_ms = 5.0f; }, {}},
        {"temperature_c", [](E& e) { e.temperature_c = 30.0f; }, {}},
        {"humidity_pct", [](E& e) { e.humidity_pct = 80.0f; }, {}},
        {"spl_offset_db", [](E& e) { e.spl_offset_db = 100.0f; }, {}},
        {"find_on_start", [](E& e) { e.find_on_start = true; }, {}},
        {"stop_on_capture", [](E& e) { e.stop_on_capture = true; }, {}},
        {"out_channel", [](E& e) { e.out_channel = 4; }, {}},
        {"target", [](E& e) { e.target = project::Curve::Flat; }, {}},
        {"bass_db", [](E& e) { e.bass_db = 3.0f; }, {}},
        {"view and generator",
         [](E& e) {
             e.view = View::Spl;
             e.sine_hz = 100.0f;
         },
         {0, 2}},
    };
    for (const ChangeCase& c : cases) {
        const EngineSettings old_settings;
        EngineSettings changed = old_settings;
        c.change(changed);
        const EngineSettings& new_settings = changed;
        // The flags say what differs, whichever record is the older one.
        for (const auto& [a, b] :
             {std::pair{&old_settings, &new_settings}, std::pair{&new_settings, &old_settings}}) {
            const auto flags = EngineSettings::changes(*a, *b).flags();
            for (int i = 0; i < 9; ++i) {
                EXPECT_EQ(flags[static_cast<std::size_t>(i)], c.flags.contains(i))
                    << c.what << ": flag " << i;
            }
        }
    }
}

TEST(OverlongTexts, EachTextFieldIsHeldToItsLimit) {
    const std::string e_acute = "\xc3\xa9";
    auto repeat = [](const std::string& piece, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i)
            out += piece;
        return out;
    };
    struct Case {
        const char* what;
        std::function<void(EngineSettings&)> set;
        const char* named;  // empty: within its limit
    };
    const Case cases[] = {
        {"a name of 1024 characters", [](EngineSettings& s) { s.device_name.assign(1024, 'x'); },
         ""},
        {"a name of 1024 two-byte characters",
         [&](EngineSettings& s) { s.device = repeat(e_acute, 1024); }, ""},
        {"a path of 4096 bytes", [](EngineSettings& s) { s.mic_cal_path.assign(4096, 'p'); }, ""},
        {"host", [](EngineSettings& s) { s.host.assign(1025, 'x'); },
         "host holds 1025 characters, more than the 1024 it may hold"},
        {"device", [&](EngineSettings& s) { s.device = repeat(e_acute, 1025); },
         "device holds 1025 characters, more than the 1024 it may hold"},
        {"device_name", [](EngineSettings& s) { s.device_name.assign(1025, 'x'); },
         "device_name holds 1025 characters, more than the 1024 it may hold"},
        {"out_device", [](EngineSettings& s) { s.out_device.assign(14 << 20, '\x01'); },
         "out_device holds 14680064 characters, more than the 1024 it may hold"},
        {"spl_input.host", [](EngineSettings& s) { s.spl_input.host.assign(1025, 'x'); },
         "spl_input.host holds 1025 characters, more than the 1024 it may hold"},
        {"spl_input.device", [](EngineSettings& s) { s.spl_input.device.assign(1025, 'x'); },
         "spl_input.device holds 1025 characters, more than the 1024 it may hold"},
        {"spl_input.device_name",
         [](EngineSettings& s) { s.spl_input.device_name.assign(1025, 'x'); },
         "spl_input.device_name holds 1025 characters, more than the 1024 it may hold"},
        {"mic_cal_path in bytes, not characters",
         [&](EngineSettings& s) { s.mic_cal_path = repeat(e_acute, 2049); },
         "mic_cal_path holds 4098 bytes, more than the 4096 it may hold"},
        {"spl_input.mic_cal_path",
         [](EngineSettings& s) { s.spl_input.mic_cal_path.assign(4097, 'p'); },
         "spl_input.mic_cal_path holds 4097 bytes, more than the 4096 it may hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineSettings s;
        c.set(s);
        EXPECT_EQ(s.overlong_text().value_or(""), c.named);
    }
    EXPECT_FALSE(EngineSettings::defaults().overlong_text());
}

}  // namespace
}  // namespace kv::settings
