// The left pane on the test page: its layouts, rows and their classes, what each control does to
// the window's state or sends to the engine, and its right-click menu.
#include "ui/panels/sidebar.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ui/panels/predicted.hpp"
#include "ui/panels/tests/fixtures.hpp"
#include "ui/panels/trace_list.hpp"

namespace kv::ui::panels {
namespace {

using project::Trace;
using state::LeftTab;
using state::RightTab;
namespace prompt = state::prompt;

struct Heard {
    int new_projects = 0;
    std::vector<std::string> opened;
    std::vector<std::string> exported;
};
Heard* g_heard = nullptr;

dravik::Node pane_child() {
    const auto& s = *dravik::use_context<state::WindowState>();
    SidebarActions actions{[] { ++g_heard->new_projects; },
                           [](const std::string& n) { g_heard->opened.push_back(n); },
                           [](const std::string& n) { g_heard->exported.push_back(n); }};
    return dravik::fragment({left_pane(s, actions), sidebar_menu(actions)});
}

Trace trace(std::uint32_t id, std::string name, std::string source, std::string position,
            bool used = true) {
    Trace t;
    t.id = id;
    t.name = std::move(name);
    t.source = std::move(source);
    t.position = std::move(position);
    t.used = used;
    return t;
}

class Sidebar : public test::LinkedPanels {
  protected:
    // Main, Sub, Fill; two traces at Front and one at Back; the current position Stage.
    void SetUp() override {
        g_heard = &heard;
        auto& p = world.state.project;
        p.sources = {"Main", "Sub", "Fill"};
        p.design.sources.push_back(project::Source::named("Fill"));
        p.traces = {trace(1, "Main", "Main", "Front"), trace(2, "Sub 1", "Sub", "Front"),
                    trace(3, "Take", "Gone", "Back", false)};
        p.position = "Stage";
        world.state.file = {"Venue", false};
        world.state.projects = {"Club", "Venue"};
        world.child = pane_child;
    }
    void TearDown() override { g_heard = nullptr; }

    dravik::ElementId list() { return all("div", "kv-list").at(0); }
    // Each row of the list: its class, then the texts of its spans.
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        for (dravik::ElementId id : app->page.children(list())) {
            if (!app->page.attribute(id, "class")) continue;  // a folded position's place
            std::string row = cls(id);
            for (dravik::ElementId c : app->page.children(id))
                if (app->page.html(c).rfind("<span", 0) == 0)
                    row += "|" + app->page.text_content(c);
            out.push_back(row);
        }
        return out;
    }
    dravik::ElementId row(std::size_t k) {
        std::vector<dravik::ElementId> ids;
        for (dravik::ElementId id : app->page.children(list()))
            if (app->page.attribute(id, "class")) ids.push_back(id);
        return ids.at(k);
    }
    // The k-th button of a row.
    dravik::ElementId button_of(dravik::ElementId r, std::size_t k) {
        std::vector<dravik::ElementId> out;
        for (dravik::ElementId c : app->page.children(r))
            if (app->page.html(c).rfind("<button", 0) == 0) out.push_back(c);
        return out.at(k);
    }
    std::string hint(dravik::ElementId button) {
        return app->page.attribute(button, "title").value_or("");
    }
    std::string icon(dravik::ElementId button) {
        const std::string src = *app->page.attribute(app->page.children(button).at(0), "src");
        return src.substr(8, src.rfind('-') - 8);  // "/assets/eye-off-…" → "eye-off"
    }
    bool toggled(dravik::ElementId button) {
        return cls(button).find("toggled") != std::string::npos;
    }
    dravik::ElementId tab(const std::string& label) { return app->element("button", label); }
    // The tab bar's last button.
    dravik::ElementId new_item() { return app->page.children(all("div", "tab-bar").at(0)).back(); }
    void right_click(dravik::ElementId id) {
        dravik::MouseData m;
        m.client_x = 40;
        m.client_y = 120;
        EXPECT_TRUE(app->dispatch("contextmenu", id, m));
    }
    std::vector<std::string> menu() {
        std::vector<std::string> out;
        for (dravik::ElementId id : all("div", "context-menu-item"))
            out.push_back(app->page.text_content(id));
        return out;
    }
    void pick(const std::string& label) { app->click(app->element("div", label)); }

    Heard heard;
};

TEST_F(Sidebar, PositionsTabListsEachPositionWithItsTraces) {
    start();
    EXPECT_EQ(cls(tab("Projects")), "tab-btn");
    EXPECT_EQ(cls(tab("Positions")), "tab-btn active");
    EXPECT_EQ(cls(tab("Sources")), "tab-btn");
    EXPECT_EQ(hint(new_item()), "New measurement position; captures go there from now on");
    EXPECT_EQ(rows(), (std::vector<std::string>{
                          "folder|Front|2",
                          "trace c0|Main",  // named like its source: no source label
                          "trace c1|Sub 1|Sub", "folder|Back|1",
                          "trace c0|Take|Gone",       // a source the project lacks
                          "folder selected|Stage|0",  // current, no trace yet
                      }));
    const auto folder = row(0);
    EXPECT_EQ(icon(button_of(folder, 0)), "chevron-down");
    EXPECT_EQ(hint(button_of(folder, 0)), "Fold or unfold this position");
    EXPECT_EQ(hint(button_of(folder, 1)), "Delete this position and every trace in it");
    const auto take = row(4);
    EXPECT_EQ(icon(button_of(take, 0)), "eye");
    EXPECT_TRUE(toggled(button_of(take, 0)));
    EXPECT_EQ(hint(button_of(take, 0)), "Show or hide this trace");
    EXPECT_EQ(icon(button_of(take, 1)), "check");
    EXPECT_FALSE(toggled(button_of(take, 1)));
    EXPECT_EQ(hint(button_of(take, 1)),
              "Tick: this trace stands for its source in Predicted and the align tools; one per "
              "source at a position");
    EXPECT_EQ(hint(button_of(take, 2)), "Delete this trace");

    // Folding hides the rows, not the count; the list is the root's and saved by it.
    app->click(button_of(folder, 0));
    EXPECT_EQ(st().folded.peek(), std::vector<std::string>{"Front"});
    EXPECT_EQ(rows()[0], "folder|Front|2");
    EXPECT_EQ(rows()[1], "folder|Back|1");
    EXPECT_EQ(icon(button_of(row(0), 0)), "chevron-right");
    app->click(button_of(row(0), 0));
    EXPECT_TRUE(st().folded.peek().empty());
    EXPECT_EQ(rows().size(), 6u);
}

TEST_F(Sidebar, TraceRowsSelectToggleAndDelete) {
    start();
    // Selecting a row hides Predicted; selecting it again clears the selection only.
    on_ui([&] { st().predicted_shown.set(true); });
    app->click(row(2));
    EXPECT_EQ(st().trace_mark.peek(), std::size_t{1});
    EXPECT_FALSE(st().predicted_shown.peek());
    EXPECT_EQ(cls(row(2)), "trace selected c1");
    on_ui([&] { st().predicted_shown.set(true); });
    app->click(row(2));
    EXPECT_EQ(st().trace_mark.peek(), std::nullopt);
    EXPECT_TRUE(st().predicted_shown.peek());

    app->click(button_of(row(2), 0));
    app->click(button_of(row(2), 1));
    app->click(button_of(row(4), 1));
    EXPECT_EQ(edits(),
              (std::vector<proto::Edit>{proto::edit::Trace{2, proto::trace_set::Visible{false}},
                                        proto::edit::Trace{2, proto::trace_set::Used{false}},
                                        proto::edit::Trace{3, proto::trace_set::Used{true}}}));
    // The window's copy waits for the engine's echo.
    EXPECT_TRUE(lnk().traces.peek()[1].visible);
    app->click(button_of(row(2), 2));
    EXPECT_EQ(st().prompt.peek(), state::PromptKind(prompt::DeleteTrace{2}));
    EXPECT_TRUE(commands().empty());

    link::link_connected.store(false);
    app->click(button_of(row(2), 0));
    EXPECT_TRUE(commands().empty());
    // An index past the list does nothing.
    link::link_connected.store(true);
    on_ui([&] { toggle_trace_used(lnk().traces, 3); });
    EXPECT_TRUE(commands().empty());
}

TEST_F(Sidebar, AFolderClickSelectsItsPosition) {
    start();
    on_ui([&] {
        st().trace_mark.set(std::size_t{0});
        st().status_message.set("Saved");
    });
    app->click(row(5));  // Stage, the current one
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(st().trace_mark.peek(), std::size_t{0});
    app->click(row(3));
    EXPECT_EQ(edits(), std::vector<proto::Edit>{proto::edit::Position{"Back"}});
    EXPECT_EQ(st().trace_mark.peek(), std::nullopt);
    EXPECT_EQ(st().status_message.peek(), "");
    app->click(button_of(row(3), 1));
    EXPECT_EQ(st().prompt.peek(), state::PromptKind(prompt::DeletePosition{"Back"}));
}

TEST_F(Sidebar, SourcesTab) {
    auto& p = world.state.project;
    p.sources = {"Main", "Sub", "Fill", "Delay", "Side"};
    start();
    app->click(tab("Sources"));
    EXPECT_EQ(st().left_tab.peek(), LeftTab::Sources);
    EXPECT_EQ(hint(new_item()), "New source: a speaker system you will measure at each position");
    EXPECT_EQ(rows(),
              (std::vector<std::string>{"trace selected c0|Main|1", "trace c1|Sub|1",
                                        "trace c2|Fill|0", "trace c3|Delay|0", "trace c0|Side|0"}));
    EXPECT_EQ(hint(button_of(row(1), 0)), "Delete this source and every trace of it");
    app->click(button_of(row(1), 0));
    EXPECT_EQ(st().prompt.peek(), state::PromptKind(prompt::DeleteSource{"Sub"}));
    app->click(new_item());
    EXPECT_EQ(st().prompt.peek(), state::PromptKind(prompt::NewSource{}));
    // A source row opens its EQ: the pane shows the sources alone.
    app->click(row(2));
    EXPECT_EQ(st().selected_source.peek(), "Fill");
    EXPECT_EQ(st().right_tab.peek(), RightTab::EQ);
    EXPECT_EQ(all("button", "tab-btn active").size(), 1u);
    EXPECT_EQ(all("div", "tab-bar").size(), 1u);
    EXPECT_EQ(app->page.text_content(all("div", "tab-bar").at(0)), "Sources");
    // Leaving the EQ tab brings back the tab that was open.
    on_ui([&] { st().right_tab.set(RightTab::Align); });
    EXPECT_EQ(cls(tab("Sources")), "tab-btn active");
}

TEST_F(Sidebar, ProjectsTab) {
    world.state.file = {"", true};
    start();
    app->click(tab("Projects"));
    EXPECT_EQ(hint(new_item()), "New project (Ctrl+N)");
    EXPECT_EQ(rows(), (std::vector<std::string>{"trace selected|Untitled|●", "trace|Club|",
                                                "trace|Venue|"}));
    // The open project, named now.
    on_ui([&] { lnk().file.set({"Venue", true}); });
    EXPECT_EQ(rows(), (std::vector<std::string>{"trace|Club|", "trace selected|Venue|●"}));
    const auto open_delete = button_of(row(1), 0);
    EXPECT_TRUE(app->page.attribute(open_delete, "disabled"));
    EXPECT_EQ(hint(open_delete), "The open project can't be deleted");
    EXPECT_EQ(hint(button_of(row(0), 0)), "Delete this project");
    app->click(row(1));
    app->click(row(0));
    EXPECT_EQ(heard.opened, std::vector<std::string>{"Club"});
    app->click(button_of(row(0), 0));
    EXPECT_EQ(st().prompt.peek(), state::PromptKind(prompt::DeleteProject{"Club"}));
    app->click(new_item());
    EXPECT_EQ(heard.new_projects, 1);
    EXPECT_EQ(st().dialog.dialog.peek(), std::nullopt);
}

TEST_F(Sidebar, WithoutTheEngineProjectActionsSaySo) {
    start();
    on_ui([&] { lnk().status.set(link::status::Connecting{}); });
    EXPECT_EQ(cls(*app->page.find("div", "data-pane", "left")), "kv-sidebar offline");
    app->click(tab("Projects"));
    struct Case {
        std::function<dravik::ElementId()> target;
        std::string title;
    };
    for (const Case& c :
         {Case{[&] { return new_item(); }, "New Project"}, Case{[&] { return row(0); }, "Open"}}) {
        app->click(c.target());
        const auto d = st().dialog.dialog.peek();
        ASSERT_TRUE(d);
        const auto& notice = std::get<state::dialog::Notice>(*d);
        EXPECT_EQ(notice.title, c.title);
        EXPECT_NE(notice.body_html.find(std::string(kNotConnected)), std::string::npos);
        on_ui([&] { st().dialog.dialog.set(std::nullopt); });
    }
    EXPECT_EQ(heard.new_projects, 0);
    EXPECT_TRUE(heard.opened.empty());
}

TEST_F(Sidebar, NamesShowWithoutControlCharacters) {
    world.state.project.traces[0].name = "Kick\nL\x07";
    start();
    EXPECT_EQ(rows()[1], "trace c0|Kick L|Main");
}

// ---- The EQ layout

class EqSidebar : public Sidebar {
  protected:
    void SetUp() override {
        Sidebar::SetUp();
        world.state.project.traces.push_back(trace(4, "Main 2", "Main", "Back", true));
        world.state.project.traces[3].visible = false;
        start();
        on_ui([&] {
            st().right_tab.set(RightTab::EQ);
            world.seats->set(state::SeatAverage{{state::SeatLevel{"Front", 0, 2, 1.5f, true},
                                                 state::SeatLevel{"Back", 3, 3, -1.5f, true},
                                                 state::SeatLevel{"Gone", 99, 0, 0.0f, false}},
                                                {},
                                                0.0f});
        });
    }
};

TEST_F(EqSidebar, FoldersSeatsAndAverage) {
    EXPECT_EQ(hint(new_item()), "New source: a speaker system you will measure at each position");
    EXPECT_EQ(rows(), (std::vector<std::string>{
                          "folder selected c0|Main|2",
                          "trace c2|Front|+1.5 dB",
                          "trace c3|Back|-1.5 dB",
                          "trace c0|Gone|+0.0 dB",
                          "trace avg selected|Average",
                          "folder c1|Sub|1",
                          "folder c2|Fill|0",
                      }));
    const auto main = row(0);
    EXPECT_TRUE(toggled(button_of(main, 0)));
    EXPECT_TRUE(app->page.attribute(button_of(main, 0), "disabled"));
    EXPECT_EQ(hint(button_of(main, 0)), "The source being EQ'd is always in Predicted");
    const auto sub = row(5);
    EXPECT_FALSE(toggled(button_of(sub, 0)));
    EXPECT_EQ(icon(button_of(sub, 0)), "eye-off");
    EXPECT_EQ(hint(button_of(sub, 0)),
              "Sum this source into Predicted, through its whole strip, at the seat or average "
              "picked below");
    EXPECT_EQ(hint(button_of(sub, 1)), "Delete this source and every trace of it");
    // Seats: the hidden trace's eye is off; a seat past the list shows off too.
    EXPECT_EQ(icon(button_of(row(1), 0)), "eye");
    EXPECT_EQ(icon(button_of(row(2), 0)), "eye-off");
    EXPECT_EQ(icon(button_of(row(3), 0)), "eye-off");
    EXPECT_TRUE(toggled(button_of(row(1), 1)));
    EXPECT_FALSE(toggled(button_of(row(3), 1)));
    EXPECT_EQ(hint(button_of(row(4), 0)),
              "Show or hide the average of the seats, what Fit works on; Predicted draws it "
              "through the strip either way");
}

TEST_F(EqSidebar, HandlersOfTheFoldersAndSeats) {
    // Sum Sub in, and out again.
    app->click(button_of(row(5), 0));
    EXPECT_EQ(st().trace_list_names.peek(), std::vector<std::string>{"Sub"});
    EXPECT_EQ(icon(button_of(row(5), 0)), "eye");
    app->click(button_of(row(5), 0));
    EXPECT_TRUE(st().trace_list_names.peek().empty());

    // A seat: picked, Predicted shown.
    app->click(row(2));
    EXPECT_EQ(st().trace_list_pick.peek(), std::optional<std::string>("Back"));
    EXPECT_TRUE(st().predicted_shown.peek());
    EXPECT_EQ(cls(row(2)), "trace selected c3");
    EXPECT_EQ(cls(row(4)), "trace avg");
    // A pick that names no listed seat leaves the Average selected.
    on_ui([&] { st().trace_list_pick.set("Balcony"); });
    EXPECT_EQ(cls(row(4)), "trace avg selected");
    app->click(row(4));
    EXPECT_EQ(st().trace_list_pick.peek(), std::nullopt);
    app->click(button_of(row(4), 0));
    EXPECT_FALSE(st().trace_list_flag.peek());
    EXPECT_EQ(icon(button_of(row(4), 0)), "eye-off");

    // The seat's buttons edit its trace; one past the list does nothing.
    app->click(button_of(row(2), 0));
    app->click(button_of(row(2), 1));
    app->click(button_of(row(3), 0));
    app->click(button_of(row(3), 1));
    EXPECT_EQ(edits(),
              (std::vector<proto::Edit>{proto::edit::Trace{4, proto::trace_set::Visible{true}},
                                        proto::edit::Trace{4, proto::trace_set::Used{false}}}));

    app->click(row(6));
    EXPECT_EQ(st().selected_source.peek(), "Fill");
    app->click(button_of(row(0), 1));
    EXPECT_EQ(st().prompt.peek(), state::PromptKind(prompt::DeleteSource{"Main"}));
    app->click(new_item());
    EXPECT_EQ(st().prompt.peek(), state::PromptKind(prompt::NewSource{}));
}

TEST_F(EqSidebar, NoSeatBlockWhileAZoneIsChosen) {
    on_ui([&] { world.seats->set(std::nullopt); });
    EXPECT_EQ(rows(), (std::vector<std::string>{"folder selected c0|Main|2", "folder c1|Sub|1",
                                                "folder c2|Fill|0"}));
    // Without seats, only the Average row.
    on_ui([&] { world.seats->set(state::SeatAverage{}); });
    EXPECT_EQ(rows()[1], "trace avg selected|Average");
}

TEST_F(EqSidebar, PickingASeatWithNothingTickedWarns) {
    on_ui([&] {
        auto traces = lnk().traces.peek();
        for (auto& t : traces)
            t.used = false;
        lnk().traces.set(traces);
        lnk().position.set("Front");
    });
    app->click(row(1));
    EXPECT_EQ(st().status_message.peek(), kPredictedEmpty);
}

// ---- The menu

TEST_F(Sidebar, MenuOfEachKindOfRow) {
    world.state.project.traces[1].flipped = true;
    start();
    struct Case {
        std::string what;
        std::function<void()> open;
        std::vector<std::string> items;
        state::PromptKind rename, remove;
    };
    const std::vector<Case> cases = {
        {"a trace",
         [&] { right_click(row(2)); },
         {"Rename", "Delete", "✓ Polarity flipped"},
         prompt::RenameTrace{2},
         prompt::DeleteTrace{2}},
        {"a trace not flipped",
         [&] { right_click(row(1)); },
         {"Rename", "Delete", "    Flip polarity"},
         prompt::RenameTrace{1},
         prompt::DeleteTrace{1}},
        {"a position",
         [&] { right_click(row(0)); },
         {"Rename", "Delete", "    Flip polarity of every trace here"},
         prompt::RenamePosition{"Front"},
         prompt::DeletePosition{"Front"}},
        {"a source",
         [&] {
             app->click(tab("Sources"));
             right_click(row(1));
         },
         {"Rename", "Delete"},
         prompt::RenameSource{"Sub"},
         prompt::DeleteSource{"Sub"}},
        {"a project",
         [&] {
             app->click(tab("Projects"));
             right_click(row(0));
         },
         {"Rename", "Delete", "Export…"},
         prompt::RenameProject{"Club"},
         prompt::DeleteProject{"Club"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        on_ui([&] { st().left_tab.set(LeftTab::Positions); });
        c.open();
        EXPECT_EQ(st().sidebar_menu_at.peek(), (shared_ui::MenuPoint{40, 120}));
        EXPECT_EQ(menu(), c.items);
        pick("Rename");
        EXPECT_EQ(st().prompt.peek(), c.rename);
        EXPECT_EQ(st().sidebar_menu_at.peek(), std::nullopt);
        c.open();
        pick("Delete");
        EXPECT_EQ(st().prompt.peek(), c.remove);
    }
    EXPECT_TRUE(commands().empty());
    right_click(row(0));
    pick("Export…");
    EXPECT_EQ(heard.exported, std::vector<std::string>{"Club"});
}

TEST_F(Sidebar, PolarityItems) {
    auto& traces = world.state.project.traces;
    traces[0].flipped = true;
    traces[1].flipped = true;
    start();
    right_click(row(2));
    pick("✓ Polarity flipped");
    EXPECT_EQ(edits(),
              (std::vector<proto::Edit>{proto::edit::Trace{2, proto::trace_set::Flipped{false}}}));

    // Every trace at Front flipped: the item unflips them all.
    right_click(row(0));
    pick("✓ Polarity flipped (every trace here)");
    EXPECT_EQ(edits(),
              (std::vector<proto::Edit>{proto::edit::Trace{1, proto::trace_set::Flipped{false}},
                                        proto::edit::Trace{2, proto::trace_set::Flipped{false}}}));
    // One of them not flipped: every trace there is set flipped, the flipped one too.
    on_ui([&] {
        auto list = lnk().traces.peek();
        list[1].flipped = false;
        lnk().traces.set(list);
    });
    right_click(row(0));
    pick("    Flip polarity of every trace here");
    EXPECT_EQ(edits(),
              (std::vector<proto::Edit>{proto::edit::Trace{1, proto::trace_set::Flipped{true}},
                                        proto::edit::Trace{2, proto::trace_set::Flipped{true}}}));
    // A position without traces offers the item and sends nothing.
    right_click(row(5));
    pick("    Flip polarity of every trace here");
    EXPECT_TRUE(commands().empty());
    // A trace gone by the time the menu draws: Rename and Delete only.
    right_click(row(2));
    on_ui([&] {
        auto list = lnk().traces.peek();
        list.erase(list.begin() + 1);
        lnk().traces.set(list);
    });
    EXPECT_EQ(menu(), (std::vector<std::string>{"Rename", "Delete"}));
    // Without the engine the items send nothing.
    link::link_connected.store(false);
    right_click(row(0));
    pick("✓ Polarity flipped (every trace here)");
    EXPECT_TRUE(commands().empty());
}

}  // namespace
}  // namespace kv::ui::panels
