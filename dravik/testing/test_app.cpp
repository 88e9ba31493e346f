#include "dravik/testing/test_app.hpp"

namespace dravik::test {

void TestApp::update() {
    for (int round = 0; round < 1000; ++round) {
        dom.run_until_idle();
        if (!dom.has_pending_render()) return;
        dom.render_immediate(page);
    }
    fail("TestApp: the tree kept changing for 1000 renders");
}

void TestApp::advance(Duration by) {
    dom.advance(by);
    update();
}

bool TestApp::dispatch(std::string_view name, ElementId id, EventPayload data, bool bubbles) {
    Event event(std::move(data), bubbles);
    dom.handle_event(name, id, event);
    update();
    return event.default_prevented();
}

ElementId TestApp::element(std::string_view tag, std::string_view text) const {
    auto id = page.find_text(tag, text);
    if (!id)
        fail("TestApp: no <" + std::string(tag) + "> with the text \"" + std::string(text) + "\"");
    return *id;
}

}  // namespace dravik::test
