#include "supervisor/tray_menu.hpp"

#include <gtest/gtest.h>

namespace kv::supervisor {
namespace {

TEST(TrayMenu, StatusLineMarksAMeasurement) {
    EXPECT_EQ(status_line("Engine: running since 09:05", false), "Engine: running since 09:05");
    EXPECT_EQ(status_line("Engine: running since 09:05", true),
              "Engine: running since 09:05 \u00b7 measuring");
    EXPECT_EQ(status_line("", false), "");
}

TEST(TrayMenu, PageLineInItsFiveForms) {
    struct Case {
        bool installed;
        bool taken;
        std::vector<std::string> urls;
        const char* expected;
    };
    const Case cases[] = {
        {true, false, {}, "iPad page: no network"},
        {true, false, {"http://192.168.1.20:27431"}, "iPad page: http://192.168.1.20:27431"},
        {true,
         false,
         {"http://10.0.0.2:27431", "http://192.168.1.20:27431"},
         "iPad page: http://10.0.0.2:27431 \u00b7 http://192.168.1.20:27431"},
        // A taken port wins over any address.
        {true, true, {"http://10.0.0.2:27431"}, "iPad page: port taken"},
        {true, true, {}, "iPad page: port taken"},
        // Without a page there is nothing to offer, whatever the network.
        {false, false, {"http://10.0.0.2:27431"}, "iPad page: none installed"},
        {false, true, {}, "iPad page: none installed"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(page_line(c.installed, c.taken, c.urls), c.expected);
}

TEST(TrayMenu, RefreshChangesOnlyWhatDiffers) {
    TrayMenuState menu;
    const std::vector<std::string> none;
    const std::vector<std::string> one = {"http://10.0.0.2:27431"};
    struct Step {
        const char* status;
        bool measuring;
        bool installed;
        bool taken;
        const std::vector<std::string>* urls;
        TrayMenuUpdate expected;
    };
    const Step steps[] = {
        // The items start empty and Stop Measurement disabled: an empty status is no change.
        {"", false, true, false, &none, {std::nullopt, "iPad page: no network", std::nullopt}},
        {"", false, true, false, &none, {}},
        {"Engine: running since 09:05",
         false,
         true,
         false,
         &none,
         {"Engine: running since 09:05", std::nullopt, std::nullopt}},
        {"Engine: running since 09:05",
         true,
         true,
         false,
         &one,
         {"Engine: running since 09:05 \u00b7 measuring", "iPad page: http://10.0.0.2:27431",
          true}},
        {"Engine: running since 09:05", true, true, false, &one, {}},
        {"Engine: running since 09:05",
         false,
         true,
         true,
         &one,
         {"Engine: running since 09:05", "iPad page: port taken", false}},
        {"Engine: restarting",
         false,
         true,
         true,
         &one,
         {"Engine: restarting", std::nullopt, std::nullopt}},
        {"Engine: restarting",
         false,
         false,
         true,
         &one,
         {std::nullopt, "iPad page: none installed", std::nullopt}},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        EXPECT_EQ(menu.refresh(s.status, s.measuring, s.installed, s.taken, *s.urls), s.expected)
            << i;
    }
}

}  // namespace
}  // namespace kv::supervisor
