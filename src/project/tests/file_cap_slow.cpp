// The inflate cap at its real size: half a gigabyte of text in memory, twice.
#include <gtest/gtest.h>

#include <string>

#include "project/file.hpp"

namespace kv::project {
namespace {

TEST(ProjectFileRealCap, ExactlyTheCapReadsAndOneByteMoreDoesNot) {
    // A Session of nothing but blanks between its parentheses.
    std::string text(kProjectInflateCap, ' ');
    text.front() = '(';
    text.back() = ')';
    {
        auto session = read_session(gzip_project_bytes(text));
        ASSERT_TRUE(session.ok()) << session.error();
        EXPECT_EQ(*session, Session{});
    }
    text.insert(1, " ");
    auto over = read_session(gzip_project_bytes(text));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "gzip: inflates past 512 MB");
}

}  // namespace
}  // namespace kv::project
