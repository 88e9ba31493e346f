// The remote's real time limits as a process; see process_fixture.hpp.
#include "web/tests/process_fixture.hpp"

namespace kv::web::process_test {
namespace {

TEST_F(WebProcess, SlowLorisIsCutOffAtFiveSeconds) {
    start();
    const std::size_t before = descriptors();
    std::vector<std::unique_ptr<TcpClient>> slow;
    const auto opened = Clock::now();
    for (int i = 0; i < 50; ++i) {
        const auto from = ip::make_address_v4("127.0.3." + std::to_string(10 + i % 5));
        slow.push_back(std::make_unique<TcpClient>(kPort, from));
        ASSERT_TRUE(slow.back()->write("GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
    }
    // Meanwhile the remote answers at once.
    const auto asked = Clock::now();
    EXPECT_EQ(http_request(kPort, "GET", "/version").body, "9");
    EXPECT_LT(Clock::now() - asked, 1s);
    for (auto& c : slow) {
        c->write("a");  // a byte now and then does not extend the limit
        EXPECT_TRUE(c->closed_without_a_byte(8s));
        const auto at = Clock::now() - opened;
        EXPECT_GT(at, 4500ms);
        EXPECT_LT(at, 6500ms);
    }
    slow.clear();
    EXPECT_TRUE(descriptors_back_to(before));
}

}  // namespace
}  // namespace kv::web::process_test
