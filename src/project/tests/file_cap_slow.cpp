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
    // GCC 12 at -O3 warns of an overlapping copy inside the standard library where a
    // one-letter literal is inserted: a false -Wrestrict, silenced here alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    text.insert(1, " ");
#pragma GCC diagnostic pop
    auto over = read_session(gzip_project_bytes(text));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "gzip: inflates past 512 MB");
}

}  // namespace
}  // namespace kv::project
