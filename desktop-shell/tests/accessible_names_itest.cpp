// The window as a screen reader reads it: the real engine (`karvelt --engine`, fake sound world)
// opens a project this test writes, the window's root in this process's shell shows it, and a
// process apart (a11y_tree) reads the window's accessibility tree over the session's
// accessibility bus in each of the window's views. Every button, field and list has a name, and
// a field or list in a card's row carries that row's label in its name; no two controls of a view
// share a name; a toggle says whether it is on; the panes' tabs are tab lists with the shown tab
// selected; the plots are pictures with names and no tick labels. On a private display in a
// network namespace of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop-shell/testing/beside.hpp"
#include "desktop-shell/testing/live_window.hpp"
#include "desktop-shell/testing/shell_fixture.hpp"
#include "desktop-shell/testing/small_project.hpp"
#include "project/file.hpp"
#include "ui/link/commands.hpp"
#include "ui/state/dialog.hpp"
#include "ui/window/root_state.hpp"
#include "util/testing/scratch.hpp"

namespace kv::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace prompt = ui::state::prompt;

// The roles of what a user operates: buttons, fields and lists.
const std::set<std::string> kControls = {"push button",  "toggle button", "combo box", "entry",
                                         "spin button",  "password text", "slider",    "check box",
                                         "radio button", "list box",      "list",      "menu item"};

struct Unnamed {
    std::string role;
    int index;         // among the view's controls, from 1
    std::string near;  // the text just before it in the tree
};

struct Misnamed {
    std::string row;
    std::string name;
};

// One control as the tree gives it.
struct Control {
    std::string role;
    std::string name;
    std::vector<std::string> states;
    bool has(const std::string& state) const {
        return std::find(states.begin(), states.end(), state) != states.end();
    }
};

// A tab list and its tabs.
struct TabList {
    std::string name;
    std::vector<Control> tabs;
};

// The roles that say a control is on or off, and the states that say it is on.
const std::set<std::string> kToggleRoles = {"toggle button", "check box", "radio button",
                                            "page tab", "switch"};
const std::set<std::string> kOnStates = {"pressed", "checked", "selected"};

// What the tree says of the window's controls.
struct Reading {
    int controls = 0;
    std::map<std::string, int> per_role;
    std::vector<std::string> menu_items;  // the names of the menu items, in order
    std::vector<Unnamed> unnamed;
    // Names by the page's element id (the tree gives the ids it knows).
    std::map<std::string, std::string> named_ids;
    std::map<std::string, Control> by_id;
    std::vector<Control> all;
    std::vector<TabList> tab_lists;
    std::vector<Control> pictures;   // role "image" or "figure"
    std::vector<std::string> texts;  // every text the tree reads outside controls
};

// The text with its runs of white space made one blank, without the marks where a child object
// sits in its parent's text.
std::string plain(const std::string& s) {
    static const std::string kObject = "\uFFFC";
    std::string out;
    bool blank = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s.compare(i, kObject.size(), kObject) == 0) {
            i += kObject.size() - 1;
            blank = true;
        } else if (s[i] == ' ' || s[i] == '\t' || s[i] == '\n') {
            blank = true;
        } else {
            if (blank && !out.empty()) out += ' ';
            blank = false;
            out += s[i];
        }
    }
    return out;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

void read_tree(const Json& n, Reading& out, std::string& last_text) {
    const std::string role = n.value("role", "");
    const std::string name = plain(n.value("name", ""));
    const Control control{role, name, n.value("states", std::vector<std::string>())};
    if (kControls.count(role) || kToggleRoles.count(role)) {
        ++out.controls;
        ++out.per_role[role];
        out.all.push_back(control);
        if (role == "menu item") out.menu_items.push_back(name);
        if (name.empty()) out.unnamed.push_back({role, out.controls, last_text});
    }
    if (role == "image" || role == "figure") out.pictures.push_back(control);
    if (role == "page tab list") {
        TabList list{name, {}};
        for (const auto& c : n.value("children", Json::array()))
            if (c.value("role", "") == "page tab")
                list.tabs.push_back({"page tab", plain(c.value("name", "")),
                                     c.value("states", std::vector<std::string>())});
        out.tab_lists.push_back(std::move(list));
    }
    const Json attributes = n.value("attributes", Json::object());
    if (attributes.contains("id")) {
        out.named_ids[attributes["id"].get<std::string>()] = name;
        out.by_id[attributes["id"].get<std::string>()] = control;
    }
    const std::string text = plain(n.value("text", ""));
    if (!text.empty() && !kControls.count(role)) {
        last_text = text;
        out.texts.push_back(text);
    }
    for (const auto& c : n.value("children", Json::array()))
        read_tree(c, out, last_text);
}

class AccessibleNames : public ::testing::Test, protected test::EngineWindowRig {
  protected:
    void SetUp() override {
        auto bytes = project::encode_session(test::two_sources_two_positions("Names"));
        ASSERT_TRUE(bytes) << bytes.error();
        std::ofstream(projects() / "Names.kvproject", std::ios::binary) << *bytes;
        accessible = true;
        ASSERT_EQ(open(KV_KARVELT, test::window_config()), "");
        ASSERT_EQ(wait_linked(), "");
        in_root([] { ui::link::queue_command(proto::Command{proto::cmd::Open{"Names"}}); });
        ASSERT_TRUE(fixture->wait(
            [&] {
                return state->link.file.peek().name == "Names" &&
                       state->link.traces.peek().size() == 4;
            },
            20s))
            << "the project never opened";
    }

    void in_root(const std::function<void()>& f) {
        auto* w = fixture->window();
        w->dom->in_scope(w->dom->root_scope(), f);
    }
    bool page_true(const std::string& body) {
        auto r = fixture->eval(body);
        return r && *r == true;
    }
    // A click on the first element that `css` finds with exactly this text.
    bool click(const std::string& css, const std::string& text) {
        const bool ok = page_true("const e = [...document.querySelectorAll(" + Json(css).dump() +
                                  ")].find(e => e.textContent.trim() === " + Json(text).dump() +
                                  "); if (!e) return false; e.click(); return true;");
        fixture->settle(300ms);
        return ok;
    }

    // The label of each card row's fields and lists, by the element's id in the page (one is
    // given where the element has none).
    std::map<std::string, std::string> row_labels() {
        auto r = fixture->eval(
            "const out = {}; let n = 0;"
            "for (const row of document.querySelectorAll('.row')) {"
            "  const label = row.querySelector(':scope > .label');"
            "  if (!label || !label.textContent.trim() || row.closest('[inert]')) continue;"
            "  for (const c of row.querySelectorAll("
            "      'input, .dropdown-container > button')) {"
            "    if (!c.id) c.id = 'names-test-' + n++;"
            "    out[c.id] = label.textContent.trim();"
            "  }"
            "}"
            "return out;");
        std::map<std::string, std::string> out;
        if (r && r->is_object())
            for (const auto& [id, label] : r->items())
                out[id] = label.get<std::string>();
        return out;
    }

    // The page's controls that show themselves on (a toggled look), by the id each is given
    // here; the transport's Run is a push button that looks pressed while it runs.
    std::vector<std::string> shown_on() {
        auto r = fixture->eval(
            "for (const e of document.querySelectorAll('[id^=on-test-]')) e.removeAttribute('id');"
            "const out = []; let n = 0;"
            "for (const e of document.querySelectorAll('.button.toggled, .tab-btn.active')) {"
            "  if (e.closest('.kv-transport')) continue;"
            "  if (!e.id) e.id = 'on-test-' + n++;"
            "  out.push(e.id);"
            "}"
            "return out;");
        return r ? test::strings(*r) : std::vector<std::string>();
    }

    // What the main views must hold beyond names: toggles with their state, the panes' tab
    // lists, the plots as named pictures without their tick labels, no name twice.
    void judge_states(const std::vector<std::string>& on, const std::vector<std::string>& plots,
                      std::size_t tab_lists) {
        const Reading& r = last;
        for (const std::string& id : on) {
            auto it = r.by_id.find(id);
            if (it == r.by_id.end()) {
                ADD_FAILURE() << "a control shown on (" << id << ") is not in the tree";
                continue;
            }
            const Control& c = it->second;
            const bool on_state = std::any_of(c.states.begin(), c.states.end(),
                                              [](const auto& s) { return kOnStates.count(s); });
            EXPECT_TRUE(kToggleRoles.count(c.role) && on_state)
                << "\"" << c.name << "\" shows itself on but reads as a " << c.role
                << " without a state that says so";
        }
        // The eyes, ticks and the view's toggles read as toggles when off too.
        for (const Control& c : r.all) {
            const bool toggle =
                c.name.starts_with("Show ") || c.name.starts_with("Tick ") ||
                c.name.starts_with("Generator on ") || c.name.starts_with("Predicted with ") ||
                c.name.starts_with("UI size ") || c.name == "SPL view" || c.name == "Predicted";
            EXPECT_TRUE(!toggle || kToggleRoles.count(c.role))
                << "\"" << c.name << "\" is a toggle read as a " << c.role;
        }

        EXPECT_EQ(r.tab_lists.size(), tab_lists) << "the panes' tab bars are not all tab lists";
        for (const TabList& list : r.tab_lists) {
            EXPECT_FALSE(list.name.empty()) << "a tab list without a name";
            EXPECT_GE(list.tabs.size(), 1u) << list.name << " holds no tabs";
            const auto selected = std::count_if(list.tabs.begin(), list.tabs.end(),
                                                [](const Control& t) { return t.has("selected"); });
            EXPECT_EQ(selected, 1) << list.name << ": " << selected << " tabs selected";
        }

        for (const std::string& plot : plots)
            EXPECT_TRUE(std::any_of(r.pictures.begin(), r.pictures.end(),
                                    [&](const Control& c) { return c.name == plot; }))
                << "no picture named \"" << plot << "\"";
        for (const std::string tick : {"20k", "1k", "-180°", "+10", "0.5"})
            EXPECT_TRUE(std::none_of(r.texts.begin(), r.texts.end(),
                                     [&](const std::string& t) { return t == tick; }))
                << "the tick label \"" << tick << "\" is read";

        std::map<std::string, int> seen;
        for (const Control& c : r.all)
            if (!c.name.empty()) ++seen[c.name];
        std::string twice;
        for (const auto& [name, count] : seen)
            if (count > 1) twice += "\n  \"" + name + "\" " + std::to_string(count) + " times";
        EXPECT_TRUE(twice.empty()) << "controls that share a name:" << twice;
    }

    // The tree as a11y_tree reads it now, and what is wrong in it: controls without a name, and
    // row controls whose name does not carry their row's label. In a main view (`plots` the
    // names of the plots it shows), also what `judge_states` holds.
    void judge(const std::string& view,
               std::optional<std::vector<std::string>> plots = std::nullopt,
               std::size_t tab_lists = 2) {
        SCOPED_TRACE(view);
        fixture->settle(500ms);
        const auto on = plots ? shown_on() : std::vector<std::string>();
        const auto rows = row_labels();
        fixture->settle(300ms);
        const fs::path file = scratch.path() / "tree.json";
        fs::remove(file);
        test::Beside reader({KV_A11Y_TREE, std::to_string(::getpid()), file.string()});
        ASSERT_EQ(reader.error(), "");
        ASSERT_TRUE(reader.finish(*fixture)) << "a11y_tree did not read the window's tree";
        std::ifstream in(file);
        const Json tree = Json::parse(in, nullptr, false);
        ASSERT_TRUE(tree.is_object()) << "a11y_tree wrote no tree";

        Reading& reading = last;
        reading = Reading{};
        std::string last_text = "the window's top";
        read_tree(tree, reading, last_text);
        std::string roles;
        for (const auto& [role, count] : reading.per_role)
            roles += " " + std::to_string(count) + " " + role;
        std::cout << view << ":" << roles << "; " << reading.unnamed.size() << " without a name\n";
        // The page is in the tree, not the native window alone (a dialog alone where one is open:
        // the window beside it is inert).
        const bool modal = page_true("return !!document.querySelector('[aria-modal]');");
        EXPECT_GT(reading.controls, modal ? 0 : 10);

        std::string unnamed;
        for (const Unnamed& u : reading.unnamed)
            unnamed +=
                "\n  " + u.role + " #" + std::to_string(u.index) + " after \"" + u.near + "\"";
        EXPECT_TRUE(reading.unnamed.empty()) << reading.unnamed.size() << " of " << reading.controls
                                             << " controls without a name:" << unnamed;

        std::vector<Misnamed> misnamed;
        for (const auto& [id, row] : rows) {
            auto it = reading.named_ids.find(id);
            if (it == reading.named_ids.end()) {
                ADD_FAILURE() << "the field or list of row \"" << row << "\" is not in the tree";
                continue;
            }
            // "Sub gain dB" carries the row "Gain dB": the name's own capitals do not count.
            if (lower(it->second).find(lower(row)) == std::string::npos)
                misnamed.push_back({row, it->second});
        }
        std::string listed;
        for (const Misnamed& m : misnamed)
            listed += "\n  row \"" + m.row + "\": \"" + m.name + "\"";
        EXPECT_TRUE(misnamed.empty()) << misnamed.size() << " of " << rows.size()
                                      << " fields and lists not named by their row:" << listed;
        EXPECT_TRUE(modal || !rows.empty()) << "no card rows in the page";
        if (plots) judge_states(on, *plots, tab_lists);
    }

    kv::test::ScratchDir scratch;
    Reading last;  // what the last `judge` read
};

// The transfer view's plots as the window shows them at first.
const std::vector<std::string> kTransferPlots = {"Impulse response", "Coherence", "Magnitude",
                                                 "Phase"};

TEST_F(AccessibleNames, EveryControlOfEveryViewHasAName) {
    judge("Positions and the Config tab", kTransferPlots);

    ASSERT_TRUE(click(".tab-bar button", "Sources"));
    ASSERT_TRUE(click(".tab-bar button", "Align"));
    judge("Sources and the Align tab", kTransferPlots);

    // Sub aligned to Main: the card's modes and its list of sources.
    ASSERT_TRUE(page_true(
        "const b = [...document.querySelectorAll('[data-pane=right] button')].filter(e => "
        "e.textContent.trim() === 'Align'); if (b.length < 2) return false; b[1].click(); "
        "return true;"));
    ASSERT_TRUE(fixture->wait([&] { return state->alignment.peek().has_value(); }, 10s))
        << "no alignment opened";
    judge("an alignment", kTransferPlots);
    ASSERT_TRUE(click("button", "Cancel"));

    // A source picked shows the EQ tab; its zones come from the positions.
    ASSERT_TRUE(click("[data-pane=left] .name", "Main"));
    ASSERT_TRUE(click("button", "From positions"));
    ASSERT_TRUE(fixture->page_until(
        "return [...document.querySelectorAll('.row > .label')].some(e => e.textContent === "
        "'Throw m');",
        10s))
        << "no zones";
    judge("the EQ tab with zones", kTransferPlots);

    ASSERT_TRUE(click(".tab-bar button", "Config"));
    ASSERT_TRUE(click(".tab-bar button", "Projects"));
    judge("Projects", kTransferPlots);

    in_root([&] { state->prompt.set(prompt::Capture{"Main", "FOH", false, false}); });
    judge("the Capture prompt");
    in_root([&] { state->prompt.set(prompt::Capture{"", "", true, true}); });
    judge("the Capture prompt with new names");
    in_root([&] { state->prompt.set(prompt::RenameSource{"Main"}); });
    judge("a rename prompt");
    in_root([&] { state->prompt.set(prompt::WingSend{"192.168.1.20"}); });
    judge("the Wing prompt");
    in_root([&] { state->prompt.set(std::nullopt); });

    // A question of three answers, and a notice.
    in_root([&] { ui::state::open_dialog(state->dialog, ui::state::dialog::Quit{true}); });
    judge("the Quit question");
    in_root([&] { ui::state::answer_dialog(state->dialog, ui::state::kAnswerCancel); });
    in_root([&] { ui::state::show_notice(state->dialog, "Open", "The file is *damaged*."); });
    judge("a notice");
    in_root([&] { ui::state::answer_dialog(state->dialog, ui::state::kAnswerPrimary); });

    // A project row's right-click menu.
    ASSERT_TRUE(page_true(
        "const n = [...document.querySelectorAll('[data-pane=left] .name')].find(e => "
        "e.textContent === 'Names'); if (!n) return false; const r = n.getBoundingClientRect(); "
        "n.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, "
        "clientX: r.left + 4, clientY: r.top + 4})); return true;"));
    ASSERT_TRUE(
        fixture->page_until("return [...document.querySelectorAll('.context-menu-item')].some(e => "
                            "e.textContent.trim() === 'Export…');",
                            10s))
        << "no menu of the project's row";
    judge("a row's menu");
    EXPECT_EQ(last.menu_items, (std::vector<std::string>{"Rename", "Delete", "Export…"}));
    in_root([&] { state->sidebar_menu_at.set(std::nullopt); });

    // The SPL view: the toolbar's third button on its left.
    ASSERT_TRUE(
        page_true("const b = document.querySelectorAll('.kv-toolbar .side:not(.right) button'); if "
                  "(b.length < 3) return false; b[2].click(); return true;"));
    ASSERT_TRUE(fixture->page_until(
        "return [...document.querySelectorAll('.row > .label')].some(e => e.textContent === "
        "'Weighting');",
        10s))
        << "no SPL view";
    judge("the SPL view", std::vector<std::string>{"Spectrogram"}, 0);
}

}  // namespace
}  // namespace kv::shell
