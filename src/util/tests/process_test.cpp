#include "util/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "util/testing/scratch.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

TEST(HasArg, MatchesWholeArgumentsAfterTheProgramPathOnly) {
    using Args = std::vector<std::string>;
    struct Case {
        const char* name;
        Args argv;
        const char* flag;
        bool expected;
    };
    const Case cases[] = {
        {"exact", {"karvelt", "--engine"}, "--engine", true},
        {"anywhere after the path", {"karvelt", "a.kvproject", "--web", "x"}, "--web", true},
        {"together with another flag", {"karvelt", "--supervise", "--engine"}, "--engine", true},
        {"other letter case", {"karvelt", "--Engine"}, "--engine", false},
        {"single hyphen", {"karvelt", "-engine"}, "--engine", false},
        {"value attached", {"karvelt", "--engine=1"}, "--engine", false},
        {"prefix of the argument", {"karvelt", "--engineering"}, "--engine", false},
        {"argument is a prefix of the flag", {"karvelt", "--eng"}, "--engine", false},
        {"program path never counts", {"--engine"}, "--engine", false},
        {"program path never counts, others do", {"--web", "--engine"}, "--web", false},
        {"no arguments at all", {}, "--engine", false},
        {"bytes that are not UTF-8 never match", {"karvelt", "--eng\xffine"}, "--engine", false},
        {"not UTF-8 never matches, not even itself", {"karvelt", "\xff"}, "\xff", false},
        {"text beside an argument that is not", {"karvelt", "\xff", "--web"}, "--web", true},
        {"project path alone", {"karvelt", "/home/u/Show.kvproject"}, "--web", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(has_arg_in(c.argv, c.flag), c.expected);
    }
}

TEST(ProcessArgs, AreThisProcessesArgumentVector) {
    // The program path comes first and names this test executable.
    auto args = process_args();
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(fs::canonical(fs::path(args[0])), fs::canonical("/proc/self/exe"));
    EXPECT_FALSE(has_arg(args[0]));
}

TEST(ModificationSeconds, WholeSecondsOrZero) {
    test::ScratchDir dir;
    const fs::path file = dir / "karvelt";
    test::write_file(file, "x");
    struct Case {
        const char* name;
        timespec mtime;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"fraction dropped", {1764019625, 999999999}, 1764019625},
        {"epoch", {0, 0}, 0},
        {"before 1970", {-86400, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const timespec times[2] = {{0, UTIME_OMIT}, c.mtime};
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        EXPECT_EQ(modification_seconds(file), c.expected);
    }
    EXPECT_EQ(modification_seconds(dir / "missing"), 0u);
}

TEST(BuildStamp, IsTheRunningExecutablesModificationTime) {
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    EXPECT_EQ(build_stamp(), static_cast<std::uint64_t>(st.st_mtime));
    EXPECT_GT(build_stamp(), 0u);
}

}  // namespace
}  // namespace kv
