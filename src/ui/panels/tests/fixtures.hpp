#pragma once
// The strip panels' tests against a connected link: a test app whose root makes the link's
// signals from a State of the test's choosing (the sources Main and Sub unless told otherwise),
// and the link's command queue, read back command by command, as the engine would get them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dravik/dravik.hpp"
#include "dravik/testing/fake_mounted_element.hpp"
#include "dravik/testing/test_app.hpp"
#include "shared-ui/dropdown.hpp"
#include "ui/link/commands.hpp"
#include "ui/panels/strip_access.hpp"
#include "ui/panels/testing/window_state.hpp"
#include "ui/state/window_state.hpp"

namespace kv::ui::panels::test {

struct LinkedWorld {
    proto::State state;
    std::optional<link::FramesReceiver> frames;
    std::optional<StripContext> ctx;
    std::optional<link::EngineLink> link;
    // The window's state, provided as a context to the component under the root.
    std::optional<state::WindowState> window;
    std::optional<dravik::Signal<std::optional<state::SeatAverage>>> seats;
    // A component under the root, when set; it reads the window's state from the context.
    dravik::Node (*child)() = nullptr;
};
inline LinkedWorld* g_linked = nullptr;

inline dravik::Node linked_root() {
    link::EngineLink link = link::init_link_state(
        &g_linked->state, link::status::Connected{1, false, false}, *g_linked->frames);
    g_linked->link = link;
    auto seats = dravik::use_signal_value(std::optional<state::SeatAverage>());
    const state::WindowState window = use_test_window_state(link, seats);
    bool& provided = dravik::use_hook<bool>([] { return false; });
    if (!provided) {
        dravik::provide_context(window);
        dravik::provide_context(window.open_dropdown);
        provided = true;
    }
    g_linked->window = window;
    g_linked->seats = seats;
    g_linked->ctx = strip_context(link, window.selected_source, window.eq_mark);
    if (!g_linked->child) return dravik::placeholder();
    return dravik::fragment(
        {dravik::component(g_linked->child, "child"), shared_ui::dropdown_layer()});
}

// The project holds `world.state` (changed before `start`), the link is up and its queue installed.
class LinkedPanels : public ::testing::Test {
  protected:
    LinkedPanels() {
        link::detail::reset_process_link_for_tests();
        auto [in, out] = dravik::watch<proto::Frames>(proto::Frames{});
        frames_in.emplace(std::move(in));
        world.frames.emplace(std::move(out));
        world.state.project.sources = {"Main", "Sub"};
        world.state.project.design.sources = {project::Source::named("Main"),
                                              project::Source::named("Sub")};
        world.state.project.position = "FOH";
        g_linked = &world;
    }
    ~LinkedPanels() override {
        app.reset();
        world.ctx.reset();
        world.window.reset();
        world.seats.reset();
        world.link.reset();
        world.frames.reset();
        g_linked = nullptr;
        link::detail::reset_process_link_for_tests();
    }

    void start() {
        app = std::make_unique<dravik::test::TestApp>(linked_root);
        auto [sender, receiver] = dravik::mpsc<link::LinkMessage>();
        EXPECT_TRUE(link::install_command_queue(std::move(sender)));
        queue.emplace(std::move(receiver));
        link::link_connected.store(true);
    }

    const StripContext& ctx() const { return *world.ctx; }
    const link::EngineLink& lnk() const { return *world.link; }
    const state::WindowState& st() const { return *world.window; }

    // The commands queued for the engine since the last call, in order.
    std::vector<proto::Command> commands() {
        std::vector<proto::Command> out;
        while (auto m = queue->try_recv())
            out.push_back(std::get<proto::Command>(*m));
        return out;
    }
    // The strips queued for the engine since the last call, in order.
    std::vector<project::Source> sent() {
        std::vector<project::Source> out;
        for (const proto::Command& c : commands()) {
            const auto& edit = std::get<proto::cmd::Edit>(c);
            out.push_back(std::get<proto::edit::Source>(edit.edit).strip);
        }
        return out;
    }
    // The attached elements with this tag (and this class, when given), in document order.
    std::vector<dravik::ElementId> all(std::string_view tag, std::string_view cls = {}) const {
        std::vector<dravik::ElementId> out;
        std::function<void(dravik::ElementId)> walk = [&](dravik::ElementId id) {
            for (dravik::ElementId c : app->page.children(id)) {
                const auto attr = app->page.attribute(c, "class");
                if (app->page.html(c).rfind(fmt::format("<{}", tag), 0) == 0 &&
                    (cls.empty() || (attr && *attr == cls)))
                    out.push_back(c);
                walk(c);
            }
        };
        walk(dravik::kRootElement);
        return out;
    }
    // The element's class, "" without one.
    std::string cls(dravik::ElementId id) const {
        return app->page.attribute(id, "class").value_or("");
    }
    // Types `text` into a stepper's field and leaves it.
    void type(dravik::ElementId input, std::string text) {
        dravik::FormData data;
        data.value = std::move(text);
        app->dispatch("change", input, std::move(data));
    }
    // Picks the option labelled `label` of the drop-down whose container is `container`: the
    // trigger measured where the page would put it, the list opened in the layer, the option
    // clicked.
    void choose(dravik::ElementId container, std::string_view label) {
        auto el = std::make_shared<dravik::test::FakeMountedElement>(container);
        el->answer_at_once(dravik::test::FakeMountedElement::rect(10, 100, 120, 30));
        app->dispatch("mounted", container, dravik::MountedData{el});
        app->click(app->page.children(container).at(0));
        app->document->evaluations().back()->send(dravik::Json::array({1280, 800}));
        app->update();
        // The option in the open list: the same text may stand on the page elsewhere (a trigger
        // showing it as its current choice).
        const auto open = all("div", "dropdown-content dropdown-global");
        ASSERT_EQ(open.size(), 1u) << "no open list";
        for (dravik::ElementId option : app->page.children(open[0]))
            if (app->page.text_content(option) == label) {
                app->click(option);
                return;
            }
        ADD_FAILURE() << "no option " << label;
    }
    // The edits queued since the last call (every command must be an Edit).
    std::vector<proto::Edit> edits() {
        std::vector<proto::Edit> out;
        for (const proto::Command& c : commands())
            out.push_back(std::get<proto::cmd::Edit>(c).edit);
        return out;
    }
    // Runs `f` on the interface thread, as a handler would, then lets the window catch up.
    void on_ui(const std::function<void()>& f) {
        app->dom.in_scope(app->dom.root_scope(), f);
        app->update();
    }
    // The strip of that name in the window's design.
    project::Source strip(const std::string& name) const {
        return strip_by_name(ctx().design, name);
    }
    LinkedWorld world;
    std::optional<dravik::WatchSender<proto::Frames>> frames_in;
    std::unique_ptr<dravik::test::TestApp> app;
    std::optional<link::CommandReceiver> queue;
};

}  // namespace kv::ui::panels::test
