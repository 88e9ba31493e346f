#include <gtest/gtest.h>

#include "dravik/demo.hpp"
#include "dravik/dravik.hpp"
#include "dravik/test_dom.hpp"

TEST(Smoke, Builds) {
    dravik::VirtualDom dom(dravik::demo::counter_app, "counter");
    dravik::TestDom page;
    dom.rebuild(page);
    EXPECT_FALSE(page.html().empty());
}
