/*
 * Checks how a version text turns into an epoch, what the product description built into the
 * program says, and how the update server's address is chosen between an environment variable and
 * the built-in one.
 */
#include "update/product.hpp"

#include <gtest/gtest.h>

#include "util/testing/scratch.hpp"
#include "util/version.hpp"

namespace kv::update {
namespace {

TEST(VersionEpoch, IsTheMinuteTheVersionTextNames) {
    struct Case {
        std::string text;
        // No value for a text that is not a real date and time in exactly this form, nor for one
        // before 1970.
        std::optional<std::uint64_t> epoch;
    };
    // Times count as UTC seconds: 2026.11.24-2127 is 20781 whole days and 77220 seconds, so 20781
    // * 86400 + 77220 = 1795555620.
    const Case cases[] = {
        {"1970.01.01-0000", 0},
        {"2026.11.24-2127", 1795555620},
        {"2028.02.29-2359", 1835481540},  // a leap day
        {"2027.02.29-1200", std::nullopt},
        {"2026.13.01-0000", std::nullopt},
        {"2026.11.24-2460", std::nullopt},
        {"2026.11.24 2127", std::nullopt},
        {"2026.11.24-212", std::nullopt},
        {"1969.12.31-2359", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(version_epoch_of(c.text), c.epoch) << c.text;
}

TEST(ThisProduct, IsKarveltOnLinuxAtItsBuildsVersion) {
    const auto& p = this_product();
    EXPECT_EQ(p.name, "Karvelt");
    EXPECT_EQ(p.id, "karvelt");
    EXPECT_EQ(p.server_variable, "KARVELT_SERVER_URL");
    EXPECT_EQ(p.platform, Platform::KarveltLinux);
    EXPECT_EQ(p.version_display, version());
    // Ties the two version fields together; a display text that does not parse gives no value and
    // fails here too.
    EXPECT_EQ(version_epoch_of(p.version_display), p.version_epoch);
    EXPECT_GT(p.version_epoch, 1700000000u);
}

TEST(UpdateServerUrl, TakesTheVariableExactlyAsSetElseTheBuiltInAddress) {
    // A copy with a variable name of its own, so a server address set in the developer's
    // environment has no effect.
    UpdateProduct p = this_product();
    p.server_variable = "KARVELT_TEST_SERVER_URL_FOR_UNIT";
    std::string built_in;
    {
        kv::test::ScopedEnv unset(p.server_variable.c_str(), std::nullopt);
        built_in = update_server_url(p);
    }
    EXPECT_TRUE(built_in.starts_with("https://")) << built_in;
    // Paths that begin with a slash are appended to the address, so a trailing one would be
    // doubled.
    EXPECT_FALSE(built_in.ends_with("/")) << built_in;

    struct Case {
        std::string value;
        std::string url;
    };
    // An empty value still counts as set and is returned as it is.
    const Case cases[] = {
        {"https://127.0.0.1:8443", "https://127.0.0.1:8443"},
        {" https://a.example/ ", " https://a.example/ "},  // not trimmed
        {"", ""},
        {"https://bad.example/\xff", built_in},  // not UTF-8
    };
    for (const auto& c : cases) {
        kv::test::ScopedEnv set(p.server_variable.c_str(), c.value);
        EXPECT_EQ(update_server_url(p), c.url) << c.value;
    }
}

}  // namespace
}  // namespace kv::update
