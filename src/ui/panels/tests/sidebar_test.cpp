// The left pane on the test page: its layouts, rows and their classes, what each control does to
// the window's state or sends to the engine, and its right-click menu.
#include "ui/panels/sidebar.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ui/panels/predicted.hpp"
#include "ui/panels/tests/fixtures.hpp"
#include "ui/panels/trace_list.hpp"
#include "util/number_text.hpp"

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
                    row += fmt::format("|{}", app->page.text_content(c));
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

// A row names the trace's source beside it only where the name does not already: a capture is
// named as its source ("Main", "Main 2"), and the narrow pane then has room for the name alone.
TEST(TraceRow, NamesItsSourceOnlyWhereTheNameDoesNot) {
    struct Case {
        const char* name;
        const char* source;
        bool says;
    };
    const Case cases[] = {
        {"Main", "Main", true},    {"Main 2", "Main", true},  {"Main L 3", "Main L", true},
        {"Mains", "Main", false},  {"Main", "Main L", false}, {"Sub 1", "Main", false},
        {"main 2", "Main", false}, {"Take", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(name_says_source(c.name, c.source), c.says) << c.name << " / " << c.source;
}

TEST_F(Sidebar, PositionsTabListsEachPositionWithItsTraces) {
    start();
    EXPECT_EQ(cls(tab("Projects")), "tab-btn");
    EXPECT_EQ(cls(tab("Positions")), "tab-btn active");
    EXPECT_EQ(cls(tab("Sources")), "tab-btn");
    EXPECT_EQ(hint(new_item()), "New measurement position; captures go there from now on");
    EXPECT_EQ(rows(), (std::vector<std::string>{
                          "folder|Front|2",
                          "trace c0|Main",   // named like its source: no source label
                          "trace c1|Sub 1",  // its name says its source
                          "folder|Back|1",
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

// Every row has an eye, a tick and a ×: each is called by what it does and whose row it is,
// short (the row's position where the trace's name does not say it), the eye and tick say
// whether they are on, and the long sentence is their explanation. The tabs are a tab list.
TEST_F(Sidebar, RowControlsAreNamedByTheirRowAndSayTheirState) {
    start();
    auto name = [&](dravik::ElementId id) { return app->page.attribute(id, "aria-label"); };
    auto pressed = [&](dravik::ElementId id) { return app->page.attribute(id, "aria-pressed"); };
    const auto folder = row(0), main = row(1), take = row(4);
    EXPECT_EQ(name(button_of(folder, 0)), "Fold Front");
    EXPECT_EQ(name(button_of(folder, 1)), "Delete position Front");
    EXPECT_EQ(name(button_of(main, 0)), "Show Front Main");
    EXPECT_EQ(name(button_of(take, 0)), "Show Back Take");
    EXPECT_EQ(pressed(button_of(take, 0)), "true");
    EXPECT_EQ(app->page.attribute(button_of(take, 0), "aria-description"),
              "Show or hide this trace");
    EXPECT_EQ(name(button_of(take, 1)), "Tick Back Take");
    EXPECT_EQ(pressed(button_of(take, 1)), "false");
    EXPECT_EQ(name(button_of(take, 2)), "Delete Back Take");
    EXPECT_EQ(pressed(button_of(take, 2)), std::nullopt) << "the × is no toggle";

    const auto bar = all("div", "tab-bar").at(0);
    EXPECT_EQ(app->page.attribute(bar, "role"), "tablist");
    EXPECT_EQ(app->page.attribute(tab("Positions"), "aria-selected"), "true");
    EXPECT_EQ(app->page.attribute(tab("Projects"), "aria-selected"), "false");
    EXPECT_EQ(app->page.attribute(tab("Positions"), "aria-controls"),
              app->page.attribute(list(), "id"));
}

TEST(TraceRow, ANameSaysItsPositionUnlessItDoesAlready) {
    struct Case {
        const char* position;
        const char* name;
        const char* row;
    };
    const Case cases[] = {
        {"FOH", "take 1", "FOH take 1"},
        {"FOH", "Main @ FOH", "Main @ FOH"},
        {"", "take 1", "take 1"},
        {"Row\n5", "Sub", "Row 5 Sub"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(trace_row_name(c.position, c.name), c.row) << c.name;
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

// A season's project: 4000 traces at 500 positions, 8 sources at each. The positions list holds
// 4500 rows, each position's folder then its 8 traces.
class LongSidebar : public Sidebar {
  protected:
    // The rows' pitch the list gives the page, in CSS pixels.
    double pitch = 0.0;
    void start() {
        Sidebar::start();
        const std::string style = app->page.attribute(list(), "style").value_or("");
        ASSERT_TRUE(style.starts_with("--kv-row: ")) << style;
        pitch = std::stod(style.substr(10));
        ASSERT_GT(pitch, 20.0);
    }
    void SetUp() override {
        Sidebar::SetUp();
        auto& p = world.state.project;
        p.sources.clear();
        for (int s = 0; s < 8; ++s)
            p.sources.push_back(fmt::format("S{}", s));
        p.traces.clear();
        for (std::uint32_t k = 0; k < 4000; ++k)
            p.traces.push_back(
                trace(k + 1, fmt::format("T{}", k), p.sources[k % 8], fmt::format("P{}", k / 8)));
        p.position = "P0";
    }
    // The row shown at `r` of the positions list, by the project's layout.
    static std::string expected_row(std::size_t r) {
        if (r % 9 == 0) return "P" + std::to_string(r / 9);
        return "T" + std::to_string(r / 9 * 8 + r % 9 - 1);
    }
    // The heights of the spacers above and below the built rows (0 when there is none).
    std::pair<double, double> spacers() {
        double top = 0, bottom = 0;
        bool rows_seen = false;
        for (dravik::ElementId id : app->page.children(list())) {
            if (app->page.attribute(id, "class")) rows_seen = true;
            const auto style = app->page.attribute(id, "style");
            if (!style || !style->starts_with("height: ")) continue;
            (rows_seen ? bottom : top) = std::stod(style->substr(8));
        }
        return {top, bottom};
    }
    // The name in each built row.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const std::string& r : rows()) {
            const auto bar = r.find('|');
            out.push_back(r.substr(bar + 1, r.find('|', bar + 1) - bar - 1));
        }
        return out;
    }
    // The scripts that scrolled the list, in order.
    std::vector<std::string> scrolls() {
        std::vector<std::string> out;
        for (const std::string& script : app->document->scripts())
            if (script.find("scrollTop") != std::string::npos) out.push_back(script);
        return out;
    }
    void scroll_to(double top, std::int64_t height) {
        dravik::ScrollData d;
        d.scroll_top = top;
        d.client_height = height;
        app->dispatch("scroll", list(), d, false);
    }
    // Checks that the built rows are a run of the list that covers rows [first, last) and that
    // the spacers stand for exactly the rest.
    void expect_covers(std::size_t first, std::size_t last) {
        const auto [top, bottom] = spacers();
        const auto built = names();
        const auto start = static_cast<std::size_t>(top / pitch);
        ASSERT_EQ(top, static_cast<double>(start) * pitch);
        EXPECT_LE(start, first);
        EXPECT_GE(start + built.size(), last);
        for (std::size_t i = 0; i < built.size(); ++i)
            ASSERT_EQ(built[i], expected_row(start + i)) << "row " << start + i;
        EXPECT_EQ(top + bottom + static_cast<double>(built.size()) * pitch, 4500 * pitch);
    }
};

TEST_F(LongSidebar, BuildsTheRowsInViewAndSpacersForTheRest) {
    start();
    // Before the page tells its height: a 4K screen's worth from the top, no more.
    EXPECT_LT(static_cast<double>(rows().size()), 2400 / pitch + 40);
    expect_covers(0, static_cast<std::size_t>(2160 / pitch));

    // Scrolling builds the rows under the view, wherever it is, the last ones too.
    struct Case {
        double top;
        std::int64_t height;
    };
    for (const Case c : {Case{2000 * pitch + 13, 600}, Case{4500 * pitch - 600, 600},
                         Case{97 * pitch, 1200}, Case{0, 300}}) {
        scroll_to(c.top, c.height);
        const auto first = static_cast<std::size_t>(c.top / pitch);
        const auto last = std::min<std::size_t>(
            4500, static_cast<std::size_t>(std::ceil((c.top + c.height) / pitch)));
        SCOPED_TRACE(c.top);
        expect_covers(first, last);
        EXPECT_LT(static_cast<double>(rows().size()), static_cast<double>(c.height) / pitch + 40);
    }

    // A row far down acts as any row does: its click marks its trace, its menu renames it.
    scroll_to(3000 * pitch, 600);
    const auto built = names();
    const auto at = std::find(built.begin(), built.end(), expected_row(3001)) - built.begin();
    app->click(row(static_cast<std::size_t>(at)));
    EXPECT_EQ(st().trace_mark.peek(), std::size_t{333 * 8 + 3});
    right_click(row(static_cast<std::size_t>(at)));
    pick("Rename");
    EXPECT_EQ(st().prompt.peek(), state::PromptKind(prompt::RenameTrace{333 * 8 + 4}));
}

TEST_F(LongSidebar, FoldedPositionsAndTheSourcesTabStayWhole) {
    world.state.project.traces.resize(80);  // 10 positions
    start();
    on_ui([&] { st().folded.set({"P0", "P2"}); });
    EXPECT_EQ(names().at(0), "P0");
    EXPECT_EQ(names().at(1), "P1");
    EXPECT_EQ(names().at(10), "P2");
    EXPECT_EQ(names().at(11), "P3");
    EXPECT_EQ(rows().size(), 74u);  // 10 folders and 8 unfolded positions' traces

    app->click(tab("Sources"));
    EXPECT_EQ(rows().size(), 8u);
    EXPECT_EQ(rows().at(7), "trace c3|S7|10");
    EXPECT_EQ(app->page.attribute(list(), "data-rows"), "flat");
}

TEST_F(LongSidebar, ArrowKeysMoveTheMarkAndScrollItIntoView) {
    start();
    scroll_to(0, static_cast<std::int64_t>(10 * pitch));
    on_ui([&] { st().predicted_shown.set(true); });
    // Down with no mark marks the first trace; the view is where it was.
    on_ui([&] { step_trace_mark(st(), 1); });
    EXPECT_EQ(st().trace_mark.peek(), std::size_t{0});
    EXPECT_FALSE(st().predicted_shown.peek());
    EXPECT_TRUE(scrolls().empty());
    // Past the view's foot: the list scrolls by as little as shows the marked row whole.
    on_ui([&] {
        for (int i = 0; i < 9; ++i)
            step_trace_mark(st(), 1);
    });
    EXPECT_EQ(st().trace_mark.peek(), std::size_t{9});  // row 11, past P1's folder
    ASSERT_FALSE(scrolls().empty());
    const double top = 2 * pitch;
    EXPECT_NE(scrolls().back().find("scrollTop = " + num::fixed(top, 0)), std::string::npos)
        << scrolls().back();
    expect_covers(static_cast<std::size_t>(top / pitch), 12);
    // A mark far below the view is scrolled to; Up stops at the first trace, at the list's top.
    on_ui([&] { st().trace_mark.set(std::size_t{3999}); });
    expect_covers(4490, 4500);
    on_ui([&] { st().trace_mark.set(std::size_t{4}); });
    on_ui([&] {
        for (int i = 0; i < 10; ++i)
            step_trace_mark(st(), -1);
    });
    EXPECT_EQ(st().trace_mark.peek(), std::size_t{0});
    expect_covers(1, 2);
    EXPECT_NE(scrolls().back().find("scrollTop = " + num::fixed(pitch, 0) + ";"), std::string::npos)
        << scrolls().back();
    // The other lists take no arrow keys.
    on_ui([&] { st().left_tab.set(LeftTab::Sources); });
    on_ui([&] { step_trace_mark(st(), 1); });
    EXPECT_EQ(st().trace_mark.peek(), std::size_t{0});
}

// The keys walk only the rows they step over: the positions list is built once per change of
// the project (or of the folds), however many keys move the mark through it.
TEST_F(LongSidebar, ArrowKeysBuildNoListAndStepOverFoldedPositions) {
    start();
    on_ui([&] { st().folded.set({"P1"}); });
    const std::size_t built = state::position_tables_built();
    struct Case {
        std::optional<std::size_t> from;
        int step;
        std::optional<std::size_t> to;
    };
    for (const Case c : {
             Case{7, 1, 16},            // the last of P0, over P1's folder and P2's
             Case{16, -1, 7},           // and back
             Case{std::nullopt, 1, 0},  // no mark: the first trace going down
             Case{9, 1, 0},             // a mark in the folded position is not listed
             Case{9, -1, 3999},         // ... and going up it takes the last
             Case{3998, 5, 3999},       // stops at the end
             Case{20, -30, 0},          // and at the top, over the folded position
         }) {
        on_ui([&] {
            st().trace_mark.set(c.from);
            step_trace_mark(st(), c.step);
        });
        EXPECT_EQ(st().trace_mark.peek(), c.to)
            << (c.from ? std::to_string(*c.from) : "none") << " by " << c.step;
    }
    EXPECT_EQ(state::position_tables_built(), built);
    // A change of the folds builds the list once, for the pane and the keys together.
    on_ui([&] { st().folded.set({}); });
    on_ui([&] { step_trace_mark(st(), 1); });
    EXPECT_EQ(st().trace_mark.peek(), std::size_t{1});
    EXPECT_EQ(state::position_tables_built(), built + 1);
}

TEST_F(LongSidebar, TheEqListBuildsTheRowsInViewWithTheSeatBlock) {
    auto& p = world.state.project;
    p.sources.clear();
    for (int s = 0; s < 2000; ++s)
        p.sources.push_back(fmt::format("S{}", s));
    p.design.sources.clear();
    start();
    on_ui([&] {
        st().selected_source.set("S1500");
        st().right_tab.set(RightTab::EQ);
        world.seats->set(state::SeatAverage{
            {state::SeatLevel{"P0", 0, 0, 1.0f, true}, state::SeatLevel{"P1", 8, 0, 2.0f, true}},
            {},
            0.0f});
    });
    EXPECT_LT(static_cast<double>(rows().size()), 2400 / pitch + 40);
    EXPECT_EQ(names().at(0), "S0");
    scroll_to(1499 * pitch, static_cast<std::int64_t>(5 * pitch));
    const auto built = names();
    const auto at = std::find(built.begin(), built.end(), "S1500") - built.begin();
    ASSERT_LT(static_cast<std::size_t>(at) + 4, built.size());
    EXPECT_EQ(rows().at(at), "folder selected c0|S1500|0");
    EXPECT_EQ(built.at(at + 1), "P0");
    EXPECT_EQ(built.at(at + 2), "P1");
    EXPECT_EQ(built.at(at + 3), "Average");
    EXPECT_EQ(built.at(at + 4), "S1501");
    const auto [top, bottom] = spacers();
    EXPECT_EQ(top + bottom + static_cast<double>(built.size()) * pitch, 2003 * pitch);
}

}  // namespace
}  // namespace kv::ui::panels
