// The check and the install against a local HTTPS server that the client trusts through a
// certificate authority made for the test.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "update/check.hpp"
#include "update/install.hpp"
#include "update/testing/release_server.hpp"
#include "update/testing/release_signing.hpp"

namespace kv::update {
namespace {

namespace fs = std::filesystem;

// The epoch of the version text in product(). Releases are placed around it: + 60 is one minute
// newer, - 1 one second older.
constexpr std::uint64_t kBuildEpoch = 1795555620;
// Serves both as the route given to the server and as the end of the URL quoted in the failure
// texts.
const std::string kLatest = "/api/update/latest?platform=karvelt-linux";

// Used instead of this_product(), so the verdicts do not change with the version the tests are
// built at. The platform is left at the default of UpdateProduct, which has to be the
// karvelt-linux that kLatest asks for.
UpdateProduct product() {
    UpdateProduct p;
    p.name = "Karvelt";
    p.id = "karvelt";
    p.server_variable = "KARVELT_SERVER_URL";
    p.version_display = "2026.11.24-2127";
    p.version_epoch = kBuildEpoch;
    return p;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Gives each test its own HTTPS server, with KARVELT_SERVER_URL pointing at it and client options
// that trust its certificate authority. GoogleTest builds a new fixture for every test, so routes
// and recorded requests do not carry over.
class UpdateServerTest : public ::testing::Test {
  protected:
    UpdateServerTest() : env_("KARVELT_SERVER_URL", server_.url()) {
        http_.ca_file = server_.ca_file();
        // Well under the 5 seconds for which the stalling routes pause, so those rows fail on the
        // timeout after 1 second without data.
        http_.read_timeout = std::chrono::seconds(1);
    }

    // Makes a signed manifest for the given bytes. The file name has a folder part set off by a
    // backslash: the download asks for the whole name, while the installed file keeps only
    // karvelt-2027.01.15.run.
    UpdateInfo release(std::uint64_t epoch, std::string bytes,
                       std::optional<Platform> platform = Platform::KarveltLinux) {
        return test::signed_manifest({.version_epoch = epoch,
                                      .version_display = "2027.01.15-0930",
                                      .filename = "builds\\karvelt-2027.01.15.run",
                                      .bytes = std::move(bytes),
                                      .platform = platform});
    }
    // Cuts the server's address off the front of the download URL and leaves the path that route()
    // takes. This holds because env_ makes the URL start with exactly server_.url().
    std::string download_path(const UpdateInfo& info) {
        return download_url(product(), info).substr(server_.url().size());
    }

    // Must stay above env_: members are built in the order of declaration, and env_ is built from
    // the address of a server that already exists.
    test::ReleaseServer server_;
    kv::test::ScopedEnv env_;
    HttpOptions http_;
};

TEST_F(UpdateServerTest, CheckJudgesTheServersAnswer) {
    const UpdateInfo newer = release(kBuildEpoch + 60, "x");
    UpdateInfo unsigned_newer = newer;
    // Still newer than the build, so the row shows that a missing manifest signature turns an
    // offer into a failure.
    unsigned_newer.manifest_signature.reset();
    const std::string latest_url = server_.url() + kLatest;
    struct Case {
        std::string name;
        test::Route route;
        UpdateAnswer answer;
    };
    // Only an epoch above the build's is offered; an equal one counts as up to date. The release
    // for the other platform is newer and signed as well, so its platform is what gets it refused.
    const Case cases[] = {
        {"same epoch", {.body = test::manifest_json(release(kBuildEpoch, "x"))}, UpToDate{}},
        {"older epoch", {.body = test::manifest_json(release(kBuildEpoch - 1, "x"))}, UpToDate{}},
        {"newer epoch", {.body = test::manifest_json(newer)}, NewerRelease{newer}},
        {"not found",
         {.status = 404, .body = "<html>gone</html>", .headers = {{"Content-Type", "text/html"}}},
         CheckFailed{"HTTP status 404 Not Found for url (" + latest_url + ")"}},
        {"server error",
         {.status = 503},
         CheckFailed{"HTTP status 503 Service Unavailable for url (" + latest_url + ")"}},
        {"unsigned",
         {.body = test::manifest_json(unsigned_newer)},
         CheckFailed{std::string(kManifestSignatureFailed)}},
        {"other platform",
         {.body = test::manifest_json(release(kBuildEpoch + 60, "x", Platform::KarveltWindows))},
         CheckFailed{std::string(kOtherPlatform)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.route(kLatest, c.route);
        // Compares the whole answer, the kind as well as its content, so the failure texts must
        // match to the letter, URL included.
        EXPECT_EQ(check_for_update(product(), http_), c.answer);
    }
}

TEST_F(UpdateServerTest, CheckFailsWithTheCausesOwnText) {
    struct Case {
        std::string name;
        test::Route route;
        std::string error;  // a part of the failure text
    };
    // The redirect row expects an error that names the protocol, so it is the scheme that stops it
    // and not a failed connection. The long body is one byte over kManifestCap, 1048577 spaces.
    // The stalling row sends 10 of its 100 bytes and then pauses.
    const Case cases[] = {
        {"bad JSON", {.body = "{\"version_epoch\": "}, "parse error"},
        {"unknown platform",
         {.body = R"({"version_epoch": 1, "version_display": "v", "filename": "f", "size": 1,
                       "sha256": "h", "signature": "s", "platform": "karvelt-plan9"})"},
         "unknown variant `karvelt-plan9`"},
        {"redirect off HTTPS",
         {.status = 302, .headers = {{"Location", "http://127.0.0.1:1/latest"}}},
         "Protocol \"http\" not supported"},
        {"too long", {.body = std::string(kManifestCap + 1, ' ')}, "longer than 1048576 bytes"},
        {"stalls",
         {.body = std::string(100, ' '), .stall_after = 10, .stall_seconds = 5},
         "operation timed out: no data for 1 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.route(kLatest, c.route);
        auto answer = check_for_update(product(), http_);
        // Must come first: std::get on another alternative would throw instead of giving a
        // readable failure.
        ASSERT_TRUE(std::holds_alternative<CheckFailed>(answer));
        EXPECT_NE(std::get<CheckFailed>(answer).error.find(c.error), std::string::npos)
            << std::get<CheckFailed>(answer).error;
    }
    // A redirect that stays on HTTPS is followed.
    server_.route("/moved", {.body = test::manifest_json(release(kBuildEpoch, "x"))});
    // The redirect carries no manifest itself, so an up-to-date answer below can only come from
    // the body served at /moved.
    server_.route(kLatest, {.status = 301, .headers = {{"Location", server_.url() + "/moved"}}});
    EXPECT_EQ(check_for_update(product(), http_), UpdateAnswer{UpToDate{}});
}

TEST_F(UpdateServerTest, CheckTrustsOnlyVerifiedCertificates) {
    // The answer itself is good, so the failures below come from the connection and not from the
    // manifest.
    server_.route(kLatest, {.body = test::manifest_json(release(kBuildEpoch, "x"))});
    HttpOptions system_trust = http_;
    // Changes a copy only; http_ keeps the test's authority for the second half. Without a file of
    // its own, the client has no reason to trust the authority made for this test.
    system_trust.ca_file.clear();
    auto answer = check_for_update(product(), system_trust);
    ASSERT_TRUE(std::holds_alternative<CheckFailed>(answer));
    EXPECT_NE(std::get<CheckFailed>(answer).error.find("SSL certificate problem"),
              std::string::npos)
        << std::get<CheckFailed>(answer).error;

    // The certificate names 127.0.0.1 and localhost, not this name.
    kv::test::ScopedEnv other_host("KARVELT_SERVER_URL",
                                   fmt::format("https://127.0.0.2:{}", server_.port()));
    // Uses http_ again, so the authority is trusted this time and the host in the address is what
    // differs from a check that succeeds.
    answer = check_for_update(product(), http_);
    ASSERT_TRUE(std::holds_alternative<CheckFailed>(answer));
}

// A successful install runs the installer it proved, from a private folder, with the silent
// flag, after the window's last steps.
TEST_F(UpdateServerTest, InstallRunsTheProvenInstaller) {
    const fs::path marker = server_.scratch("marker");
    // Writes its own path, its first argument and its argument count to a temporary name and then
    // renames it. The marker thus appears with its full content, and the wait below can go by
    // existence alone.
    const std::string script = "#!/bin/sh\nprintf '%s|%s|%s' \"$0\" \"$1\" \"$#\" > " +
                               marker.string() + ".tmp\n" + "mv " + marker.string() + ".tmp " +
                               marker.string() + "\n";
    const UpdateInfo info = release(kBuildEpoch + 60, script);
    server_.route(download_path(info), {.body = script});

    InstallOptions options;
    options.http = http_;
    options.download_base = server_.scratch("updates");
    fs::create_directory(options.download_base);
    std::uint64_t last_received = 0, total = 0;
    // Each call overwrites the values, so after the install they hold the last report, which must
    // show the whole file.
    options.on_progress = [&](std::uint64_t received, std::uint64_t of) {
        last_received = received;
        total = of;
    };
    bool before_start = false;
    // Stays false if the hook is not called, and also if the installer has already left its marker
    // by then, so one flag proves both the call and its order.
    options.before_start = [&] { before_start = fs::exists(marker) == false; };

    auto installed = install_update(info, product(), options);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_TRUE(before_start);
    EXPECT_EQ(last_received, script.size());
    EXPECT_EQ(total, script.size());
    // Two levels up, since the file lies in a folder made for this one download inside the base.
    EXPECT_EQ(installed->parent_path().parent_path(), options.download_base);
    EXPECT_EQ(installed->filename(), "karvelt-2027.01.15.run");
    EXPECT_EQ(read_file(*installed), script);
    struct stat st;
    ASSERT_EQ(stat(installed->c_str(), &st), 0);
    // The owner alone may read, write and run the file.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The download asked for the whole file name, percent-encoded.
    EXPECT_EQ(server_.requests().back(),
              "/api/download/karvelt-linux/2027.01.15-0930/builds%5Ckarvelt-2027.01.15.run");

    // The installer runs as a process of its own and may not be done when install_update returns.
    // Waits for at most 500 * 10 ms = 5 s.
    for (int i = 0; i < 500 && !fs::exists(marker); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The script saw its own installed path, /S as the first argument, and a count of 1, so
    // nothing else was passed.
    EXPECT_EQ(read_file(marker), installed->string() + "|/S|1");
}

TEST_F(UpdateServerTest, InstallRunsNothingThatFailsItsChecks) {
    // Leaves a file named "ran" if it is ever executed; the last line of the test looks for it
    // after all rows.
    const std::string good = "#!/bin/sh\ntouch " + server_.scratch("ran").string() + "\n";
    const UpdateInfo info = release(kBuildEpoch + 60, good);
    UpdateInfo resigned = info;  // a file signature made for other bytes
    // Size and digest still fit the body served, which leaves the file signature as the check that
    // must refuse it.
    resigned.signature = test::sign_with_test_key("other bytes");
    resigned.manifest_signature = test::sign_with_test_key(*signed_manifest_text(resigned));
    UpdateInfo upper = info;  // the right digest, signed, but in capitals
    for (char& c : upper.sha256)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The digest is part of the signed text, so the manifest is signed again. The capitals are
    // then the one thing out of order, and the row shows that digests are compared with case.
    upper.manifest_signature = test::sign_with_test_key(*signed_manifest_text(upper));
    std::string tampered = good;
    // Flips the lowest bit of the byte before the final newline. The length is unchanged, so the
    // size check cannot notice and the digest has to.
    tampered[tampered.size() - 2] ^= 1;
    // Serves for all rows: the path is made of platform, version and file name, which the changed
    // copies share with info.
    const std::string path = download_path(info);
    struct Case {
        std::string name;
        UpdateInfo info;
        test::Route route;
        std::string error;  // a part of the failure text
    };
    const Case cases[] = {
        {"tampered", info, {.body = tampered}, std::string(kChecksumMismatch)},
        {"digest in capitals", upper, {.body = good}, std::string(kChecksumMismatch)},
        {"longer than its size",
         info,
         {.body = good + std::string(1 << 20, '#')},
         std::string(kSizeMismatch)},
        {"shorter than its size", info, {.body = good.substr(1)}, std::string(kSizeMismatch)},
        {"signed for other bytes", resigned, {.body = good}, std::string(kSignatureFailed)},
        {"not found", info, {.status = 404}, "HTTP status 404 Not Found"},
        {"stalls",
         info,
         {.body = good, .stall_after = 4, .stall_seconds = 5},
         "operation timed out: no data for 1 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.route(path, c.route);
        InstallOptions options;
        options.http = http_;
        // A base folder per row, so the check for leftovers below sees only what this row's
        // install made.
        options.download_base = server_.scratch("updates-" + c.name);
        fs::create_directory(options.download_base);
        std::uint64_t most = 0;
        // Keeps the latest count reported. In the row with 1 MiB appended, it shows that reading
        // stops at the manifest's size instead of taking in the whole body.
        options.on_progress = [&](std::uint64_t received, std::uint64_t) { most = received; };
        bool started = false;
        options.before_start = [&] { started = true; };

        auto installed = install_update(c.info, product(), options);
        ASSERT_FALSE(installed);
        EXPECT_NE(installed.error().find(c.error), std::string::npos) << installed.error();
        // The hook comes after the checks, so a refused download must not get as far as the
        // window's last steps.
        EXPECT_FALSE(started);
        EXPECT_LE(most, c.info.size);  // never more than the manifest's size taken in
        // No file is left to run: the download folder holds nothing.
        for (const auto& folder : fs::directory_iterator(options.download_base)) {
            // The folder made for the download may remain, but the partial or refused file in it
            // must be gone.
            EXPECT_TRUE(fs::is_empty(folder.path())) << folder.path();
        }
    }
    EXPECT_FALSE(fs::exists(server_.scratch("ran")));
}

}  // namespace
}  // namespace kv::update
