#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ron/ron.hpp"
#include "ron/testing/records.hpp"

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
    std::vector<std::string> strings{"", "plain", "C:\\Work\\notes.txt",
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
    e.folder.owner = "Owner 1";
    e.folder.tags = {"Front", "Rear \u00e9"};
    e.folder.note = "Shelf \"A\"";
    e.folder.pinned = true;
    e.folder.defaults.colour.reset();
    Drawing d;
    d.title = "Plan 1";
    d.layer = "Walls";
    d.scale = 4294967295u;
    d.path = {{1.0f, -0.5f}, {-0.0f, 3.25e-9f}};
    d.weights = {0.25f, 1.0f};
    d.marks = {{1.5f, -6.0f}};
    d.samples = {{1024, {-32768, 0, 32767}, 2.5e-5f}};
    d.shown = false;
    d.locked = true;
    d.cache = {0.5f, 0.25f};
    e.folder.drawings = {d, Drawing{}};
    Card c;
    c.name = "Card 1";
    c.pen = {Shape::Triangle, 255, true};
    c.stamp.on = true;
    c.stamp.mode = Mode::Fancy;
    c.stamp.rgb = {1, -2, 3.5f};
    c.stamp.size = {0, 200};
    c.weight = 35.5f;
    e.cards = {c, Card{}};
    Table t;
    t.key = "k:\u65e5";
    t.width = 65535;
    t.cells = {{44100, 2}, {192000, 8}};
    t.index = {{44100, 2}};
    t.corners = {-std::numeric_limits<float>::infinity(), 94.0f, -180.0f};
    t.widths = {std::int8_t{-1}, std::int32_t{123456}, std::int64_t{-9000000000}};
    t.exact = 1.0 / 3.0;
    e.tables = {t};
    e.actions = {Open{},
                 Close{},
                 Wait{0.0001f},
                 Rename{"a\nb", "c"},
                 Shift{7, -32768},
                 Defaults{},
                 Release{9, 1700000000, 4242},
                 ChangeOf{ItemEdit{5, Label{"x"}}},
                 ChangeOf{Span{{-1.0f, 2.0f}}},
                 Report{"Box", kv::Err{std::string("not found")}},
                 Report{"Box", std::string("H4sIAAAA")}};
    e.prefs.hidden = {"Front", "Back"};
    e.prefs.last = "D:\\Work\\notes.txt";
    e.prefs.extra = Flags{false, false, true};
    e.lengths = {{1.5f}, {-0.0f}};
    e.shelf.boxes = {3, 1023};
    e.shelf.legacy_box = 7;  // never written
    e.shelf.weights = {-6.0f, 0.5f};
    e.shelf.full = {false, true};
    return e;
}

TEST(RonRoundTrip, EveryRuleInOneRecord) {
    const Everything e = sample();
    Everything expected = e;
    // A field that is never written comes back empty.
    expected.folder.drawings[0].cache.clear();
    expected.shelf.legacy_box = Shelf{}.legacy_box;
    EXPECT_EQ(reread(e), expected);
    EXPECT_EQ(reread(e, true), expected);
    // Written, read and written again: the same text.
    const std::string once = *to_string(e);
    EXPECT_EQ(*to_string(reread(e)), once);
    EXPECT_EQ(once.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace kv::ron::fixtures
