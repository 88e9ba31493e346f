#include "desktop-shell/window_size.hpp"

#include <gtest/gtest.h>

namespace kv::shell {
namespace {

// The program's window: 1280 × 800, at least 1024 × 615 (a 1024 × 640 window with its menu bar),
// shrinking to no less than 960 × 600.
WindowAttributes program_window() {
    WindowAttributes a;
    a.inner_size = Size{1280, 800};
    a.min_inner_size = Size{1024, 615};
    a.min_inner_floor = Size{960, 600};
    return a;
}

TEST(FitToWorkArea, TheWholeWindowFitsTheWorkAreaAndTheMinimumShrinksToTheFloor) {
    constexpr int kBar = 25;
    struct Case {
        const char* screen;
        Size work;
        Size inner;
        Size min;
        bool maximize;
    };
    const Case cases[] = {
        // Any screen that holds it keeps the whole minimum.
        {"1920 x 1080", {1920, 1052}, {1280, 800}, {1024, 615}, false},
        {"exactly room for it", {1280, 825}, {1280, 800}, {1024, 615}, false},
        {"1280 x 800", {1280, 800}, {1280, 775}, {1024, 615}, true},
        {"1366 x 768 with a panel", {1366, 740}, {1280, 715}, {1024, 615}, true},
        {"half of a 1920 screen", {960, 1052}, {960, 800}, {960, 615}, true},
        {"1024 x 640", {1024, 640}, {1024, 615}, {1024, 615}, true},
        {"1024 x 600", {1024, 600}, {1024, 600}, {1024, 600}, true},
        {"smaller than the floor", {800, 480}, {960, 600}, {960, 600}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.screen);
        const FittedSize f = fit_to_work_area(program_window(), c.work, kBar);
        EXPECT_EQ(f.inner, c.inner);
        ASSERT_TRUE(f.min_inner);
        EXPECT_EQ(*f.min_inner, c.min);
        EXPECT_EQ(f.maximize, c.maximize);
    }
}

TEST(FitToWorkArea, WithoutAFloorOrAWorkAreaTheSizesStayAsAsked) {
    WindowAttributes no_floor = program_window();
    no_floor.min_inner_floor.reset();
    const FittedSize kept = fit_to_work_area(no_floor, Size{1024, 640}, 25);
    EXPECT_EQ(kept.inner, (Size{1280, 800}));
    EXPECT_EQ(kept.min_inner, (Size{1024, 615}));
    EXPECT_FALSE(kept.maximize);

    const FittedSize unknown = fit_to_work_area(program_window(), Size{}, 25);
    EXPECT_EQ(unknown.inner, (Size{1280, 800}));
    EXPECT_EQ(unknown.min_inner, (Size{1024, 615}));

    // A minimum already under the floor is left alone.
    WindowAttributes small = program_window();
    small.min_inner_size = Size{640, 360};
    EXPECT_EQ(fit_to_work_area(small, Size{1024, 640}, 25).min_inner, (Size{640, 360}));
}

}  // namespace
}  // namespace kv::shell
