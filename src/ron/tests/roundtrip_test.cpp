#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ron/ron.hpp"
#include "ron/tests/records.hpp"

namespace kv::ron::fixtures {
namespace {

template <class T>
T reread(const T& v, bool pretty = false) {
    auto text = pretty ? to_pretty(v) : to_string(v);
    EXPECT_TRUE(text.ok()) << text.error();
    auto back = from_str<T>(text.ok() ? *text : std::string());
    EXPECT_TRUE(back.ok()) << back.error() << "\n" << (text.ok() ? *text : "");
    return back.ok() ? *back : T{};
}

template <class F, class B>
std::vector<F> random_finite(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<F> out;
    while (out.size() < n) {
        const B b = static_cast<B>(rng());
        F f;
        std::memcpy(&f, &b, sizeof f);
        if (std::isfinite(f)) out.push_back(f);
    }
    return out;
}

template <class F, class B>
B bits_of(F f) {
    B b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

TEST(RonRoundTrip, RandomFiniteFloatsAreBitExact) {
    auto floats = random_finite<float, std::uint32_t>(200000, 0x5eed);
    floats.insert(floats.end(),
                  {0.0f, -0.0f, std::numeric_limits<float>::denorm_min(),
                   -std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(),
                   std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest(), 0.7f,
                   1e-7f, 1e11f});
    // One list keeps the test quick; every element is compared.
    const auto back = reread(floats);
    ASSERT_EQ(back.size(), floats.size());
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < floats.size(); ++i) {
        if (bits_of<float, std::uint32_t>(back[i]) != bits_of<float, std::uint32_t>(floats[i])) {
            if (++wrong <= 5)
                ADD_FAILURE() << "float bits " << std::hex
                              << bits_of<float, std::uint32_t>(floats[i]);
        }
    }
    EXPECT_EQ(wrong, 0u);

    const auto doubles = random_finite<double, std::uint64_t>(50000, 0xd0b1e);
    const auto dback = reread(doubles);
    ASSERT_EQ(dback.size(), doubles.size());
    for (std::size_t i = 0; i < doubles.size(); ++i) {
        ASSERT_EQ((bits_of<double, std::uint64_t>(dback[i])),
                  (bits_of<double, std::uint64_t>(doubles[i])))
            << i;
    }
}

TEST(RonRoundTrip, NonFiniteFloatsKeepTheirKind) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> v{inf, -inf, std::numeric_limits<float>::quiet_NaN(),
                               -std::numeric_limits<float>::quiet_NaN()};
    const auto back = reread(v);
    ASSERT_EQ(back.size(), 4u);
    EXPECT_EQ(back[0], inf);
    EXPECT_EQ(back[1], -inf);
    EXPECT_TRUE(std::isnan(back[2]) && !std::signbit(back[2]));
    EXPECT_TRUE(std::isnan(back[3]) && std::signbit(back[3]));
}

TEST(RonRoundTrip, StringsComeBackUnchangedOnOneLine) {
    const std::vector<std::string> pieces{
        "\"",        "'",      "\\",      "\n",     "\r",     "\t",     std::string(1, '\0'),
        "\u0301",    "\u0308", "e\u0301", "\u00e9", "\u00df", "\u65e5", "\U0001F600",
        "\u200d",    "\u2028", "\u00a0",  "\x01",   "\x7f",   "a",      " ",
        "/*",        "//",     "r#\"",    "\"#",    "{",      ")",      "\ufeff",
        "\U0010FFFF"};
    std::vector<std::string> strings{"", "plain", "C:\\Shows\\Main.kvproject",
                                     "He said \"it's fine\"\r\n"};
    std::mt19937 rng(42);
    for (int i = 0; i < 2000; ++i) {
        std::string s;
        const int n = static_cast<int>(rng() % 12);
        for (int k = 0; k < n; ++k)
            s += pieces[rng() % pieces.size()];
        strings.push_back(s);
    }
    for (const auto& s : strings) {
        auto text = to_string(s);
        ASSERT_TRUE(text.ok());
        EXPECT_EQ(text->find('\n'), std::string::npos) << *text;
        EXPECT_EQ(text->find('\r'), std::string::npos) << *text;
        auto back = from_str<std::string>(*text);
        ASSERT_TRUE(back.ok()) << back.error() << " in " << *text;
        EXPECT_EQ(*back, s) << *text;
    }
}

Everything sample() {
    Everything e;
    e.session.sources = {"Main L", "Sub \u00e9"};
    e.session.position = "Position 1";
    e.session.name = "Hall \"A\"";
    e.session.dirty = true;
    e.session.setup.target.reset();
    Trace t;
    t.name = "Main L 1";
    t.source = "Main L";
    t.position = "FOH";
    t.fs = 48000;
    t.gate = 0.7f;
    t.h = {{1.0f, -0.5f}, {-0.0f, 3.25e-9f}};
    t.confidence = {0.25f, 1.0f};
    t.arrivals = {{1.5f, -6.0f}};
    t.layers = {{1024, 2.5e-5f, {-32768, 0, 32767}}};
    t.visible = false;
    t.id = 4294967295u;
    t.flipped = true;
    t.windowed = {0.5f, 0.25f};
    e.session.traces = {t, Trace{}};
    Source s;
    s.name = "Main L";
    s.hp = {true, FilterKind::LinkwitzRiley, 24, 80.0f};
    s.shaping.on = true;
    s.shaping.model = ShapingModel::Callisto;
    s.shaping.gain_db = {1, -2, 3.5f, 0, -0.25f};
    s.distance_m = 35.5f;
    e.sources = {s, Source{}};
    Device d;
    d.id = "pulse:alsa_input.usb";
    d.channels = 65535;
    d.by_rate = {{44100, 2}, {192000, 8}};
    d.rates = {{44100, 2}};
    d.spl_db = {-std::numeric_limits<float>::infinity(), 94.0f, -180.0f};
    d.signed_values = {std::int8_t{-1}, std::int32_t{123456}, std::int64_t{-9000000000}};
    d.precise = 1.0 / 3.0;
    e.devices = {d};
    e.commands = {Start{},
                  Stop{},
                  SetDelay{0.0001f},
                  Rename{"a\nb", "c"},
                  Move{7, -32768},
                  SetupRecord{},
                  Hello{9, 1700000000, 4242},
                  EditCommand{TraceEdit{5, Name{"x"}}},
                  EditCommand{Range{{-1.0f, 2.0f}}},
                  Exported{"Main", kv::Err{std::string("no config folder")}},
                  Exported{"Main", std::string("H4sIAAAA")}};
    e.settings.folded = {"FOH", "Balcony"};
    e.settings.last_project = "D:\\Shows\\Main.kvproject";
    e.settings.extra_parts = Parts{false, false, true};
    e.meters = {{1.5f}, {-0.0f}};
    e.output.channels = {3, 1023};
    e.output.legacy_channel = 7;  // never written
    e.output.gains = {-6.0f, 0.5f};
    e.output.muted = {false, true};
    return e;
}

TEST(RonRoundTrip, EveryRuleInOneRecord) {
    const Everything e = sample();
    Everything expected = e;
    // A field that is never written comes back empty.
    expected.session.traces[0].windowed.clear();
    expected.output.legacy_channel = Output{}.legacy_channel;
    EXPECT_EQ(reread(e), expected);
    EXPECT_EQ(reread(e, true), expected);
    // Written, read and written again: the same text.
    const std::string once = *to_string(e);
    EXPECT_EQ(*to_string(reread(e)), once);
    EXPECT_EQ(once.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace kv::ron::fixtures
