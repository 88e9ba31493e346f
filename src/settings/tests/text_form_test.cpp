// Text form of the settings records: what is written, what is read and what is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/tests/expected_texts.hpp"
#include "settings/text_form.hpp"

namespace kv::settings {
namespace {

using test::kDefaultEngineText;
using test::kDefaultWindowText;

EngineSettings read_engine(std::string_view text) {
    auto r = ron::from_str<EngineSettings>(text);
    EXPECT_TRUE(r.ok()) << text << "\n" << (r.ok() ? "" : r.error());
    return r.ok() ? *r : EngineSettings{};
}

TEST(EngineSettingsText, DefaultRecordPrettyTextIsExactAndReadsBackEqual) {
    auto text = ron::to_pretty(EngineSettings::defaults());
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, kDefaultEngineText);
    EXPECT_EQ(read_engine(*text), EngineSettings::defaults());
}

TEST(EngineSettingsText, CompactTextIsOneLineAndRoundTripsEveryField) {
    EngineSettings s;
    s.host = "PulseAudio";
    s.device = "pulse:alsa_input.usb-\"Mic\"";
    s.device_name = "Mic \u00e9";
    s.mic_channel = 3;
    s.mic_invert = true;
    s.ref_channel = 0;
    s.sample_rate = 96000;
    s.average_secs = 1.5f;
    s.coherence_threshold = 0.25f;
    s.view = View::Spl;
    s.spl_response = Response::Medium;
    s.spl_fft = 32768;
    s.spl_input = Input{"ALSA", "alsa:hw:1,0", "USB", 1, 44100, "C:\\cal\\umik.txt"};
    s.spl_peak_decay = 12.5f;
    s.spl_leq_short_secs = 1;
    s.spl_leq_long_secs = 3600;
    s.mic_cal_path = "/home/user/cal.txt";
    s.spl_offset_db = 112.25f;
    s.accumulate = false;
    s.find_on_start = true;
    s.stop_on_capture = true;
    s.cycles = 16.0f;
    s.delay_ms = 12.345f;
    s.latency_ms = 1.5f;
    s.temperature_c = -5.5f;
    s.humidity_pct = 80.0f;
    s.ref_internal = true;
    s.clocks = Clocks::Two;
    s.out_device = "alsa:hw:2";
    s.out_channels = {7, 0, 7};
    s.signal = tf::Signal::Chirp;
    s.sine_hz = 440.0f;
    s.sweep_secs = 2.5f;
    s.gen_db = -6.0f;
    s.target = project::Curve::Flat;
    s.bass_db = 3.0f;

    auto text = ron::to_string(s);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(text->find_first_of("\r\n"), std::string::npos) << *text;
    EXPECT_EQ(read_engine(*text), s);
    auto pretty = ron::to_pretty(s);
    ASSERT_TRUE(pretty.ok());
    EXPECT_EQ(read_engine(*pretty), s);
    EXPECT_NE(pretty->find("mic_cal_path: \"C:\\\\cal\\\\umik.txt\","), std::string::npos);
}

TEST(EngineSettingsText, MissingFieldsTakeDefaultsButTheChannelListStartsEmpty) {
    EngineSettings expected = EngineSettings::defaults();
    expected.out_channels.clear();
    EXPECT_EQ(read_engine("()"), expected);
    EXPECT_EQ(read_engine("EngineSettings()"), expected);
    EXPECT_EQ(read_engine(" // comment\n ( /* none */ ) \n"), expected);

    expected.host = "ALSA";
    EXPECT_EQ(read_engine("EngineSettings(host: \"ALSA\")"), expected);

    // Another platform's host name is only text here.
    expected.host = "ASIO";
    EXPECT_EQ(read_engine("(host: \"ASIO\",)"), expected);

    // Window fields of an older combined file are skipped.
    expected.host.clear();
    EXPECT_EQ(read_engine("(dark_mode: true, ui_size: Tiny, folded: [\"a\"], wing_parts: (eq: "
                          "true, hp: true, lp: true, delay: true, polarity: true))"),
              expected);

    EngineSettings nested = read_engine("(spl_input: ())");
    EXPECT_EQ(nested.spl_input, Input{});
    nested = read_engine("(spl_input: Input(mic_channel: 2))");
    EXPECT_EQ(nested.spl_input.mic_channel, 2u);
    EXPECT_EQ(nested.spl_input.sample_rate, 48000u);

    // A file from before the clocks were a setting reads them from the set-up; one that names
    // them keeps its choice.
    EXPECT_EQ(read_engine("(ref_internal: true, out_device: \"alsa:hw:2\")").clocks, Clocks::Auto);
    EXPECT_EQ(read_engine("(clocks: One)").clocks, Clocks::One);
    EXPECT_EQ(read_engine("(clocks: Two)").clocks, Clocks::Two);

    // Read as written; sanitising is the caller's.
    EXPECT_EQ(read_engine("(sample_rate: 1, average_secs: 1000.0, spl_fft: 100)").sample_rate, 1u);
    EXPECT_EQ(read_engine("(out_channels: [3, 1, 3])").out_channels,
              (std::vector<std::uint64_t>{3, 1, 3}));
}

TEST(EngineSettingsText, LegacyOutputChannelIsReadNeverWritten) {
    EngineSettings s = read_engine("(out_channel: 3)");
    EXPECT_TRUE(s.out_channels.empty());
    EXPECT_EQ(s.out_channel, 3u);
    s.sanitize();
    EXPECT_EQ(s.out_channels, std::vector<std::uint64_t>{3});
    EXPECT_EQ(s.out_channel, EngineSettings::kNoChannel);
    auto text = ron::to_pretty(s);
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find("    out_channels: [\r\n        3,\r\n    ],\r\n"), std::string::npos);
    EXPECT_EQ(text->find("out_channel:"), std::string::npos);

    s = read_engine("(out_channel: 3, out_channels: [5, 6])");
    EXPECT_EQ(s.out_channels, (std::vector<std::uint64_t>{5, 6}));
    s.sanitize();
    EXPECT_EQ(s.out_channels, std::vector<std::uint64_t>{3});

    // Even unsanitised, a record never writes the legacy field.
    s = read_engine("(out_channel: 4)");
    EXPECT_EQ(ron::to_string(s)->find("out_channel:"), std::string::npos);
}

TEST(EngineSettingsText, TargetIsAnOptionalCurve) {
    struct Case {
        const char* text;
        std::optional<project::Curve> target;
        const char* written;
    };
    for (const Case c :
         {Case{"(target: Some(LivePaB))", project::Curve::LivePa, "target:Some(LivePa)"},
          Case{"(target: Some(LivePa))", project::Curve::LivePa, "target:Some(LivePa)"},
          Case{"(target: Some(Flat))", project::Curve::Flat, "target:Some(Flat)"},
          Case{"(target: None)", std::nullopt, "target:None"},
          Case{"()", project::Curve::LivePa, "target:Some(LivePa)"}}) {
        const EngineSettings s = read_engine(c.text);
        EXPECT_EQ(s.target, c.target) << c.text;
        EXPECT_NE(ron::to_string(s)->find(c.written), std::string::npos) << c.text;
    }
}

TEST(EngineSettingsText, RefusedTexts) {
    const char* refused[] = {
        "Settings(host: \"ALSA\")",
        "(host: \"a\", host: \"b\")",
        "(spl_input: (device: \"a\", device: \"b\"))",
        "(spl_input: Settings())",
        "(view: spl)",
        "(signal: sine)",
        "(spl_response: Fastest)",
        "(clocks: two)",
        "(clocks: Three)",
        "(clocks: 2)",
        "(target: LivePa)",
        "(target: Some(Pink))",
        "(sample_rate: -1)",
        "(sample_rate: 4294967296)",
        "(sample_rate: \"48000\")",
        "(mic_invert: 1)",
        "(out_channels: [-1])",
        "(out_channels: 3)",
        "(host \"x\")",
        "host: \"x\"",
        "(host: \"x\"",
        "",
        "() ()",
        "() x",
    };
    for (const char* text : refused) {
        auto r = ron::from_str<EngineSettings>(text);
        EXPECT_FALSE(r.ok()) << text;
    }
    // The reader's error carries the position where reading failed.
    auto dup = ron::from_str<EngineSettings>("(\n  host: \"a\",\n  host: \"b\")");
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().rfind("3:", 0), 0u) << dup.error();
}

TEST(EngineSettingsText, NestingBeyondTheLimitIsRefused) {
    std::string deep = "(unknown: ";
    for (int i = 0; i < 200; ++i)
        deep += '[';
    for (int i = 0; i < 200; ++i)
        deep += ']';
    deep += ')';
    EXPECT_FALSE(ron::from_str<EngineSettings>(deep).ok());
    std::string shallow = "(unknown: ";
    for (int i = 0; i < 100; ++i)
        shallow += '[';
    for (int i = 0; i < 100; ++i)
        shallow += ']';
    shallow += ')';
    EXPECT_TRUE(ron::from_str<EngineSettings>(shallow).ok());
}

Settings read_window(std::string_view text) {
    auto r = ron::from_str<Settings>(text);
    EXPECT_TRUE(r.ok()) << text << "\n" << (r.ok() ? "" : r.error());
    return r.ok() ? *r : Settings{};
}

TEST(WindowSettingsText, DefaultRecordPrettyTextIsExact) {
    auto text = ron::to_pretty(Settings{});
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, kDefaultWindowText);
    EXPECT_EQ(read_window(*text), Settings{});
    EXPECT_EQ(read_window("()"), Settings{});
    EXPECT_EQ(read_window("Settings()"), Settings{});
}

TEST(WindowSettingsText, ListsAndProjectsRoundTrip) {
    Settings s;
    s.left_width = 312.5f;
    s.folded = {"FOH left", "Balcony \"B\"", "FOH left"};
    s.recent_projects = {"/home/u/a.kvproject", "C:\\shows\\b.kvproject"};
    s.last_project = "/home/u/a.kvproject";
    s.wing_ip = "192.168.1.20";
    s.wing_target = "ch 12";
    s.wing_parts = project::Parts{true, false, true, false, true, false, true};
    s.weighting = Weighting::C;
    s.ui_size = UiSize::Normal;
    s.spl_smoothing = 255;
    auto text = ron::to_pretty(s);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(read_window(*text), s);
    EXPECT_NE(text->find("    left_width: 312.5,\r\n"), std::string::npos);
    EXPECT_NE(
        text->find("    folded: [\r\n        \"FOH left\",\r\n        \"Balcony \\\"B\\\"\",\r\n"
                   "        \"FOH left\",\r\n    ],\r\n"),
        std::string::npos)
        << *text;
    EXPECT_NE(text->find("    last_project: Some(\"/home/u/a.kvproject\"),\r\n"),
              std::string::npos);
    EXPECT_NE(text->find("\"C:\\\\shows\\\\b.kvproject\""), std::string::npos);
}

TEST(WindowSettingsText, EngineFieldsAreSkippedAndBadValuesRefused) {
    Settings expected;
    expected.dark_mode = false;
    EXPECT_EQ(read_window("(host: \"ALSA\", out_channels: [0], spl_input: (), dark_mode: false)"),
              expected);
    // Missing console parts that may be missing are on.
    EXPECT_EQ(read_window("(wing_parts: (eq: false, hp: true, lp: false, delay: true, "
                          "polarity: false))")
                  .wing_parts,
              (project::Parts{false, true, true, true, false, true, false}));
    const char* refused[] = {
        "(dark_mode: true, dark_mode: false)",
        "(ui_size: Huge)",
        "(weighting: B)",
        "(spl_smoothing: 300)",
        "(smoothing: -1)",
        "(wing_parts: (eq: true))",
        "(last_project: \"/a\")",
        "() trailing",
    };
    for (const char* text : refused)
        EXPECT_FALSE(ron::from_str<Settings>(text).ok()) << text;
}

}  // namespace
}  // namespace kv::settings
