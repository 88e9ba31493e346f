#include "update/folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "util/testing/scratch.hpp"

namespace kv::update {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, std::string_view text) {
    std::ofstream(p) << text;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

mode_t mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(UpdateCacheDir, IsPrivateUnderTheCacheFolder) {
    kv::test::ScratchDir scratch;
    kv::test::ScopedEnv cache("XDG_CACHE_HOME", scratch.path().string());
    auto dir = update_cache_dir("karvelt");
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, scratch / "velmora" / "karvelt" / "updates");
    EXPECT_EQ(mode_of(*dir), 0700u);
    EXPECT_EQ(mode_of(scratch / "velmora"), 0700u);

    // A folder someone opened up is closed again.
    ASSERT_EQ(chmod(dir->c_str(), 0777), 0);
    ASSERT_TRUE(update_cache_dir("karvelt"));
    EXPECT_EQ(mode_of(*dir), 0700u);

    // A link in its place is refused, not followed.
    fs::remove(*dir);
    fs::create_directory(scratch / "elsewhere");
    fs::create_directory_symlink(scratch / "elsewhere", *dir);
    EXPECT_FALSE(update_cache_dir("karvelt"));
}

// Every download gets a fresh folder; earlier ones go once nothing holds them, and nothing that
// downloads did not make is touched, however it is named.
TEST(DownloadFolder, RemovesOnlyUnheldDownloadsAndNeverFollowsLinks) {
    kv::test::ScratchDir scratch;
    const fs::path base = scratch / "updates";
    fs::create_directory(base);
    const fs::path outside = scratch / "outside";
    fs::create_directory(outside);
    write_file(outside / "precious", "keep");

    // Planted: a link named like a download folder, a download folder holding a link and a
    // folder of its own, and foreign entries.
    fs::create_directory_symlink(outside, base / "karvelt-dl-0000000000000000");
    fs::create_directory(base / "karvelt-dl-1111111111111111");
    fs::create_directory_symlink(outside, base / "karvelt-dl-1111111111111111" / "link");
    write_file(base / "karvelt-dl-1111111111111111" / "old.run", "old");
    fs::create_directory(base / "karvelt-dl-2222222222222222");
    fs::create_directory(base / "karvelt-dl-2222222222222222" / "sub");
    write_file(base / "karvelt-dl-2222222222222222" / "sub" / "inner", "x");
    fs::create_directory(base / "karvelt-dl-stale-but-not-ours");
    write_file(base / "notes.txt", "mine");
    fs::create_directory(base / "karvelt-dl-3333333333333333");  // a plain earlier download
    write_file(base / "karvelt-dl-3333333333333333" / "karvelt.run", "earlier");

    auto first = DownloadFolder::prepare(base, "karvelt");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->path().parent_path(), base);
    const std::string name = first->path().filename().string();
    EXPECT_TRUE(name.starts_with("karvelt-dl-")) << name;
    EXPECT_EQ(name.size(), std::string("karvelt-dl-").size() + 16);
    EXPECT_EQ(mode_of(first->path()), 0700u);

    EXPECT_EQ(read_file(outside / "precious"), "keep");
    EXPECT_TRUE(fs::is_symlink(base / "karvelt-dl-0000000000000000"));
    EXPECT_TRUE(fs::is_symlink(base / "karvelt-dl-1111111111111111" / "link"));
    EXPECT_FALSE(fs::exists(base / "karvelt-dl-1111111111111111" / "old.run"));
    EXPECT_EQ(read_file(base / "karvelt-dl-2222222222222222" / "sub" / "inner"), "x");
    EXPECT_TRUE(fs::is_directory(base / "karvelt-dl-stale-but-not-ours"));
    EXPECT_EQ(read_file(base / "notes.txt"), "mine");
    EXPECT_FALSE(fs::exists(base / "karvelt-dl-3333333333333333"));

    // A second download while the first is held: each keeps its own folder and file.
    write_file(first->path() / "karvelt.run", "first");
    auto second = DownloadFolder::prepare(base, "karvelt");
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(second->path(), first->path());
    write_file(second->path() / "karvelt.run", "second");
    EXPECT_EQ(read_file(first->path() / "karvelt.run"), "first");
    EXPECT_EQ(read_file(second->path() / "karvelt.run"), "second");

    // Once the first is let go, the next download removes it; the held second stays.
    const fs::path first_path = first->path();
    first = Err(std::string("released"));
    auto third = DownloadFolder::prepare(base, "karvelt");
    ASSERT_TRUE(third) << third.error();
    EXPECT_FALSE(fs::exists(first_path));
    EXPECT_EQ(read_file(second->path() / "karvelt.run"), "second");
}

TEST(WriteUpdateFile, WritesEveryByteAndReportsTheSystemsError) {
    kv::test::ScratchDir scratch;
    const fs::path path = scratch / "file";
    Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    std::string big(3 << 20, 'k');
    ASSERT_TRUE(write_update_file(fd.get(),
                                  {reinterpret_cast<const std::uint8_t*>(big.data()), big.size()}));
    ASSERT_TRUE(write_update_file(fd.get(), {}));
    EXPECT_EQ(read_file(path), big);

    Fd read_only(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const std::uint8_t byte = 1;
    auto failed = write_update_file(read_only.get(), {&byte, 1});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Bad file descriptor");
}

}  // namespace
}  // namespace kv::update
