#include "util/uuid.hpp"

#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <set>
#include <string>

namespace {

TEST(Uuid, FormatsBytesWithVersionAndVariant) {
    std::array<std::uint8_t, 16> seq{};
    for (std::size_t i = 0; i < seq.size(); ++i)
        seq[i] = static_cast<std::uint8_t>(i);
    std::array<std::uint8_t, 16> ones{};
    ones.fill(0xFF);
    std::array<std::uint8_t, 16> zeros{};
    EXPECT_EQ(kv::uuid::v4_from_bytes(seq), "00010203-0405-4607-8809-0a0b0c0d0e0f");
    EXPECT_EQ(kv::uuid::v4_from_bytes(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    EXPECT_EQ(kv::uuid::v4_from_bytes(zeros), "00000000-0000-4000-8000-000000000000");
}

TEST(Uuid, RandomTextsHaveTheV4FormAndDiffer) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    std::set<char> variant_digits;
    for (int i = 0; i < 2000; ++i) {
        const std::string u = kv::uuid::v4();
        ASSERT_TRUE(std::regex_match(u, form)) << u;
        seen.insert(u);
        variant_digits.insert(u[19]);
    }
    EXPECT_EQ(seen.size(), 2000u);
    // The two free bits of the variant byte are random too.
    EXPECT_EQ(variant_digits.size(), 4u);
}

}  // namespace
