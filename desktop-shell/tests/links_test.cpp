// Which links the shell hands to the browser.
#include "desktop-shell/links.hpp"

#include <gtest/gtest.h>

namespace kv::shell {
namespace {

TEST(LinksTest, OnlyHttpHttpsAndMailtoReachTheBrowser) {
    const std::pair<const char*, bool> cases[] = {
        {"https://example.org/a?b#c", true},
        {"http://127.0.0.1:8080/", true},
        {"HTTPS://EXAMPLE.ORG", true},
        {"MailTo:someone@example.org", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"JavaScript:alert(1)", false},
        {"data:text/html,<b>x</b>", false},
        {"dravik://index.html/", false},
        {"ftp://example.org/", false},
        {"httpx://example.org", false},
        {" https://example.org", false},
        {"/relative/path", false},
        {"https", false},
        {"", false},
    };
    for (const auto& [address, allowed] : cases)
        EXPECT_EQ(browser_link_allowed(address), allowed) << address;
}

}  // namespace
}  // namespace kv::shell
