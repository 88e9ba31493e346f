// Calibration files: reading them safely, parsing their pairs, the library (adding, listing,
// removing) and loading a pick as a curve on the grid.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "log/testing/log_capture.hpp"
#include "strip/miccal.hpp"
#include "tf/grid.hpp"
#include "util/testing/scratch.hpp"

namespace kv::strip::miccal {
namespace {

namespace fs = std::filesystem;

using test::read_file;
using test::ScratchDir;
using test::write_file;

TEST(CheckFile, SizeLimitAndKinds) {
    ScratchDir dir;
    const fs::path exact = dir.path() / "exact.txt";
    write_file(exact, std::string(kMaxFileBytes, 'a'));
    const auto ok = check_file(exact);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->size(), kMaxFileBytes);

    const fs::path over = dir.path() / "over.txt";
    write_file(over, std::string(kMaxFileBytes + 1, 'a'));
    EXPECT_EQ(check_file(over).error(), "not a calibration-sized file");
    EXPECT_EQ(check_file(dir.path()).error(), "not a calibration-sized file");
    EXPECT_EQ(check_file(dir.path() / "missing.txt").error(), "No such file or directory");

    const fs::path bad = dir.path() / "bad.txt";
    write_file(bad, "20 1\n\xff\xfe");
    EXPECT_EQ(check_file(bad).error(), "stream did not contain valid UTF-8");

    const fs::path link = dir.path() / "link.txt";
    write_file(dir.path() / "target.txt", "100 1\n");
    fs::create_symlink(dir.path() / "target.txt", link);
    EXPECT_EQ(*check_file(link), "100 1\n");
}

TEST(CheckFile, FifoIsRefusedWithoutBlocking) {
    // Opening a FIFO for reading waits for a writer unless it is opened without blocking; a hang
    // here is the fault. A link to a device that never ends is refused as soon.
    ScratchDir dir;
    const fs::path fifo = dir.path() / "cal.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(check_file(fifo).error(), "not a calibration-sized file");
    fs::create_symlink("/dev/zero", dir.path() / "zero.txt");
    EXPECT_EQ(check_file(dir.path() / "zero.txt").error(), "not a calibration-sized file");
}

TEST(CheckFile, ReadsNoMoreThanTheLimitWhateverTheSizeSays) {
    // A regular file whose size reads 0 but which yields megabytes of text: judged on what is
    // read, never read whole.
    const fs::path lying = "/proc/kallsyms";
    struct stat st {};
    if (::stat(lying.c_str(), &st) != 0 || st.st_size != 0 || ::access(lying.c_str(), R_OK) != 0 ||
        read_file(lying).size() <= kMaxFileBytes) {
        GTEST_SKIP() << "no large /proc/kallsyms to read here";
    }
    EXPECT_EQ(check_file(lying).error(), "not a calibration-sized file");
}

TEST(Parse, Table) {
    using Pairs = std::vector<CalPair>;
    struct Case {
        const char* what;
        std::string text;
        Pairs expect;
    };
    const Case cases[] = {
        {"space", "20 -1.5\n", {{20.0f, -1.5f}}},
        {"tab", "20\t-1.5\n", {{20.0f, -1.5f}}},
        {"comma", "20,-1.5", {{20.0f, -1.5f}}},
        {"semicolon", "20;-1.5\r\n", {{20.0f, -1.5f}}},
        {"decimal comma", "20,5 -1,25\n25,0 -1,0\n", {{20.5f, -1.25f}, {25.0f, -1.0f}}},
        {"dot in a header turns decimal commas off", "Sens. -32 dB\n20,5 -1,25\n", {{20.0f, 5.0f}}},
        {"comments", "# a\n  * b\n ; c\n\n20 1\n", {{20.0f, 1.0f}}},
        {"invalid lines are passed over",
         "0 1.0\n-20 1\n20 inf\n20\nx 1\n30 NaN\n40 2 45\n",
         {{40.0f, 2.0f}}},
        {"sorted, equal frequencies in file order",
         "1000 3\n20 1\n1000 4\n500 2\n",
         {{20.0f, 1.0f}, {500.0f, 2.0f}, {1000.0f, 3.0f}, {1000.0f, 4.0f}}},
        {"number forms", "+1e2 .5\n2.E3 -0.25e1\n", {{100.0f, 0.5f}, {2000.0f, -2.5f}}},
        {"no hex or trailing text", "0x10 1\n10Hz 1\n12 3dB\n15 2\n", {{15.0f, 2.0f}}},
        {"a level beyond f32 is infinite, one below rounds to 0",
         "20 1e50\n30 1e-50\n",
         {{30.0f, 0.0f}}},
        {"unicode spaces split too", "20\u00a0-1.5\u2003x\n", {{20.0f, -1.5f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = parse(c.text);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, c.expect);
    }
    for (const char* text : {"", "# only a comment\nFreq dB\n", "\n\n"}) {
        EXPECT_EQ(parse(text).error(), "no frequency / dB pairs found") << text;
    }
}

TEST(Parse, PairsOutOfPhysicalRangeRefuseTheFileNamingTheLine) {
    struct Case {
        const char* what;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"a level far too high", "# cal\n20 1\n1000 3e38\n",
         "line 3: level 3e38 dB is outside ±200 dB"},
        {"a level far too low", "20 -3e38\n", "line 1: level -3e38 dB is outside ±200 dB"},
        {"just past the limit", "20 1\r\n30 200.01\r\n",
         "line 2: level 200.01 dB is outside ±200 dB"},
        {"decimal comma, shown as written", "20,5 -300,5\n",
         "line 1: level -300.5 dB is outside ±200 dB"},
        {"a frequency that is almost nothing", "1e-40 0\n1000 1\n",
         "line 1: frequency 1e-40 Hz is below 0.001 Hz"},
        {"a long field is cut", "20 300." + std::string(40, '0') + "\n",
         "line 1: level 300." + std::string(28, '0') + "… dB is outside ±200 dB"},
        {"the first such line counts, in file order", "20 999\n10 -999\n",
         "line 1: level 999 dB is outside ±200 dB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = parse(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    // At the limits the pairs are taken, and the curve between them stays finite.
    const auto edge = parse("0.001 200\n20000 -200\n");
    ASSERT_TRUE(edge) << edge.error();
    const std::vector<float> curve = curve_from_pairs(*edge);
    ASSERT_EQ(curve.size(), tf::kGridLen);
    for (float v : curve)
        EXPECT_TRUE(std::isfinite(v) && std::fabs(v) <= 200.0f) << v;
    // A text refused this way is not added to the library either.
    ScratchDir dir;
    EXPECT_EQ(add_in(dir / "miccal", "mic.txt", "20 1e30\n").error(),
              "Not a calibration file: line 1: level 1e30 dB is outside ±200 dB");
}

TEST(Library, AddReusesTheSameTextAndNumbersADifferentOne) {
    ScratchDir dir;
    const fs::path lib = dir.path() / "miccal";
    EXPECT_EQ(*add_in(lib, "mic.txt", "100 1\n"), "mic.txt");
    EXPECT_EQ(*add_in(lib, "mic.txt", "100 1\n"), "mic.txt");
    EXPECT_EQ(*add_in(lib, "mic.txt", "100 2\n"), "mic 2.txt");
    EXPECT_EQ(*add_in(lib, "mic.txt", "100 3\n"), "mic 3.txt");
    EXPECT_EQ(*add_in(lib, "mic.txt", "100 2\n"), "mic 2.txt");
    EXPECT_EQ(read_file(lib / "mic 2.txt"), "100 2\n");
    EXPECT_EQ(*add_in(lib, "cal/umik", "50 0\n"), "cal-umik");
    EXPECT_EQ(*add_in(lib, "cal/umik", "50 1\n"), "cal-umik 2");
    // Whatever stands at a name and is not the same text is passed by.
    fs::create_directory(lib / "x.txt");
    write_file(lib / "x 2.txt", "\xff");
    EXPECT_EQ(*add_in(lib, "x.txt", "100 1\n"), "x 3.txt");
    EXPECT_EQ(add_in(lib, "y.txt", "no pairs\n").error(),
              "Not a calibration file: no frequency / dB pairs found");
    EXPECT_FALSE(fs::exists(lib / "y.txt"));
}

// The library holds only what its reader takes: a text a file could not be is refused as the
// file would be, and one that is stored loads again.
TEST(Library, AddStoresOnlyWhatTheFileReaderTakes) {
    // One pair, then a comment up to `bytes`.
    auto sized = [](std::size_t bytes) { return "100 1\n#" + std::string(bytes - 8, 'x') + "\n"; };
    struct Case {
        const char* what;
        std::string text;
        std::string refusal;  // empty: stored
    };
    const Case cases[] = {
        {"exactly the size limit", sized(kMaxFileBytes), ""},
        {"a byte over it", sized(kMaxFileBytes + 1),
         "Not a calibration file: not a calibration-sized file"},
        {"many times over it", sized(2 * kMaxFileBytes),
         "Not a calibration file: not a calibration-sized file"},
        {"not UTF-8", "100 1\n\xff\n",
         "Not a calibration file: stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const fs::path lib = dir.path() / "miccal";
        const auto added = add_in(lib, "mic.txt", c.text);
        if (!c.refusal.empty()) {
            EXPECT_EQ(added ? "stored as " + *added : added.error(), c.refusal);
            EXPECT_FALSE(fs::exists(lib / "mic.txt"));
            continue;
        }
        ASSERT_TRUE(added) << added.error();
        EXPECT_EQ(load_library_name_in(lib, *added), std::vector<float>(tf::kGridLen, 1.0f));
    }
}

TEST(Library, AddReportsANameTheFileSystemCannotHold) {
    // 64 characters of four bytes each pass the name rule but make 256 bytes, one more than a
    // Linux file name holds: every candidate fails alike, so the add must fail, not go on.
    ScratchDir dir;
    const fs::path lib = dir.path() / "miccal";
    std::string hint;
    for (int i = 0; i < 64; ++i)
        hint += "\xF0\x9F\x8E\xA4";  // U+1F3A4
    const auto r = add_in(lib, hint, "100 1\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "File name too long");
    EXPECT_TRUE(fs::is_empty(lib));
}

TEST(Library, ListLeavesOutHiddenFilesFoldersAndTemporaries) {
    ScratchDir dir;
    for (const char* name : {"B.txt", "a.txt", ".hidden.txt", "c"})
        write_file(dir.path() / name, "1 1\n");
    fs::create_directory(dir.path() / "sub");
    fs::create_symlink(dir.path() / "a.txt", dir.path() / "linked.txt");
    fs::create_symlink(dir.path() / "sub", dir.path() / "linked-folder");
    // What an interrupted add leaves behind, whoever's it is.
    write_file(dir.path() / "mic 2.txt.4194305.0.tmp", "1 1\n");
    write_file(dir.path() / ("mic 3.txt." + std::to_string(::getpid()) + ".7.tmp"), "1 1\n");
    EXPECT_EQ(list_in(dir.path()), (std::vector<std::string>{"a.txt", "B.txt", "c", "linked.txt"}));
    EXPECT_TRUE(list_in(dir.path() / "missing").empty());
}

TEST(Library, RemoveTakesOnlyPlainNames) {
    ScratchDir dir;
    write_file(dir.path() / "mic.txt", "1 1\n");
    for (const char* name : {"sub/x.txt", "C:x.txt", ".hidden", "", "..", "a\\b", "/etc/passwd"}) {
        // GCC 12 at -O3 warns of an overlapping copy inside the standard library where a literal is
        // put before a new short string: a false -Wrestrict, silenced here alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
        EXPECT_EQ(remove_in(dir.path(), name).error(),
                  "\"" + std::string(name) + "\" is not in the calibration library");
#pragma GCC diagnostic pop
    }
    EXPECT_EQ(remove_in(dir.path(), "gone.txt").error(),
              "\"gone.txt\" not removed: No such file or directory");
    ASSERT_TRUE(remove_in(dir.path(), "mic.txt"));
    EXPECT_FALSE(fs::exists(dir.path() / "mic.txt"));
}

TEST(Curve, InterpolatesInLogFrequency) {
    const auto& grid = tf::log_grid();
    const std::vector<CalPair> one{{1000.0f, 2.0f}};
    EXPECT_EQ(curve_from_pairs(one), std::vector<float>(tf::kGridLen, 2.0f));
    EXPECT_TRUE(curve_from_pairs({}).empty());

    const std::vector<CalPair> two{{100.0f, 0.0f}, {1000.0f, 10.0f}};
    const auto c = curve_from_pairs(two);
    ASSERT_EQ(c.size(), tf::kGridLen);
    for (std::size_t i = 0; i < tf::kGridLen; ++i) {
        const double expect = grid[i] <= 100.0f    ? 0.0
                              : grid[i] >= 1000.0f ? 10.0
                                                   : 10.0 * std::log10(grid[i] / 100.0);
        ASSERT_NEAR(c[i], expect, 1e-4) << grid[i];
    }
    std::size_t near316 = 0;
    while (grid[near316] < 316.0f)
        ++near316;
    EXPECT_NEAR(c[near316], 5.0f, 0.07f);

    // Equal frequencies never divide by zero.
    const std::vector<CalPair> steps{
        {100.0f, 0.0f}, {100.0f, 5.0f}, {200.0f, 5.0f}, {200.0f, -5.0f}};
    for (float v : curve_from_pairs(steps))
        EXPECT_TRUE(std::isfinite(v));
}

class LoadTest : public testing::Test {
  protected:
    void SetUp() override {
        const char* old = std::getenv("XDG_CONFIG_HOME");
        if (old) saved_ = old;
        ::setenv("XDG_CONFIG_HOME", home_.path().c_str(), 1);
        const auto lib = library_dir();
        ASSERT_TRUE(lib);
        lib_ = *lib;
        fs::create_directories(lib_);
    }
    void TearDown() override {
        if (saved_)
            ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
    }
    ScratchDir home_;
    std::optional<std::string> saved_;
    fs::path lib_;
};

TEST_F(LoadTest, LibraryNamesLoadAndEverythingElseIsEmptySilently) {
    write_file(lib_ / "mic.txt", "100 0\n1000 10\n");
    write_file(home_.path() / "outside.txt", "100 4\n");
    test::LogCapture log("Karvelt::engine::miccal");
    EXPECT_EQ(load_library_name("mic.txt").size(), tf::kGridLen);
    EXPECT_EQ(load("mic.txt"), load_library_name("mic.txt"));
    const std::string outside = (home_.path() / "outside.txt").string();
    for (const std::string& pick :
         {std::string(), std::string("..\\x.txt"), std::string("sub/x.txt"),
          std::string("../outside.txt"), outside, std::string(".mic.txt")}) {
        EXPECT_TRUE(load(pick).empty()) << pick;
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(LoadTest, UnreadableEntryIsLoggedWithItsPick) {
    write_file(lib_ / "empty.txt", "# nothing\n");
    test::LogCapture log("Karvelt::engine::miccal");
    EXPECT_TRUE(load("missing.txt").empty());
    EXPECT_TRUE(load("empty.txt").empty());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_EQ(lines[0].message,
              "mic calibration not loaded: No such file or directory pick=missing.txt");
    EXPECT_EQ(lines[1].message,
              "mic calibration not loaded: no frequency / dB pairs found pick=empty.txt");
}

TEST_F(LoadTest, AdoptedPathsMustBeAbsolute) {
    write_file(home_.path() / "outside.txt", "100 4\n");
    EXPECT_EQ(load_adopted_path(home_.path() / "outside.txt"),
              std::vector<float>(tf::kGridLen, 4.0f));
    EXPECT_TRUE(load_adopted_path("outside.txt").empty());
}

TEST_F(LoadTest, AddListAndRemoveThroughTheConfigurationFolder) {
    EXPECT_EQ(*add("umik.txt", "20 1\n"), "umik.txt");
    EXPECT_EQ(list(), std::vector<std::string>{"umik.txt"});
    EXPECT_EQ(load("umik.txt"), std::vector<float>(tf::kGridLen, 1.0f));
    ASSERT_TRUE(remove("umik.txt"));
    EXPECT_TRUE(list().empty());
}

TEST(NoConfigFolder, AddAndRemoveSayItListAndLoadAreEmpty) {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    const char* old_home = std::getenv("HOME");
    const std::optional<std::string> saved_home =
        old_home ? std::optional<std::string>(old_home) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", "/proc/no-such-folder", 1);
    ::setenv("HOME", "/proc/no-such-folder", 1);
    EXPECT_EQ(add("mic.txt", "20 1\n").error(), "no config folder");
    EXPECT_EQ(remove("mic.txt").error(), "no config folder");
    EXPECT_TRUE(list().empty());
    EXPECT_TRUE(load("mic.txt").empty());
    if (saved)
        ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
    if (saved_home)
        ::setenv("HOME", saved_home->c_str(), 1);
    else
        ::unsetenv("HOME");
}

}  // namespace
}  // namespace kv::strip::miccal
