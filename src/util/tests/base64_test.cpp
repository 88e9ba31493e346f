#include "util/base64.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <string>
#include <vector>

namespace {

namespace b64 = kv::base64;

std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

TEST(Base64, Rfc4648Vectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, text] : cases) {
        EXPECT_EQ(b64::encode(std::string_view(plain)), text);
        EXPECT_EQ(b64::encode_url(std::string_view(plain)), text);
        auto d = b64::decode(text);
        ASSERT_TRUE(d.ok()) << text << ": " << d.error();
        EXPECT_EQ(*d, bytes(plain));
        auto u = b64::decode_url(text);
        ASSERT_TRUE(u.ok()) << text << ": " << u.error();
        EXPECT_EQ(*u, bytes(plain));
    }
}

TEST(Base64, TheTwoAlphabets) {
    const std::vector<std::uint8_t> raw = {0xFB, 0xFF, 0xBF, 0x00};
    EXPECT_EQ(b64::encode(raw), "+/+/AA==");
    EXPECT_EQ(b64::encode_url(raw), "-_-_AA==");
    EXPECT_EQ(*b64::decode("+/+/AA=="), raw);
    EXPECT_EQ(*b64::decode_url("-_-_AA=="), raw);
    EXPECT_FALSE(b64::decode("-_-_AA==").ok());
    EXPECT_FALSE(b64::decode_url("+/+/AA==").ok());
    // A 256-byte key is 344 characters.
    EXPECT_EQ(b64::encode_url(std::vector<std::uint8_t>(256, 0xAB)).size(), 344u);
}

TEST(Base64, StrictDecodingRejects) {
    struct Case {
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        // Missing or wrong padding.
        {"Zg", "invalid base64 length 2: not a multiple of 4"},
        {"Zg=", "invalid base64 length 3: not a multiple of 4"},
        {"Zg===", "invalid base64 length 5: not a multiple of 4"},
        {"Zm9vYmFy=", "invalid base64 length 9: not a multiple of 4"},
        {"Z===", "invalid base64 padding at index 1"},
        {"====", "invalid base64 padding at index 0"},
        {"Zg=a", "invalid base64 padding at index 2"},
        {"Zg==Zg==", "invalid base64 padding at index 2"},
        // Non-canonical: unused bits must be zero.
        {"Zh==", "non-canonical base64: unused bits set in the character at index 1"},
        {"Zm9=", "non-canonical base64: unused bits set in the character at index 2"},
        {"Zm9vYh==", "non-canonical base64: unused bits set in the character at index 5"},
        // Characters outside the alphabet, whitespace included.
        {"Zm-v", "invalid base64 character '-' at index 2"},
        {"Zm_v", "invalid base64 character '_' at index 2"},
        {"Zm9v Zg==", "invalid base64 character 0x20 at index 4"},
        {"Zm9v\n", "invalid base64 character 0x0a at index 4"},
        {"\xC3\xA9XX", "invalid base64 character 0xc3 at index 0"},
        {std::string("Zm\0v", 4), "invalid base64 character 0x00 at index 2"},
    };
    for (const auto& c : cases) {
        auto r = b64::decode(c.text);
        ASSERT_FALSE(r.ok()) << testing::PrintToString(c.text);
        EXPECT_EQ(r.error(), c.error) << testing::PrintToString(c.text);
    }
    EXPECT_EQ(b64::decode_url("Zm+v").error(), "invalid base64 character '+' at index 2");
    EXPECT_EQ(b64::decode_url("Zh==").error(),
              "non-canonical base64: unused bits set in the character at index 1");
}

// libsodium's strict decoder is an independent judge: on valid texts and on small mutations of
// them, both must accept the same texts and give the same bytes.
TEST(Base64, AgreesWithLibsodiumOnMutatedTexts) {
    const char mutations[] = "AgQh9+/-_= \n";
    std::mt19937 rng(11);
    int accepted = 0, rejected = 0;
    for (int iter = 0; iter < 40000; ++iter) {
        std::vector<std::uint8_t> raw(rng() % 12);
        for (auto& b : raw)
            b = static_cast<std::uint8_t>(rng());
        const bool url = iter % 2 == 1;
        std::string text = url ? b64::encode_url(raw) : b64::encode(raw);
        switch (rng() % 4) {
            case 0:
                break;
            case 1:
                if (!text.empty()) text[rng() % text.size()] = mutations[rng() % 12];
                break;
            case 2:
                if (!text.empty()) text.erase(rng() % text.size(), 1);
                break;
            case 3:
                text.insert(text.begin() + rng() % (text.size() + 1), mutations[rng() % 12]);
        }
        std::vector<unsigned char> ref(text.size());
        std::size_t ref_len = 0;
        const int rc = sodium_base642bin(
            ref.data(), ref.size(), text.data(), text.size(), nullptr, &ref_len, nullptr,
            url ? sodium_base64_VARIANT_URLSAFE : sodium_base64_VARIANT_ORIGINAL);
        auto ours = url ? b64::decode_url(text) : b64::decode(text);
        ASSERT_EQ(ours.ok(), rc == 0) << testing::PrintToString(text) << " url=" << url;
        if (ours.ok()) {
            ref.resize(ref_len);
            ASSERT_EQ(*ours, ref) << testing::PrintToString(text);
            ++accepted;
        } else {
            ++rejected;
        }
    }
    // Both outcomes were exercised.
    EXPECT_GT(accepted, 1000);
    EXPECT_GT(rejected, 1000);
}

TEST(Base64, RandomBytesRoundTrip) {
    std::mt19937 rng(5);
    for (int iter = 0; iter < 2000; ++iter) {
        std::vector<std::uint8_t> raw(rng() % 70);
        for (auto& b : raw)
            b = static_cast<std::uint8_t>(rng());
        const std::string text = b64::encode(raw);
        EXPECT_EQ(text.size(), (raw.size() + 2) / 3 * 4);
        EXPECT_EQ(*b64::decode(text), raw);
        EXPECT_EQ(*b64::decode_url(b64::encode_url(raw)), raw);
    }
}

}  // namespace
