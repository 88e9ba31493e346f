#pragma once
// A test root that provides both layers, as the window's root does, around one piece of content,
// and small helpers to send page events.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dravik/testing/fake_mounted_element.hpp"
#include "dravik/testing/test_app.hpp"
#include "shared-ui/dropdown.hpp"
#include "shared-ui/tooltip.hpp"

namespace kv::shared_ui::testing {

using dravik::ElementId;
using dravik::Node;
using dravik::test::FakeMountedElement;
using dravik::test::TestApp;

struct Layers {
    std::optional<TooltipStore> tooltip;
    std::optional<OpenDropdownSignal> open;
    // Built on every render of the root; components only (hooks here belong to the root).
    std::function<Node()> content;
    // Renders the root again when set.
    std::optional<dravik::Signal<int>> tick;
};
inline Layers* layers = nullptr;

// Provides both stores and mounts both layers after the content.
inline Node layered_root() {
    auto store = dravik::use_store([] { return TooltipState{}; });
    auto open = dravik::use_signal([] { return std::optional<OpenDropdown>(); });
    auto tick = dravik::use_signal([] { return 0; });
    dravik::provide_context(store);
    dravik::provide_context(open);
    layers->tooltip = store;
    layers->open = open;
    layers->tick = tick;
    (void)tick.read();
    return dravik::el("div")
        .attr("id", "root")
        .child(layers->content())
        .child(tooltip_layer())
        .child(dropdown_layer());
}

// The same content with no provider above it.
inline Node bare_root() {
    auto tick = dravik::use_signal([] { return 0; });
    layers->tick = tick;
    (void)tick.read();
    return dravik::el("div").child(layers->content());
}

struct LayeredTest : ::testing::Test {
    Layers l;
    void SetUp() override { layers = &l; }
    void TearDown() override { layers = nullptr; }
    void rerender(TestApp& app) {
        l.tick->set(l.tick->peek() + 1);
        app.update();
    }
};

// A component whose caller keeps its props and records every value it reports, as a panel does;
// the tests change `props` and re-render.
template <class Props>
struct Owner {
    Props props;
    std::vector<double> reported;
    static inline Owner* current = nullptr;
};

// Renders `make` with the current owner's props, its `report` callback recording into the owner.
template <class Props, dravik::Node (*make)(Props), auto report>
dravik::Node owned_component() {
    auto tick = dravik::use_signal([] { return 0; });
    (void)tick.read();
    layers->tick = tick;
    Props p = Owner<Props>::current->props;
    p.*report = [](double v) { Owner<Props>::current->reported.push_back(v); };
    return make(std::move(p));
}

template <class Props>
struct OwnerTest : LayeredTest {
    Owner<Props> o;
    void SetUp() override {
        LayeredTest::SetUp();
        Owner<Props>::current = &o;
    }
    void TearDown() override {
        Owner<Props>::current = nullptr;
        LayeredTest::TearDown();
    }
};

inline dravik::PointerData pointer(std::string type, double client_x = 0, double offset_x = 0) {
    dravik::PointerData p;
    p.pointer_type = std::move(type);
    p.client_x = client_x;
    p.offset_x = offset_x;
    return p;
}
inline dravik::MouseData mouse(std::int64_t button = 0) {
    dravik::MouseData m;
    m.button = button;
    return m;
}
inline dravik::FormData form(std::string value) {
    dravik::FormData f;
    f.value = std::move(value);
    return f;
}
inline dravik::KeyboardData key(std::string k, bool composing = false) {
    dravik::KeyboardData d;
    d.key = std::move(k);
    d.is_composing = composing;
    return d;
}

inline ElementId find(const TestApp& app, std::string_view tag, std::string_view attr = {},
                      std::string_view value = {}) {
    auto id = app.page.find(tag, attr, value);
    if (!id) ADD_FAILURE() << "no <" << tag << "> with " << attr << "=\"" << value << "\"";
    return id.value_or(0);
}
inline std::string attr(const TestApp& app, ElementId id, std::string_view name) {
    return app.page.attribute(id, name).value_or("(none)");
}

// Mounts an element with a fake handle and returns the handle.
inline std::shared_ptr<FakeMountedElement> mount(TestApp& app, ElementId id) {
    auto element = std::make_shared<FakeMountedElement>(id);
    app.dispatch("mounted", id, dravik::MountedData{element}, false);
    return element;
}

}  // namespace kv::shared_ui::testing
