#pragma once
// A VirtualDom wired to a TestDom, a FakeDocument and a virtual clock, for component tests.
#include <memory>
#include <string>

#include "dravik/runtime.hpp"
#include "dravik/testing/fake_document.hpp"
#include "dravik/testing/test_dom.hpp"

namespace dravik::test {

class TestApp {
  public:
    template <class... A>
    explicit TestApp(A&&... root) : dom(std::forward<A>(root)...) {
        dom.set_clock(clock);
        dom.set_document(document);
        dom.rebuild(page);
    }

    // Runs woken tasks and renders until nothing is left to do.
    void update();
    // Moves the clock, then updates.
    void advance(Duration by);
    // Dispatches an event as the page would, then updates; true when a listener prevented the
    // default action.
    bool dispatch(std::string_view name, ElementId id, EventPayload data, bool bubbles = true);
    bool click(ElementId id) { return dispatch("click", id, MouseData{}, true); }
    // The id of the first element with this tag and text; stops the test run when absent.
    ElementId element(std::string_view tag, std::string_view text) const;
    std::string html() const { return page.html(); }

    VirtualDom dom;
    TestDom page;
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<FakeDocument> document = std::make_shared<FakeDocument>();
};

}  // namespace dravik::test
