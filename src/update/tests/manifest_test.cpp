/*
 * Runs the manifest reader over JSON texts and the signed-text writer over a filled UpdateInfo.
 * The reader cases are tables whose rows pair a JSON text with either the values expected or a
 * piece of the error text. Rows built with object() share six required members, so their values
 * are asserted once in the loop and a row states only what it varies. The remaining tests take
 * platform identifiers to text and back, and compare the text that a manifest signature covers
 * byte for byte.
 */
#include "update/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kv::update {
namespace {

// The six required members, to which each case adds or from which it takes.
constexpr const char* kRequired =
    R"("version_epoch": 1800000000, "version_display": "2027.01.15-0930", "filename": "karvelt.run",
       "size": 1234, "sha256": "ab", "signature": "c2ln")";

// Puts the extra members after the required six, with a comma only when there are some, so
// object("") is valid JSON on its own. As the six are already there, an extra such as "size": 1
// gives a second `size`, which is how the duplicate rows are made.
std::string object(std::string extra) {
    return "{" + std::string(kRequired) + (extra.empty() ? "" : ", " + extra) + "}";
}

TEST(ManifestReader, AcceptsTheObjectFormAndItsOptionalMembers) {
    struct Case {
        std::string json;
        // Stays empty when the member is absent. Unlike the two members below, notes may not be
        // null; the refusal table has a row for that.
        std::string notes;
        // No value is expected both for an absent platform and for a null one.
        std::optional<Platform> platform;
        std::optional<std::string> manifest_signature;
    };
    // A platform comes either as a plain string or as an object whose single key is the identifier
    // and whose value is null. Both forms must end in the same enumerator.
    const Case cases[] = {
        {object(""), "", std::nullopt, std::nullopt},
        {" \n\t" + object("") + " \r\n", "", std::nullopt, std::nullopt},
        {object(R"("notes": "- fix", "platform": "karvelt-linux", "manifest_signature": "bXM=")"),
         "- fix", Platform::KarveltLinux, "bXM="},
        {object(R"("platform": null, "manifest_signature": null)"), "", std::nullopt, std::nullopt},
        {object(R"("platform": {"karvelt-windows": null})"), "", Platform::KarveltWindows,
         std::nullopt},
        {object(R"("platform": "plugin-macos")"), "", Platform::PluginMacos, std::nullopt},
        // Unknown members are skipped whatever they hold, nested containers and duplicates too.
        {object(R"("extra": {"a": [1, {"b": null}], "size": -1}, "x": [[]], "x": "again",
                   "platform": "macos")"),
         "", Platform::Macos, std::nullopt},
        // Members in another order.
        {R"({"platform": "windows", "signature": "c2ln", "sha256": "ab", "size": 1234,
             "filename": "karvelt.run", "version_display": "2027.01.15-0930",
             "version_epoch": 1800000000})",
         "", Platform::Windows, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto info = read_update_info(c.json);
        // Leaves the test at the first row refused, since the lines below read through info and it
        // would hold no value.
        ASSERT_TRUE(info) << info.error();
        EXPECT_EQ(info->version_epoch, 1800000000u);
        EXPECT_EQ(info->version_display, "2027.01.15-0930");
        EXPECT_EQ(info->filename, "karvelt.run");
        EXPECT_EQ(info->size, 1234u);
        EXPECT_EQ(info->sha256, "ab");
        EXPECT_EQ(info->signature, "c2ln");
        EXPECT_EQ(info->notes, c.notes);
        EXPECT_EQ(info->platform, c.platform);
        EXPECT_EQ(info->manifest_signature, c.manifest_signature);
    }
}

// Here the members go by position: epoch, display text, file name, size, digest and signature,
// then the optional notes, platform and manifest signature.
TEST(ManifestReader, ReadsTheArrayFormWithSixToNineElements) {
    // Has no closing bracket, so each use below can end it or add elements first. The epoch is
    // 2^64 - 1, the largest value accepted: the next integer up is refused in the table further
    // down. A size of 0 is accepted by the reader.
    const std::string six = R"([18446744073709551615, "v", "f", 0, "h", "s")";
    auto short_form = read_update_info(six + "]");
    ASSERT_TRUE(short_form) << short_form.error();
    EXPECT_EQ(short_form->version_epoch, 18446744073709551615u);
    EXPECT_EQ(short_form->size, 0u);
    EXPECT_EQ(short_form->notes, "");
    EXPECT_EQ(short_form->platform, std::nullopt);

    // All nine elements; the platform in eighth place may take the object form here too.
    auto full = read_update_info(six + R"(, "n", {"karvelt-linux": null}, "m"])");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->notes, "n");
    EXPECT_EQ(full->platform, Platform::KarveltLinux);
    EXPECT_EQ(full->manifest_signature, "m");
}

TEST(ManifestReader, RefusesWhatIsNotAManifest) {
    struct Case {
        std::string json;
        std::string error;  // a part of the error text
    };
    // Rows that lack a member or give it a wrong type are written out in full, because object()
    // supplies all six. An integer is judged by how it is written: 1.0 is refused although its
    // value is whole. The length errors speak of 9 elements although 6 are enough, so [1, "v",
    // "f", 1, "h"] fails with length 5. Among the last rows, one has a second value after a
    // complete object and one has its closing brace cut off.
    const Case cases[] = {
        // Each required member missing; of several, the first in field order is named.
        {R"({"version_display": "v", "filename": "f", "size": 1, "sha256": "h", "signature": "s"})",
         "missing field `version_epoch`"},
        {R"({"version_epoch": 1, "filename": "f", "size": 1, "sha256": "h", "signature": "s"})",
         "missing field `version_display`"},
        {R"({"version_epoch": 1, "version_display": "v", "size": 1, "sha256": "h", "signature": "s"})",
         "missing field `filename`"},
        {R"({"version_epoch": 1, "version_display": "v", "filename": "f", "sha256": "h", "signature": "s"})",
         "missing field `size`"},
        {R"({"version_epoch": 1, "version_display": "v", "filename": "f", "size": 1, "signature": "s"})",
         "missing field `sha256`"},
        {R"({"version_epoch": 1, "version_display": "v", "filename": "f", "size": 1, "sha256": "h"})",
         "missing field `signature`"},
        {R"({"notes": "n", "signature": "s"})", "missing field `version_epoch`"},
        // Duplicates, of a required and of an optional member (the platform object form too).
        {object(R"("size": 1)"), "duplicate field `size`"},
        {object(R"("notes": "a", "notes": "b")"), "duplicate field `notes`"},
        {object(R"("platform": "macos", "platform": {"windows": null})"),
         "duplicate field `platform`"},
        // Integers: negative, fractional, past 64 bits, and not numbers at all.
        {R"({"version_epoch": 1, "version_display": "v", "filename": "f", "size": -1, "sha256": "h", "signature": "s"})",
         "invalid value: -1 for `size`"},
        {R"({"version_epoch": 1.5, "version_display": "v", "filename": "f", "size": 1, "sha256": "h", "signature": "s"})",
         "invalid value: 1.5 for `version_epoch`"},
        {R"({"version_epoch": 1.0, "version_display": "v", "filename": "f", "size": 1, "sha256": "h", "signature": "s"})",
         "invalid value: 1.0 for `version_epoch`"},
        {R"({"version_epoch": 18446744073709551616, "version_display": "v", "filename": "f", "size": 1, "sha256": "h", "signature": "s"})",
         "invalid value: 18446744073709551616 for `version_epoch`"},
        {R"({"version_epoch": "1", "version_display": "v", "filename": "f", "size": 1, "sha256": "h", "signature": "s"})",
         "invalid type: string for `version_epoch`"},
        // Texts: null notes, a number for a string.
        {object(R"("notes": null)"), "invalid type: null for `notes`"},
        {R"({"version_epoch": 1, "version_display": 2, "filename": "f", "size": 1, "sha256": "h", "signature": "s"})",
         "invalid type: integer 2 for `version_display`"},
        // Platforms: unknown identifiers in both forms, malformed objects.
        {object(R"("platform": "karvelt-beos")"),
         "unknown variant `karvelt-beos`, expected one of `macos`, `windows`"},
        {object(R"("platform": "Karvelt-Linux")"), "unknown variant `Karvelt-Linux`"},
        {object(R"("platform": {"linux": null})"), "unknown variant `linux`"},
        {object(R"("platform": {})"), "empty object for `platform`"},
        {object(R"("platform": {"macos": "yes"})"), "expected null"},
        {object(R"("platform": {"macos": null, "windows": null})"), "more than one key"},
        {object(R"("platform": 3)"), "invalid type: integer 3 for `platform`"},
        // The array form: too short, too long, a wrong type in place.
        {R"([1, "v", "f", 1, "h"])",
         "invalid length 5, expected struct UpdateInfo with 9 elements"},
        {"[]", "invalid length 0, expected struct UpdateInfo with 9 elements"},
        {R"([1, "v", "f", 1, "h", "s", "n", null, null, 10])", "more than 9 elements"},
        {R"([1, "v", "f", 1, "h", "s", null])", "invalid type: null for `notes`"},
        // Not one JSON object.
        {R"("karvelt")", "invalid type: string, expected struct UpdateInfo"},
        {object("") + " {}", "parse error"},
        {object("").substr(0, object("").size() - 1), "parse error"},
        {"", "parse error"},
        {"<html>404</html>", "parse error"},
        {"{\"notes\": \"\xff\"}", "ill-formed UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto info = read_update_info(c.json);
        // A row that is accepted ends the test here, before error() is asked of a result that has
        // none.
        ASSERT_FALSE(info);
        // Passes when the row's text occurs somewhere in the error, so wording around it may
        // change without breaking the row. The full error is printed on failure.
        EXPECT_NE(info.error().find(c.error), std::string::npos) << info.error();
    }
}

TEST(ManifestReader, PlatformIdentifiersRoundTrip) {
    // Walks the enumerators by number, from 0 up to KarveltLinux. This relies on their values
    // being consecutive and on KarveltLinux being the last; a platform added after it would not be
    // visited until the bound moves.
    for (int i = 0; i <= static_cast<int>(Platform::KarveltLinux); ++i) {
        auto p = static_cast<Platform>(i);
        EXPECT_EQ(platform_from_id(platform_id(p)), p) << platform_id(p);
    }
    // The round trip would also pass with other distinct spellings, so two identifiers are pinned
    // to their literal text. That text appears in manifests and in download paths.
    EXPECT_EQ(platform_id(Platform::KarveltLinux), "karvelt-linux");
    EXPECT_EQ(platform_id(Platform::KarveltWindows), "karvelt-windows");
}

// Signatures are made over these bytes, so a change in member order, spacing or escaping would
// make signatures already issued stop matching.
TEST(SignedManifestText, WritesTheSixMembersCompactInOrderWithTheirEscapes) {
    UpdateInfo info;
    info.platform = Platform::KarveltLinux;
    info.version_epoch = 18446744073709551615u;
    // The quotes and the backslash gain a backslash each, while é and the slash pass through as
    // they are.
    info.version_display = "2027 \"beta\" \\ é/";
    info.filename = std::string("dir/a\b\t\n\f\r\x01\x1f\x7f.run");
    info.size = 0;
    // Capitals must come out as capitals: the digest is signed as received, not normalised.
    info.sha256 = "AB";
    // Notes and signature are filled in so that either one leaking into the signed text would fail
    // the comparison.
    info.notes = "not signed";
    info.signature = "not signed";
    EXPECT_EQ(signed_manifest_text(info),
              "{\"platform\":\"karvelt-linux\",\"version_epoch\":18446744073709551615,"
              "\"version_display\":\"2027 \\\"beta\\\" \\\\ é/\","
              "\"filename\":\"dir/a\\b\\t\\n\\f\\r\\u0001\\u001f\x7f.run\","
              "\"size\":0,\"sha256\":\"AB\"}");

    // Without a platform there is no signed text at all, and so nothing a manifest signature could
    // be checked against.
    info.platform.reset();
    EXPECT_EQ(signed_manifest_text(info), std::nullopt);
}

}  // namespace
}  // namespace kv::update
