/*
 * Draws the left pane, a tab bar above a list, and the context menu of the list's rows. Clicks
 * write window signals, send an edit over the link or call one of the given actions; renaming and
 * deleting only open a prompt. Long lists build just the rows in view, worked out from a scroll
 * signal and one row height. The menu starts from the rename prompt stored as its target and
 * derives the delete prompt and the extra items from it. The components take the window's state
 * from the context, so the root has to provide it first.
 */
#include "ui/panels/sidebar.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "log/log.hpp"
#include "proto/edit.hpp"
#include "shared-ui/button.hpp"
#include "shared-ui/context_menu.hpp"
#include "shared-ui/tooltip.hpp"
#include "shared-ui/virtual_list.hpp"
#include "ui/link/commands.hpp"
#include "ui/panels/alignment_session.hpp"
#include "ui/panels/icons.hpp"
#include "ui/panels/strip_access.hpp"
#include "ui/panels/tab_bar.hpp"
#include "ui/panels/text.hpp"
#include "ui/panels/trace_list.hpp"
#include "util/number_text.hpp"

namespace kv::ui::panels {

using dravik::el;
using dravik::Node;
using dravik::text;
using shared_ui::FlatStyle;
using state::LeftTab;
namespace prompt = state::prompt;

namespace {

// Called while a component renders; the event handlers copy what they need from the state into
// their captures instead.
const state::WindowState& window_state() {
    const auto& s = dravik::use_context<state::WindowState>();
    log::ensure(s.has_value(), "the root provides the window's state");
    return *s;
}

// Peeks, so it suits a handler that asks at the moment of the click. left_pane reads the same
// status instead, because it must redraw when the link goes up or down.
bool connected(const state::WindowState& s) {
    return std::holds_alternative<link::status::Connected>(s.link.status.peek());
}

// `name`, when given, says which row's it is, short; the hint explains it.
Node flat_button(dravik::Asset icon, std::string hint, dravik::Callback<dravik::Event&> onclick,
                 bool disabled = false, std::string name = {}) {
    shared_ui::ButtonProps p;
    p.flat = FlatStyle::Flat;
    p.icon = icon;
    p.name = std::move(name);
    p.hint = std::move(hint);
    p.disabled = disabled;
    p.onclick = std::move(onclick);
    return shared_ui::button(std::move(p));
}

// The row's name beside it says what the icon draws.
Node icon_div(dravik::Asset icon) {
    return el("div")
        .attr("class", "icon")
        .child(el("img").attr("draggable", "false").attr("alt", "").attr("src", icon.url()));
}

Node name_span(const std::string& name) {
    return shared_ui::hint({.text = shown_name(name), .class_ = "name", .presses_row = true});
}

Node count_span(std::string count) {
    return el("span").attr("class", "count").child(text(std::move(count)));
}

// Callers do not touch the lists themselves after sending: what the pane shows comes from the
// link's signals.
void send_edit(proto::Edit edit) {
    link::send_if_connected(proto::Command{proto::cmd::Edit{std::move(edit)}});
}

// ---- Positions

// The name of the attribute that marks the pane's list for the scripts that scroll it.
constexpr std::string_view kListName = "left";

// Holds plain values and no signals, so the defaulted comparison covers everything the folder row
// draws from its props.
struct PositionFolderProps {
    std::string name;
    std::size_t count = 0;
    bool selected = false;
    bool folded = false;
    bool operator==(const PositionFolderProps&) const = default;
};

Node position_folder(const PositionFolderProps& p) {
    const state::WindowState& s = window_state();
    return el("div")
        .attr("class", p.selected ? "folder selected" : "folder")
        .on("click", [s, name = p.name] { select_position(s, name); })
        .on("contextmenu",
            [s, name = p.name](dravik::Event& e) {
                open_context_menu(s, e, prompt::RenamePosition{name});
            })
        .child(flat_button(
            p.folded ? icons::chevron_right : icons::chevron_down, "Fold or unfold this position",
            [folded = s.folded, name = p.name](dravik::Event&) {
                // Looks the name up in the list as it is at the click, not in the flag this row
                // was drawn with, so two quick clicks cancel out. A name that is not in the list
                // means an unfolded position.
                folded.update([&](std::vector<std::string>& list) {
                    auto it = std::find(list.begin(), list.end(), name);
                    if (it == list.end()) {
                        list.push_back(name);
                    } else {
                        list.erase(it);
                    }
                });
            },
            false, (p.folded ? "Unfold " : "Fold ") + shown_name(p.name)))
        .child(name_span(p.name))
        .child(count_span(std::to_string(p.count)))
        .child(flat_button(
            icons::x, "Delete this position and every trace in it",
            [prompt = s.prompt, name = p.name](dravik::Event&) {
                prompt.set(prompt::DeletePosition{name});
            },
            false, "Delete position " + shown_name(p.name)));
}

std::vector<Node> positions_rows(const state::WindowState& s, const PositionRows& listed,
                                 shared_ui::RowRange range) {
    const auto& traces = s.link.traces.read();
    const auto& sources = s.link.sources.read();
    const std::string& current = s.link.position.read();
    const auto& folded = s.folded.read();
    const auto mark = s.trace_mark.read();
    std::vector<Node> rows;
    // The range is half open: first 10 and last 14 build rows 10 to 13. Folders and traces share
    // one flat numbering, which is also what the scroll arithmetic counts in.
    for (std::size_t r = range.first; r < range.last; ++r) {
        const PositionRow& row = listed.rows[r];
        if (row.trace) {
            rows.push_back(dravik::component(trace_row_component,
                                             trace_row_props(traces, sources, mark, *row.trace),
                                             "trace_row"));
            continue;
        }
        // One folder index serves both names and counts, so the two lists must stay in step.
        const std::string& name = listed.names[row.folder];
        PositionFolderProps p{name, listed.counts[row.folder], name == current,
                              std::find(folded.begin(), folded.end(), name) != folded.end()};
        rows.push_back(dravik::component(position_folder, std::move(p), "position_folder"));
    }
    return rows;
}

// ---- Sources and projects

// The traces of each source, in the order of the sources.
std::vector<std::size_t> source_counts(const std::vector<project::Trace>& traces,
                                       const std::vector<std::string>& sources) {
    // The keys are views into the source names, so the map must not outlive that list. For a
    // repeated name emplace keeps the first index, and the later entry stays at 0.
    std::unordered_map<std::string_view, std::size_t> at;
    for (std::size_t i = 0; i < sources.size(); ++i)
        at.emplace(sources[i], i);
    std::vector<std::size_t> counts(sources.size(), 0);
    // One pass over the traces with a lookup each, instead of a scan per source. With sources A
    // and B, traces of A, B, A and C give 2 and 1: C is not in the list and is left out.
    for (const project::Trace& t : traces)
        if (auto it = at.find(t.source); it != at.end()) ++counts[it->second];
    return counts;
}

// The counts must come from the same source list that is read here, since they are indexed by the
// source's place without a bounds check.
std::vector<Node> sources_rows(const state::WindowState& s, const std::vector<std::size_t>& counts,
                               shared_ui::RowRange range) {
    const auto& sources = s.link.sources.read();
    const std::string& selected = s.selected_source.read();
    std::vector<Node> rows;
    for (std::size_t i = range.first; i < range.last; ++i) {
        const std::string& name = sources[i];
        std::string cls = name == selected ? "trace selected c" : "trace c";
        // The class repeats after four sources: index 3 gets c3, index 4 gets c0 again. It follows
        // the place in the list, so removing a source can change the class of those after it.
        cls += std::to_string(i % 4);
        rows.push_back(el("div")
                           .attr("class", std::move(cls))
                           .on("click",
                               [s, name] {
                                   // Choosing a source also turns the right pane to EQ, and that
                                   // in turn makes this pane show its EQ list, whichever left tab
                                   // was chosen.
                                   s.selected_source.set(name);
                                   s.right_tab.set(state::RightTab::EQ);
                               })
                           .on("contextmenu",
                               [s, name](dravik::Event& e) {
                                   open_context_menu(s, e, prompt::RenameSource{name});
                               })
                           .child(icon_div(icons::speaker))
                           .child(name_span(name))
                           .child(count_span(std::to_string(counts[i])))
                           .child(flat_button(
                               icons::x, "Delete this source and every trace of it",
                               [prompt = s.prompt, name](dravik::Event&) {
                                   prompt.set(prompt::DeleteSource{name});
                               },
                               false, "Delete source " + shown_name(name))));
    }
    return rows;
}

Node projects_list(const state::WindowState& s, const SidebarActions& actions) {
    const project::ProjectFile& file = s.link.file.read();
    const bool unsaved = s.unsaved.read();
    std::vector<Node> rows;
    // A project without a name gets a row of its own above the named ones. It has no click, menu
    // or delete handlers, since those all work by name.
    if (file.name.empty())
        rows.push_back(el("div")
                           .attr("class", "trace selected")
                           .child(icon_div(icons::project))
                           .child(el("span").attr("class", "name").child(text("Untitled")))
                           .child(count_span(unsaved ? "●" : "")));
    for (const std::string& name : s.link.projects.read()) {
        const bool open = name == file.name;
        rows.push_back(
            el("div")
                .attr("class", open ? "trace selected" : "trace")
                .on("click",
                    [s, name, open, opener = actions.open_project] {
                        // The open project's row ignores clicks. For the others the link is
                        // checked at the click and not at the render, so a connection lost in
                        // between gives the notice.
                        if (open) return;
                        if (connected(s)) {
                            // An action may be left unset, hence the test before the call; the
                            // new-project button and the export item test theirs too.
                            if (opener) opener(name);
                        } else {
                            state::show_notice(s.dialog, "Open", kNotConnected);
                        }
                    })
                .on("contextmenu",
                    [s, name](dravik::Event& e) {
                        open_context_menu(s, e, prompt::RenameProject{name});
                    })
                .child(icon_div(icons::project))
                .child(name_span(name))
                .child(count_span(open && unsaved ? "●" : ""))
                .child(flat_button(
                    icons::x, open ? "The open project can't be deleted" : "Delete this project",
                    [prompt = s.prompt, name](dravik::Event&) {
                        prompt.set(prompt::DeleteProject{name});
                    },
                    open, "Delete project " + shown_name(name))));
    }
    return dravik::fragment(std::move(rows));
}

// ---- The pane

// The id of the left pane's list, which its tabs show.
constexpr std::string_view kLeftListId = "kv-left-list";

// The tab bar and its new-item button: a component of its own, so that the lists changing
// under it never draw it again.
struct TabBarProps {
    // Checked before the tab: while it is set, the tab below has no effect on the bar.
    bool eq = false;  // the sources-only bar of the EQ tab
    LeftTab tab = LeftTab::Positions;
    SidebarActions actions;
    static constexpr auto fields() {
        return dravik::fields(&TabBarProps::eq, &TabBarProps::tab, &TabBarProps::actions);
    }
};

Node tab_bar(const TabBarProps& p) {
    const state::WindowState& s = window_state();
    const char* kNewSourceHint = "New source: a speaker system you will measure at each position";
    auto new_source = [prompt = s.prompt](dravik::Event&) { prompt.set(prompt::NewSource{}); };
    const std::string pane = "Left pane";
    const std::string list(kLeftListId);
    // The single tab has an empty action because there is nothing to switch to.
    if (p.eq) {
        return pane_tab_bar(pane, {{"Sources", [] {}}}, 0,
                            {flat_button(icons::plus, kNewSourceHint, new_source)}, list);
    }
    std::vector<PaneTab> tabs;
    std::size_t shown = 0;
    for (const auto& [t, label] :
         {std::pair{LeftTab::Projects, "Projects"}, std::pair{LeftTab::Positions, "Positions"},
          std::pair{LeftTab::Sources, "Sources"}}) {
        // The size before the push is the index this tab is about to get: Projects gives 0,
        // Positions 1 and Sources 2.
        if (t == p.tab) shown = tabs.size();
        tabs.push_back({label, [left_tab = s.left_tab, t] { left_tab.set(t); }});
    }
    Node add = dravik::placeholder();
    // The button follows the chosen tab, one case for each of the three tabs listed above. New
    // positions and sources open a prompt, while a new project calls the action directly.
    switch (p.tab) {
        case LeftTab::Positions:
            add = flat_button(
                icons::plus, "New measurement position; captures go there from now on",
                [prompt = s.prompt](dravik::Event&) { prompt.set(prompt::NewPosition{}); });
            break;
        case LeftTab::Sources:
            add = flat_button(icons::plus, kNewSourceHint, new_source);
            break;
        case LeftTab::Projects:
            add = flat_button(icons::plus, "New project (Ctrl+N)",
                              [s, start = p.actions.new_project](dravik::Event&) {
                                  // Without a link the user gets a notice here, because no prompt
                                  // stands between this click and the action.
                                  if (!connected(s)) {
                                      state::show_notice(s.dialog, "New Project", kNotConnected);
                                  } else if (start) {
                                      start();
                                  }
                              });
            break;
    }
    std::vector<Node> extra;
    extra.push_back(std::move(add));
    return pane_tab_bar(pane, tabs, shown, std::move(extra), list);
}

struct SidebarProps {
    SidebarActions actions;
    static constexpr auto fields() { return dravik::fields(&SidebarProps::actions); }
};

Node sidebar(const SidebarProps& props) {
    const state::WindowState& s = window_state();
    const bool eq = s.right_tab.read() == state::RightTab::EQ;
    const LeftTab tab = s.left_tab.read();
    // Work that grows with the project, once per change of what it reads.
    const auto& positions = s.position_rows;
    // The memo is read only in the branches that list sources, so the Positions and Projects lists
    // do not depend on it.
    const auto counts = dravik::use_memo(
        [s] { return source_counts(s.link.traces.read(), s.link.sources.read()); });
    // Holds the list's scroll top and height. The scroll handler and the effect below write it,
    // and the choice of visible rows reads it.
    const auto view = dravik::use_signal_value(shared_ui::ListView{});
    // This one number feeds the style variable, the range of visible rows and the scroll target.
    // If they used different heights, the rows built would drift away from the rows on screen.
    const double row_px = list_row_px(s.settings.read(&settings::Settings::ui_size));
    // A trace marked out of view (by a key, a capture) is scrolled into it.
    dravik::use_effect([s, positions, view, row_px] {
        // The mark is the one signal read here and the rest are peeked at. The effect thus follows
        // a change of mark, and scrolling away by hand does not pull the marked row back into
        // view.
        const auto mark = s.trace_mark.read();
        if (!mark || s.left_tab.peek() != LeftTab::Positions ||
            s.right_tab.peek() == state::RightTab::EQ)
            return;
        const auto& row_of = positions.peek().row_of;
        // The mark indexes row_of, so the bounds test has to come first. A mark past the end, or a
        // trace that has no row at present, leaves nothing to scroll to.
        if (*mark >= row_of.size() || row_of[*mark] == PositionRows::kNoRow) return;
        const shared_ui::ListView now = view.peek();
        const double top = shared_ui::top_revealing(now, row_px, row_of[*mark]);
        // An unchanged top means that the row is already in view, and the list stays where it is.
        if (top == now.top) return;
        // The signal is set along with the page's own scroll, so the rows for the new place are
        // chosen without waiting for the scroll handler to report it.
        view.set(shared_ui::ListView{top, now.height});
        dravik::eval(shared_ui::scroll_list_script(kListName, top));
    });

    Node bar = dravik::component(tab_bar, TabBarProps{eq, tab, props.actions}, "tab_bar");
    Node list = el("div")
                    .attr("class", "kv-list")
                    .attr("id", std::string(kLeftListId))
                    .attr("role", "tabpanel")
                    .attr("data-list", std::string(kListName))
                    .attr("style", "--kv-row: " + num::fixed(row_px, 0) + "px")
                    .on("scroll", shared_ui::keep_list_view(view));
    const shared_ui::ListView& shown = view.read();
    // Builds only the rows in view, then passes on the full count and the row height as well,
    // which account for the rows that were not built. Both numbers must be those the range was
    // worked out from.
    auto spaced = [&](std::size_t count, auto build) {
        const shared_ui::RowRange range = shared_ui::rows_in_view(shown, row_px, count);
        return shared_ui::spaced_rows(range, count, row_px, build(range));
    };
    // The EQ tab on the right overrides the left tab, which keeps its value and shows again once
    // the user leaves EQ.
    if (eq) {
        const std::size_t count = eq_row_count(s);
        list.child(spaced(count, [&](shared_ui::RowRange range) {
            return eq_list_rows(s, counts.read(), range);
        }));
    } else if (tab == LeftTab::Positions) {
        const PositionRows& listed = positions.read();
        list.child(spaced(listed.rows.size(), [&](shared_ui::RowRange range) {
            return positions_rows(s, listed, range);
        }));
    } else if (tab == LeftTab::Sources) {
        list.attr("data-rows", "flat");
        list.child(spaced(s.link.sources.read().size(), [&](shared_ui::RowRange range) {
            return sources_rows(s, counts.read(), range);
        }));
    } else {
        list.attr("data-rows", "flat");
        // The projects are drawn whole and do not use the scroll signal.
        list.child(projects_list(s, props.actions));
    }
    return dravik::fragment({std::move(bar), std::move(list)});
}

// ---- The menu

struct MenuProps {
    SidebarActions actions;
    static constexpr auto fields() { return dravik::fields(&MenuProps::actions); }
};

// The delete kind of a row's rename kind; any other kind as it is.
state::PromptKind delete_kind(const state::PromptKind& target) {
    // A rename kind already carries the key its deletion needs: the id for a trace, the name for
    // the other three.
    return std::visit(
        [](const auto& t) -> state::PromptKind {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, prompt::RenamePosition>) {
                return prompt::DeletePosition{t.name};
            } else if constexpr (std::is_same_v<T, prompt::RenameSource>) {
                return prompt::DeleteSource{t.name};
            } else if constexpr (std::is_same_v<T, prompt::RenameTrace>) {
                return prompt::DeleteTrace{t.id};
            } else if constexpr (std::is_same_v<T, prompt::RenameProject>) {
                return prompt::DeleteProject{t.name};
            } else {
                return t;
            }
        },
        target);
}

Node item(std::string label, dravik::Callback<dravik::Event&> onclick) {
    return shared_ui::menu_item({.label = std::move(label), .onclick = std::move(onclick)});
}

Node sidebar_menu_component(const MenuProps& props) {
    const state::WindowState& s = window_state();
    // A copy, so the handlers below keep their target even if the signal changes before they run.
    const std::optional<state::PromptKind> target = s.menu_target.read();
    std::vector<Node> items;
    // The target is itself a rename prompt, so Rename opens it unchanged. With no target, both
    // this item and Delete set the prompt to none.
    items.push_back(
        item("Rename", [prompt = s.prompt, target](dravik::Event&) { prompt.set(target); }));
    items.push_back(item("Delete", [prompt = s.prompt, target](dravik::Event&) {
        prompt.set(target ? std::optional(delete_kind(*target)) : std::nullopt);
    }));
    // Points into the local target and ends with this render, which is why the handler below
    // captures the name and not the pointer.
    const auto* project = target ? std::get_if<prompt::RenameProject>(&*target) : nullptr;
    items.push_back(
        project ? item("Export…",
                       [name = project->name, run = props.actions.export_project](dravik::Event&) {
                           if (run) run(name);
                       })
                : dravik::placeholder());

    const auto& traces = s.link.traces.read();
    Node flip = dravik::placeholder();
    if (const auto* trace = target ? std::get_if<prompt::RenameTrace>(&*target) : nullptr) {
        auto it = std::find_if(traces.begin(), traces.end(),
                               [&](const project::Trace& t) { return t.id == trace->id; });
        // The target holds just an id; if no trace has it any more, the placeholder stays and the
        // menu offers no polarity item.
        if (it != traces.end()) {
            const bool flipped = it->flipped;
            flip = item(flipped ? "✓ Polarity flipped" : "    Flip polarity",
                        [id = it->id, flipped](dravik::Event&) {
                            // Sends the opposite of the state the item was drawn with, as a value
                            // to set and not as a toggle.
                            send_edit(proto::edit::Trace{id, proto::trace_set::Flipped{!flipped}});
                        });
        }
    } else if (const auto* position =
                   target ? std::get_if<prompt::RenamePosition>(&*target) : nullptr) {
        std::vector<std::uint32_t> ids;
        // Starts true so that one unflipped trace is enough to clear it. With flipped, flipped and
        // not flipped the result is false, so the item sends true to all three and the position
        // ends up uniform; picked again afterwards, it sends false to all.
        bool all_flipped = true;
        for (const project::Trace& t : traces)
            if (t.position == position->name) {
                ids.push_back(t.id);
                all_flipped = all_flipped && t.flipped;
            }
        // Without traces the loop leaves the flag true, and the item would show a tick for an
        // empty position.
        all_flipped = all_flipped && !ids.empty();
        flip = item(all_flipped ? "✓ Polarity flipped (every trace here)"
                                : "    Flip polarity of every trace here",
                    [ids, value = !all_flipped](dravik::Event&) {
                        // One edit goes out for each trace, including those that already have the
                        // value.
                        for (std::uint32_t id : ids)
                            send_edit(proto::edit::Trace{id, proto::trace_set::Flipped{value}});
                    });
    }
    // The placeholders keep the menu at four entries in a fixed order, whatever the target is.
    items.push_back(std::move(flip));
    return shared_ui::menu(
        {.children = dravik::fragment(std::move(items)), .position = s.sidebar_menu_at});
}

}  // namespace

void select_position(const state::WindowState& s, const std::string& name) {
    // Clicking the current position does nothing, so its marked trace and any running alignment
    // are kept.
    if (name == s.link.position.peek()) return;
    // Done before the edit goes out, so the alignment is cancelled while the link still names the
    // position it belongs to.
    forget_position_view(s);
    send_edit(proto::edit::Position{name});
}

void forget_position_view(const state::WindowState& s) {
    // The cancel comes first because it is handed the same preview and status signals that are
    // cleared next; whatever it leaves in them is then wiped.
    cancel_alignment(strip_context(s.link, s.selected_source, s.eq_mark), s.alignment,
                     s.alignment_preview, s.status_message);
    s.alignment_preview.set_if_changed(std::nullopt);
    s.status_message.set_if_changed(std::string());
    s.trace_mark.set_if_changed(std::nullopt);
}

void step_trace_mark(const state::WindowState& s, int step) {
    // Traces are listed only on the Positions tab outside EQ, so elsewhere a step would move a
    // mark the user can't see.
    if (s.left_tab.peek() != LeftTab::Positions || s.right_tab.peek() == state::RightTab::EQ)
        return;
    const auto next = step_mark(s.position_rows.peek(), s.trace_mark.peek(), step);
    // With no trace to step to, both the mark and Predicted stay as they are.
    if (!next) return;
    // As a click on the row: Predicted off (set_predicted_shown does nothing more).
    s.predicted_shown.set_if_changed(false);
    s.trace_mark.set_if_changed(next);
}

// Gives 28, 38 or 46 px. The list turns scroll offsets into row numbers with this height, so a
// change in the style sheet has to be matched here: at 46 px, row 10 starts at 460 px.
double list_row_px(settings::UiSize size) {
    // The window's style sheet gives a control these heights at each size.
    switch (size) {
        case settings::UiSize::Tiny:
            return 26.0 + 2.0;
        case settings::UiSize::Small:
            return 36.0 + 2.0;
        case settings::UiSize::Normal:
            break;
    }
    return 44.0 + 2.0;
}

dravik::Node left_pane(const state::WindowState& s, SidebarActions actions) {
    // Reading the status here redraws the pane's frame when the link changes; only the class
    // depends on it.
    const bool up = std::holds_alternative<link::status::Connected>(s.link.status.read());
    const float width = s.settings.read(&settings::Settings::left_width);
    // A stored width of 0 or less gives an empty inline style, which leaves the width to the style
    // sheet. A width above 0 is written in whole pixels.
    return el("div")
        .attr("data-pane", "left")
        .attr("class", up ? "kv-sidebar" : "kv-sidebar offline")
        .attr("style", width > 0.0f ? "width: " + num::fixed(width, 0) + "px" : std::string())
        .child(dravik::component(sidebar, SidebarProps{std::move(actions)}, "sidebar"));
}

dravik::Node sidebar_menu(SidebarActions actions) {
    // The menu is a component of its own, so the signals it reads, such as its target and the
    // traces, redraw the menu and not its caller.
    return dravik::component(sidebar_menu_component, MenuProps{std::move(actions)}, "sidebar_menu");
}

}  // namespace kv::ui::panels
