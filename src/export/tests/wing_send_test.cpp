// The plans of remembered routes and the texts a send leaves in the window's notice.
#include "export/wing_send.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::exports {
namespace {

using project::Band;
using project::BandKind;
using project::Parts;
using project::Route;
using project::Source;
using project::WingDest;

Route route(std::string target, Parts parts, std::string zone = "") {
    return Route{std::move(zone), parts, WingDest{std::move(target)}};
}

TEST(WingRoutePlans, EveryRouteOfEveryStripInOrder) {
    const Parts eq{true, true, true, false, false, false, false};
    const Parts polarity{false, false, false, false, false, false, true};
    const Parts nothing{false, false, false, false, false, false, false};
    Source a = Source::named("A");
    a.bands.clear();
    a.invert = true;
    project::Zone row;
    row.position = "Row 1";
    row.bands = {Band{3000.0f, 2.0f, 2.0f, true, BandKind::Peak}};
    a.zones = {row};
    a.routes = {route("ch 1", polarity), route("ch 2", eq, "Row 1")};
    Source none = Source::named("B");
    Source c = Source::named("C");
    c.routes = {route("bus 2", nothing), route("bus 99", polarity)};

    const auto plans = wing_route_plans({a, none, c});
    ASSERT_EQ(plans.size(), 4u);
    EXPECT_EQ(plans[0].target, "ch 1");
    ASSERT_TRUE(plans[0].plan);
    EXPECT_EQ(plans[0].plan->text, "/ch.1.in.set.inv=1");
    // The zone's band reaches the console through the route's zone and parts.
    EXPECT_EQ(plans[1].target, "ch 2");
    ASSERT_TRUE(plans[1].plan);
    EXPECT_EQ(plans[1].plan->text,
              "/ch.2.eq.on=1,mdl=STD,mix=100,/ch.2.eq.leq=PEQ,lg=0,/ch.2.eq.heq=PEQ,hg=0,"
              "/ch.2.eq.1g=2.000,1f=3000.000,1q=2.500,/ch.2.eq.2g=0,/ch.2.eq.3g=0,/ch.2.eq.4g=0");
    EXPECT_EQ(plans[2].target, "bus 2");
    ASSERT_FALSE(plans[2].plan);
    EXPECT_EQ(plans[2].plan.error(), "nothing selected to send");
    EXPECT_EQ(plans[3].target, "bus 99");
    ASSERT_FALSE(plans[3].plan);
    EXPECT_EQ(plans[3].plan.error(), "no such Wing target: bus 99");

    EXPECT_TRUE(wing_route_plans({none}).empty());
}

// Three routes, one whose plan is an error, to a console that answers one text and ignores the
// other.
std::vector<RoutePlan> three_routes() {
    return {
        {"ch 1", WingPlan{"/ch.1.in.set.inv=1", {"a note"}}},
        {"bus 2", Err("nothing selected to send")},
        {"mtx 1", WingPlan{"/mtx.1.in.set.inv=0", {}}},
    };
}

struct Call {
    std::string address;
    std::string text;
    bool operator==(const Call&) const = default;
};

TEST(WingResend, OneRouteAfterAnother) {
    std::vector<Call> calls;
    const Exchange console = [&](std::string_view address,
                                 std::string_view text) -> Result<std::string> {
        calls.push_back({std::string(address), std::string(text)});
        if (text.starts_with("/ch.")) return std::string("OK");
        return Err("no reply from " + std::string(address));
    };
    EXPECT_EQ(send_route_plans("127.0.0.1", three_routes(), console),
              "Wing ch 1: OK, bus 2: nothing selected to send, mtx 1: no reply from 127.0.0.1");
    // The error plan is never sent; the others go in order.
    EXPECT_EQ(calls, (std::vector<Call>{{"127.0.0.1", "/ch.1.in.set.inv=1"},
                                        {"127.0.0.1", "/mtx.1.in.set.inv=0"}}));
    EXPECT_EQ(send_route_plans("127.0.0.1", {}, console), "Wing ");
}

TEST(WingResend, DroppedSendStopsAndWritesNothing) {
    // Dropped while the first exchange waits: nothing more is sent and there is no notice.
    for (std::size_t drop_after : {1u, 2u}) {
        std::stop_source owner;
        std::size_t sent = 0;
        const Exchange console = [&](std::string_view, std::string_view) -> Result<std::string> {
            if (++sent == drop_after) owner.request_stop();
            return std::string("OK");
        };
        EXPECT_EQ(send_route_plans("10.0.0.9", three_routes(), console, owner.get_token()),
                  std::nullopt)
            << drop_after;
        EXPECT_EQ(sent, drop_after);
    }
}

TEST(WingNotices, Texts) {
    EXPECT_EQ(route_line("ch 1", std::string("OK")), "ch 1: OK");
    EXPECT_EQ(route_line("mtx 1", Err("no reply from 10.0.0.9")), "mtx 1: no reply from 10.0.0.9");
    EXPECT_EQ(resend_notice({}), "Wing ");
    EXPECT_EQ(resend_notice({"ch 1: OK", "bus 2: nothing selected to send"}),
              "Wing ch 1: OK, bus 2: nothing selected to send");
    EXPECT_EQ(notes_suffix({}), "");
    EXPECT_EQ(notes_suffix({"first 6 of 7 peaks", "shaping not sent (no such block there)"}),
              ", first 6 of 7 peaks, shaping not sent (no such block there)");
    EXPECT_EQ(prompted_notice("bus 1", std::string("OK"), ", first 6 of 7 peaks"),
              "Wing bus 1: OK, first 6 of 7 peaks");
    EXPECT_EQ(prompted_notice("bus 1", std::string(""), ""), "Wing bus 1: ");
    EXPECT_EQ(prompted_notice("bus 1", Err("console: no address"), ", x"),
              "Wing send failed: console: no address");
}

}  // namespace
}  // namespace kv::exports
