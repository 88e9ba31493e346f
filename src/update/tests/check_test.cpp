/*
 * Tests the update check from the server's answer to the refusal to install: what the user is
 * told, which manifests are accepted, how file names and URLs are formed. Products come from
 * `product_at` and manifests from the signing helpers, which tests then alter to break one
 * property at a time. Where the server address matters, it is set for a scope through an
 * environment variable that belongs to these tests, and no server is running behind it.
 */
#include "update/check.hpp"

#include <gtest/gtest.h>

#include "update/install.hpp"
#include "update/testing/release_signing.hpp"
#include "util/testing/scratch.hpp"

namespace kv::update {
namespace {

// The epoch is free while the version text stays fixed, so the two need not agree. Tests of
// ordering use small epochs such as 100 or 1000.
UpdateProduct product_at(std::uint64_t epoch) {
    UpdateProduct p;
    p.name = "Karvelt";
    p.id = "karvelt";
    p.server_variable = "KARVELT_TEST_SERVER_URL_FOR_UNIT";
    p.version_display = "2026.11.24-2127";
    p.version_epoch = epoch;
    p.platform = Platform::KarveltLinux;
    return p;
}

TEST(CheckReport, ShowsThePartsAnswersForEachModeAndOutcome) {
    // This epoch does match the version text: 20781 days of 86400 seconds reach 2026-11-24, and
    // 21:27 adds 77220, giving 1795555620.
    const UpdateProduct p = product_at(1795555620);
    UpdateInfo info;
    info.version_display = "2027.01.15-0930";
    struct Case {
        bool interactive;
        UpdateAnswer answer;
        CheckReport report;
    };
    // An interactive check gets a visible answer in each case here. A background check shows a
    // notice for a newer release, stays silent when up to date and logs a failure. The error about
    // the missing release key gets a sentence of its own in the interactive case, while the log
    // keeps the raw text.
    const Case cases[] = {
        {true, NewerRelease{info}, OfferUpdate{info}},
        {false, NewerRelease{info},
         ShowNotice{"Update available",
                    "Karvelt 2027.01.15-0930 is available. Install it from Help › Check for "
                    "Updates.",
                    true}},
        {true, UpToDate{},
         ShowNotice{"Up to date", "Karvelt 2026.11.24-2127 is the latest version.", false}},
        {false, UpToDate{}, ShowNothing{}},
        {true, CheckFailed{"HTTP status 404 Not Found for url (https://x/)"},
         ShowNotice{"Update", "Update check failed: HTTP status 404 Not Found for url (https://x/)",
                    false}},
        {false, CheckFailed{"boom"}, LogInfo{"update check failed: boom"}},
        {true, CheckFailed{"no release public key baked into this build"},
         ShowNotice{"Update",
                    "This build cannot check for updates: it was built without a release key.",
                    false}},
        {false, CheckFailed{"no release public key baked into this build"},
         LogInfo{"update check failed: no release public key baked into this build"}},
    };
    for (const auto& c : cases) {
        // `index()` is the position of the answer's alternative in the variant; with the mode it
        // tells which case failed.
        SCOPED_TRACE(::testing::Message() << c.interactive << " " << c.answer.index());
        EXPECT_EQ(check_report(p, c.interactive, c.answer), c.report);
    }
}

// A signed manifest for the right platform passes. A missing signature, a value changed after
// signing and a manifest without a platform share one error, while a properly signed manifest for
// another platform gets a different one.
TEST(CheckSignedManifest, JudgesOnlySignedValues) {
    const UpdateProduct p = product_at(100);
    const PublicKey key = test::test_public_key();
    const auto release = [](std::optional<Platform> platform) {
        return test::signed_manifest({.version_epoch = 200,
                                      .version_display = "v",
                                      .filename = "k.run",
                                      .bytes = "x",
                                      .platform = platform});
    };
    EXPECT_TRUE(check_signed_manifest(release(Platform::KarveltLinux), p, key));

    UpdateInfo unsigned_release = release(Platform::KarveltLinux);
    unsigned_release.manifest_signature.reset();
    // The signature covers epoch 200 but the field will say 2147483648, so the text rebuilt from
    // the fields no longer matches what was signed.
    UpdateInfo raised_epoch = release(Platform::KarveltLinux);
    raised_epoch.version_epoch = 1u << 31;  // a replayed manifest made to look newer
    struct Case {
        UpdateInfo info;
        std::string_view error;
    };
    const Case cases[] = {
        {unsigned_release, kManifestSignatureFailed},
        {raised_epoch, kManifestSignatureFailed},
        {release(std::nullopt), kManifestSignatureFailed},
        {release(Platform::KarveltWindows), kOtherPlatform},
    };
    for (const auto& c : cases) {
        auto judged = check_signed_manifest(c.info, p, key);
        // Stops the test here if the manifest was accepted, since there would be no error to read.
        ASSERT_FALSE(judged);
        EXPECT_EQ(judged.error(), c.error);
    }
}

// A backslash separates folders and a trailing one is dropped, but a forward slash refuses the
// whole name. The component left over must not be empty, `.`, `..` or hold control characters:
// `a\..` fails because its last component is `..`.
TEST(InstallerFileName, IsTheLastComponentOfAPlainName) {
    struct Case {
        std::string filename;
        std::optional<std::string> name;
    };
    // The name with a NUL is built with its length, 7 + 1 + 4 = 12; from a plain literal the
    // string would end at the NUL and become the acceptable name `karvelt`.
    const Case cases[] = {
        {"karvelt-2027.01.15.run", "karvelt-2027.01.15.run"},
        {"builds\\linux\\karvelt.run", "karvelt.run"},
        {"karvelt.run\\", "karvelt.run"},
        {"", std::nullopt},
        {"\\", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"a\\..", std::nullopt},
        {"linux/karvelt.run", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {std::string("karvelt\0.run", 12), std::nullopt},
        {"karvelt\n.run", std::nullopt},
        {"karvelt\x7f.run", std::nullopt},
    };
    for (const auto& c : cases) {
        auto name = installer_file_name(c.filename);
        if (c.name) {
            ASSERT_TRUE(name) << c.filename;
            EXPECT_EQ(*name, *c.name);
        } else {
            ASSERT_FALSE(name) << c.filename;
            EXPECT_EQ(name.error(), kNoFileName);
        }
    }
}

TEST(RequestUrls, CarryTheProductsPlatformAndEncodedSegments) {
    UpdateProduct p = product_at(1);
    // Must be in place before the URLs are built, because the address is read from the environment
    // at that moment.
    kv::test::ScopedEnv server(p.server_variable.c_str(), "https://127.0.0.1:8443");
    EXPECT_EQ(latest_url(p), "https://127.0.0.1:8443/api/update/latest?platform=karvelt-linux");
    // `info.platform` stays unset, so the platform in the download URL can come only from the
    // product.
    UpdateInfo info;
    info.version_display = "2027 beta/1?x#y";
    info.filename = "kar velt%.run";
    // A slash, question mark or hash in the version must be encoded, or it would split the path or
    // start a query or fragment: `beta/1?x#y` has to stay one segment.
    EXPECT_EQ(download_url(p, info),
              "https://127.0.0.1:8443/api/download/karvelt-linux/2027%20beta%2F1%3Fx%23y/"
              "kar%20velt%25.run");
    info.version_display = "2027.01.15-0930";
    info.filename = "dir\\karvelt~1_é.run";
    // The download URL carries the server's full file name, its folder included, with the
    // backslash as `%5C`. `~` and `_` pass unchanged, and `é` is encoded as its two UTF-8 bytes,
    // C3 A9.
    EXPECT_EQ(download_url(p, info),
              "https://127.0.0.1:8443/api/download/karvelt-linux/2027.01.15-0930/"
              "dir%5Ckarvelt~1_%C3%A9.run");
}

// The check makes no request to an address that is not an HTTPS URL.
TEST(CheckForUpdate, FailsWithTheClientsTextForAServerAddressThatIsNoHttpsUrl) {
    const UpdateProduct p = product_at(1000);
    struct Case {
        std::string server;
        std::string error;
    };
    // An empty variable counts as set, so it does not fall back to the built-in address; the URL
    // is then the bare path that the first error quotes.
    const Case cases[] = {
        {"", "error sending request for url (/api/update/latest?platform=karvelt-linux): "},
        {"http://127.0.0.1:9", "Protocol \"http\" not supported"},
        {"file:///etc", "Protocol \"file\" not supported"},
    };
    for (const auto& c : cases) {
        kv::test::ScopedEnv server(p.server_variable.c_str(), c.server);
        UpdateAnswer answer = check_for_update(p);
        ASSERT_TRUE(std::holds_alternative<CheckFailed>(answer)) << c.server;
        // Searches for a part of the message, so text around the expected words does not matter.
        EXPECT_NE(std::get<CheckFailed>(answer).error.find(c.error), std::string::npos)
            << std::get<CheckFailed>(answer).error;
    }
}

// Nothing is requested for a release the manifest does not prove: the server address here makes
// any request fail with a different text.
TEST(InstallUpdate, RefusesAnUnprovenReleaseBeforeDownloading) {
    const UpdateProduct p = product_at(1000);
    kv::test::ScopedEnv server(p.server_variable.c_str(), "");
    kv::test::ScratchDir scratch;
    InstallOptions options;
    options.download_base = scratch.path();
    // Turns true if the hook runs, which would mean that an installer was about to start.
    bool started = false;
    options.before_start = [&] { started = true; };

    const auto release = [](std::uint64_t epoch, std::string filename,
                            std::optional<Platform> platform = Platform::KarveltLinux) {
        return test::signed_manifest({.version_epoch = epoch,
                                      .version_display = "v",
                                      .filename = std::move(filename),
                                      .bytes = "installer",
                                      .platform = platform});
    };
    UpdateInfo unsigned_release = release(2000, "k.run");
    unsigned_release.manifest_signature.reset();
    UpdateInfo huge = release(2000, "k.run");
    huge.size = kMaxInstallerBytes + 1;
    // The size was changed after signing, so the manifest is signed again. Without this the case
    // would fail on its signature and never reach the size limit.
    huge.manifest_signature = test::sign_with_test_key(*signed_manifest_text(huge));
    struct Case {
        UpdateInfo info;
        std::string_view error;
    };
    // The product's epoch is 1000, so a release at exactly 1000 is not newer. The release at 999
    // for another platform is both older and foreign, and its expected error fixes the order:
    // platform first, then epoch.
    const Case cases[] = {
        {unsigned_release, kManifestSignatureFailed},
        {release(1000, "k.run"), kNotNewer},
        {release(999, "k.run", Platform::KarveltWindows), kOtherPlatform},
        {release(2000, "k.run", Platform::KarveltWindows), kOtherPlatform},
        {release(2000, ".."), kNoFileName},
        {release(2000, "sub/k.run"), kNoFileName},
        {huge, kTooLarge},
    };
    for (const auto& c : cases) {
        auto installed = install_update(c.info, p, options);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), c.error);
    }
    // After all the refusals the hook has not run and not even an empty download folder is left
    // behind.
    EXPECT_FALSE(started);
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

}  // namespace
}  // namespace kv::update
