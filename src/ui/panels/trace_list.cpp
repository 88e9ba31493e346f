/*
 * Builds the source list's rows as nodes and turns clicks on them into edits, prompts and changes
 * of the window's signals. eq_row_count and eq_list_rows both take the layout from seat_block, so
 * the number of rows and the rows themselves agree as long as both see the same state. Trace rows
 * go another way: trace_row_props copies plain values out of the trace list and
 * trace_row_component draws them. Handlers hold copies of signals, names, ids or indexes, not
 * references into the lists. The visible and used toggles go out as commands, while picks, marks
 * and prompts are set directly in the window's state.
 */
#include "ui/panels/trace_list.hpp"

#include <algorithm>
#include <utility>

#include "log/log.hpp"
#include "shared-ui/button.hpp"
#include "shared-ui/tooltip.hpp"
#include "ui/link/commands.hpp"
#include "ui/panels/icons.hpp"
#include "ui/panels/predicted.hpp"
#include "ui/panels/strip_access.hpp"
#include "ui/panels/text.hpp"
#include "util/number_text.hpp"

namespace kv::ui::panels {

using dravik::el;
using dravik::Node;
using dravik::text;
using shared_ui::FlatStyle;

namespace {

// Both toggles end here. The edit names its trace by id, so the index a row was drawn with goes no
// further than the lookup in the toggle.
void send_trace_edit(std::uint32_t id, proto::TraceSet set) {
    link::send_if_connected(
        proto::Command{proto::cmd::Edit{proto::edit::Trace{id, std::move(set)}}});
}

// Reads the context, so it belongs in a component's render and not in an event handler. A missing
// provider is caught by the ensure before the optional is dereferenced.
const state::WindowState& window_state() {
    const auto& s = dravik::use_context<state::WindowState>();
    log::ensure(s.has_value(), "the root provides the window's state");
    return *s;
}

// Joins the base class, the selection and the colour number in one attribute: "trace", selected, 2
// gives "trace selected c2". Callers pass a colour already reduced to 0..3.
std::string color_class(std::string_view base, bool selected, std::uint32_t color) {
    std::string out(base);
    if (selected) out += " selected";
    out += " c" + std::to_string(color);
    return out;
}

// A row's eye, tick or ×: `name` says which and whose, short; the hint explains it. Eyes and
// ticks are toggles; the × is not.
Node flat_button(dravik::Asset icon, std::optional<bool> toggled, std::string name,
                 std::string hint, dravik::Callback<dravik::Event&> onclick,
                 bool disabled = false) {
    shared_ui::ButtonProps p;
    p.flat = FlatStyle::Flat;
    p.icon = icon;
    // `toggled` has three cases: empty makes a push button, false a toggle that is off, true a
    // toggle that is on. An empty value must not become a plain false, or the × would be given the
    // toggle role.
    p.toggled = toggled.value_or(false);
    p.role = toggled ? shared_ui::ButtonRole::Toggle : shared_ui::ButtonRole::Push;
    p.name = std::move(name);
    p.hint = std::move(hint);
    p.disabled = disabled;
    p.onclick = std::move(onclick);
    return shared_ui::button(std::move(p));
}

// The same button drawn in the calling component's own render: a trace row has hundreds of
// siblings, and a component for each of its buttons would cost more than the row itself.
Node inline_button(dravik::Asset icon, std::optional<bool> toggled, std::string name,
                   std::string hint, dravik::Callback<dravik::Event&> onclick) {
    shared_ui::ButtonProps p;
    p.flat = FlatStyle::Flat;
    p.icon = icon;
    p.toggled = toggled.value_or(false);
    p.role = toggled ? shared_ui::ButtonRole::Toggle : shared_ui::ButtonRole::Push;
    p.name = std::move(name);
    p.hint = std::move(hint);
    p.onclick = std::move(onclick);
    // Calls the button's drawing function directly, so any hooks it uses count as the caller's.
    // The caller must therefore make these buttons in the same number and order on every render.
    return shared_ui::default_button(p);
}

// Only the displayed text is cleaned. Handlers and lookups keep the stored name, because a name
// whose line break was turned into a space would no longer match the one in the project.
Node name_span(const std::string& name) {
    return shared_ui::hint({.text = shown_name(name), .class_ = "name", .presses_row = true});
}

// Takes finished text, since a folder shows a plain number here and a seat shows a level in dB.
Node count_span(std::string count) {
    return el("span").attr("class", "count").child(text(std::move(count)));
}

// ---- The EQ layout

struct SeatRow {
    // The stored position, not the cleaned one: it is also the key the pick is compared with.
    std::string position;
    // Index into the link's trace list. It may lie past the end, so it is checked before use.
    std::size_t trace = 0;
    std::uint32_t color = 0;
    float level = 0.0f;
    bool ticked = false;
    bool visible = false;  // the seat's trace is shown (false for an index past the list)
    bool operator==(const SeatRow& o) const {
        // Levels compare as their text shows them: NaN never equals, and a row is drawn again.
        return position == o.position && trace == o.trace && color == o.color && level == o.level &&
               ticked == o.ticked && visible == o.visible;
    }
};

// Plain copies, so that the folder component can compare old props with new ones and holds nothing
// that points into the source list.
struct SourceFolderProps {
    std::size_t index = 0;
    std::string name;
    std::size_t count = 0;
    bool selected = false;
    bool predicted = false;
    bool operator==(const SourceFolderProps&) const = default;
};

// Drawn directly into the caller's render, unlike a folder, which is a component of its own. The
// eye and the tick act on the trace by its index, while the row's click picks the seat by its
// position.
Node seat_row(const state::WindowState& s, const SeatRow& seat, bool picked) {
    const auto traces = s.link.traces;
    const std::size_t index = seat.trace;
    const std::string seat_name = "seat " + shown_name(seat.position);
    return el("div")
        .attr("class", color_class("trace", picked, seat.color))
        .on("click",
            [s, position = seat.position] {
                // The position is stored rather than the row number, so the pick still means the
                // same seat when the seats before it change.
                s.trace_list_pick.set(position);
                set_predicted_shown(s, true);
            })
        .child(flat_button(
            seat.visible ? icons::eye : icons::eye_off, seat.visible, "Show " + seat_name,
            "Show or hide this seat's trace; the average and the fit keep it "
            "either way",
            [traces, index](dravik::Event&) { toggle_trace_visible(traces, index); }))
        .child(flat_button(icons::check, seat.ticked, "Tick " + seat_name,
                           "Tick: this seat is part of the average and the fit, and of Predicted "
                           "at its position",
                           [traces, index](dravik::Event&) { toggle_trace_used(traces, index); }))
        .child(name_span(seat.position))
        .child(count_span(num::fixed_signed(seat.level, 1) + " dB"));
}

Node source_folder(const SourceFolderProps& p) {
    const state::WindowState& s = window_state();
    // The same rule as source_color, so a folder and the rows of its traces share a colour: the
    // source at place 5 gets c1 in both.
    const std::uint32_t color = static_cast<std::uint32_t>(p.index % 4);
    // The source being EQ'd gets an eye that is on, disabled and without a handler, whether or not
    // its name is in the list. The other sources get a toggle that follows the list.
    Node predicted =
        p.selected
            ? flat_button(icons::eye, true, "Predicted with " + shown_name(p.name),
                          "The source being EQ'd is always in Predicted",
                          dravik::Callback<dravik::Event&>(), true)
            : flat_button(p.predicted ? icons::eye : icons::eye_off, p.predicted,
                          "Predicted with " + shown_name(p.name),
                          "Sum this source into Predicted, through its whole strip, at the seat "
                          "or average picked below",
                          [names = s.trace_list_names, name = p.name](dravik::Event&) {
                              // The click looks the name up in the list as it is then, not as it
                              // was when the row was drawn. Adding only when the name is absent
                              // means this handler never puts in a second copy, so erasing one
                              // entry is enough to turn the source off.
                              names.update([&](std::vector<std::string>& list) {
                                  auto it = std::find(list.begin(), list.end(), name);
                                  if (it == list.end()) {
                                      list.push_back(name);
                                  } else {
                                      list.erase(it);
                                  }
                              });
                          });
    Node folder =
        el("div")
            .attr("class", color_class("folder", p.selected, color))
            .on("click", [selected = s.selected_source, name = p.name] { selected.set(name); })
            .on("contextmenu",
                [s, name = p.name](dravik::Event& e) {
                    // The stored name travels in the prompt, since it is what identifies the
                    // source.
                    open_context_menu(s, e, state::prompt::RenameSource{name});
                })
            .child(std::move(predicted))
            .child(el("div")
                       .attr("class", "icon")
                       .child(el("img")
                                  .attr("draggable", "false")
                                  .attr("alt", "")
                                  .attr("src", icons::speaker.url())))
            .child(name_span(p.name))
            .child(count_span(std::to_string(p.count)))
            .child(flat_button(icons::x, std::nullopt, "Delete source " + shown_name(p.name),
                               "Delete this source and every trace of it",
                               [prompt = s.prompt, name = p.name](dravik::Event&) {
                                   // Deletes nothing by itself: it only sets the prompt, which
                                   // carries the name of the source in question.
                                   prompt.set(state::prompt::DeleteSource{name});
                               }));
    return folder;
}

// `picked` means that one of the seats is picked, so the Average row is the selected one exactly
// when it is false. `shown` drives only the eye.
Node average_row(const state::WindowState& s, bool picked, bool shown) {
    return el("div")
        .attr("class", picked ? "trace avg" : "trace avg selected")
        .on("click",
            [s] {
                // An empty pick stands for the average; there is no separate value for it.
                s.trace_list_pick.set(std::nullopt);
                set_predicted_shown(s, true);
            })
        .child(flat_button(shown ? icons::eye : icons::eye_off, shown, "Show average",
                           "Show or hide the average of the seats, what Fit works on; "
                           "Predicted draws it through the strip either way",
                           [flag = s.trace_list_flag](dravik::Event&) { flag.set(!flag.peek()); }))
        .child(shared_ui::hint({.text = "Average", .class_ = "name", .presses_row = true}));
}

// Where the selected source's seat block sits in the EQ layout: after the folder at `folder`,
// with `seats` rows and the Average row.
struct SeatBlock {
    // Both the source's index and its folder's row number. The two are equal because only one
    // source has a block, so every row above that folder is a folder too.
    std::size_t folder = 0;
    // Seat rows only; the Average row comes on top, so the block takes seats + 1 rows.
    std::size_t seats = 0;
};

// Gives nothing when the selected name is not among the sources, or when there is no seat average.
// A block therefore also tells the caller that seat_average holds a value. An average with no
// seats still gives a block, of the Average row alone.
std::optional<SeatBlock> seat_block(const state::WindowState& s) {
    const auto& sources = s.link.sources.read();
    const auto strips = strip_context(s.link, s.selected_source, s.eq_mark);
    const std::string selected = selected_source_name(strips);
    const auto it = std::find(sources.begin(), sources.end(), selected);
    if (it == sources.end()) return std::nullopt;
    const auto& seats = s.seat_average.read();
    if (!seats) return std::nullopt;
    return SeatBlock{static_cast<std::size_t>(it - sources.begin()), seats->seats.size()};
}

}  // namespace

void open_menu_at(const dravik::Signal<std::optional<state::PromptKind>>& menu_target,
                  const dravik::Signal<std::optional<shared_ui::MenuPoint>>& menu_at,
                  dravik::Event& e, state::PromptKind target) {
    // Keeps the browser's own context menu from opening and the event from reaching handlers
    // further up the page.
    e.prevent_default();
    e.stop_propagation();
    // The event must carry mouse data, so this is for pointer handlers such as contextmenu.
    const auto& m = e.data<dravik::MouseData>();
    // The target is set before the point, so that whatever reacts to the point already finds the
    // row it is for.
    menu_target.set(std::move(target));
    // The menu is placed in the viewport, where the unscrolled page's coordinates are too.
    menu_at.set(shared_ui::MenuPoint{m.client_x, m.client_y});
}

void toggle_trace_visible(const dravik::Signal<std::vector<project::Trace>>& traces,
                          std::size_t index) {
    // Peeks at click time, so the flag that is flipped is the current one and not the one the row
    // was drawn with. The bounds check covers a list that has become shorter since then.
    const auto& list = traces.peek();
    if (index >= list.size()) return;
    send_trace_edit(list[index].id, proto::trace_set::Visible{!list[index].visible});
}

void toggle_trace_used(const dravik::Signal<std::vector<project::Trace>>& traces,
                       std::size_t index) {
    const auto& list = traces.peek();
    if (index >= list.size()) return;
    send_trace_edit(list[index].id, proto::trace_set::Used{!list[index].used});
}

// An absent source gets 0, the same number as the first source. With five sources, the one at
// place 4 wraps round to 0 as well.
std::uint32_t source_color(const std::vector<std::string>& sources, const std::string& source) {
    const auto it = std::find(sources.begin(), sources.end(), source);
    return it == sources.end() ? 0 : static_cast<std::uint32_t>((it - sources.begin()) % 4);
}

void open_context_menu(const state::WindowState& s, dravik::Event& e, state::PromptKind target) {
    open_menu_at(s.menu_target, s.sidebar_menu_at, e, std::move(target));
}

// Both parts are cleaned before they are compared, so the test is on the text as shown. The
// position counts as said wherever it occurs in the name: "FOH" with "FOH 2" stays "FOH 2". An
// empty position adds nothing, not even a space.
std::string trace_row_name(std::string_view position, std::string_view name) {
    const std::string shown = shown_name(name);
    const std::string where = shown_name(position);
    if (where.empty() || shown.find(where) != std::string::npos) return shown;
    return where + " " + shown;
}

// The name must end or have a space right after the source: for "Main", "Main 2" passes and
// "Mains" does not. The length is compared first, so the character after the source is read only
// when there is one.
bool name_says_source(std::string_view name, std::string_view source) {
    if (!name.starts_with(source)) return false;
    return name.size() == source.size() || name[source.size()] == ' ';
}

TraceRowProps trace_row_props(const std::vector<project::Trace>& traces,
                              const std::vector<std::string>& sources,
                              std::optional<std::size_t> mark, std::size_t index) {
    // `index` must be below the size of `traces`; it is not checked here.
    const project::Trace& t = traces[index];
    // The values are given by place, so their order must follow the fields of TraceRowProps. An
    // empty mark equals no index, which leaves every row unselected.
    return TraceRowProps{index,     t.id,   t.name,        t.source,
                         t.visible, t.used, mark == index, source_color(sources, t.source),
                         t.position};
}

// Draws one trace from its props alone and takes only signals from the window's state. The toggles
// and the mark use the index in the trace list; rename and delete use the id, which their prompts
// carry on.
dravik::Node trace_row_component(const TraceRowProps& p) {
    const state::WindowState& s = window_state();
    const auto traces = s.link.traces;
    const std::size_t index = p.index;
    const std::string called = trace_row_name(p.position, p.name);
    // Made in one order every render (their hooks are this component's), placed below.
    Node show = inline_button(p.visible ? icons::eye : icons::eye_off, p.visible, "Show " + called,
                              "Show or hide this trace", [traces, index](dravik::Event&) {
                                  toggle_trace_visible(traces, index);
                              });
    Node tick = inline_button(
        icons::check, p.used, "Tick " + called,
        "Tick: this trace stands for its source in Predicted and the align tools; one per "
        "source at a position",
        [traces, index](dravik::Event&) { toggle_trace_used(traces, index); });
    Node remove = inline_button(icons::x, std::nullopt, "Delete " + called, "Delete this trace",
                                [prompt = s.prompt, id = p.id](dravik::Event&) {
                                    prompt.set(state::prompt::DeleteTrace{id});
                                });
    // The accessible name is passed only when it differs from the visible text, that is, when
    // trace_row_name has put the position in front.
    Node name =
        shared_ui::hint_span({.text = shown_name(p.name),
                              .class_ = "name",
                              .presses_row = true,
                              .name = called == shown_name(p.name) ? std::string() : called});
    Node row =
        el("div")
            .attr("class", color_class("trace", p.selected, p.color))
            // The handlers hold the few handles they use: a pane has hundreds of rows.
            .on("click",
                [mark = s.trace_mark, predicted = s.predicted_shown, index] {
                    // A click on the marked row clears the mark and leaves Predicted as it is; a
                    // click on another row turns Predicted off and moves the mark there.
                    if (mark.peek() == index) {
                        mark.set(std::nullopt);
                        return;
                    }
                    // Predicted off: set_predicted_shown does nothing more.
                    predicted.set_if_changed(false);
                    mark.set(index);
                })
            .on("contextmenu",
                [target = s.menu_target, at = s.sidebar_menu_at, id = p.id](dravik::Event& e) {
                    open_menu_at(target, at, e, state::prompt::RenameTrace{id});
                })
            .child(std::move(show))
            .child(std::move(tick))
            .child(std::move(name));
    // Compares the stored names; only the text put on the row is cleaned.
    if (!name_says_source(p.name, p.source))
        row.child(shared_ui::hint({.text = shown_name(p.source), .class_ = "source"}));
    return row.child(std::move(remove));
}

// One row per source, plus the seats and the Average row if there is a block: three sources with
// two seats under the selected one make 3 + 2 + 1 = 6 rows.
std::size_t eq_row_count(const state::WindowState& s) {
    const auto block = seat_block(s);
    return s.link.sources.read().size() + (block ? block->seats + 1 : 0);
}

// Maps each row number to a folder, a seat or the Average row, so only the rows asked for are
// built. The range must end within eq_row_count, since sources are indexed without a check.
std::vector<dravik::Node> eq_list_rows(const state::WindowState& s,
                                       const std::vector<std::size_t>& counts,
                                       shared_ui::RowRange range) {
    const auto& sources = s.link.sources.read();
    const auto block = seat_block(s);
    const auto& names = s.trace_list_names.read();
    const std::string selected =
        selected_source_name(strip_context(s.link, s.selected_source, s.eq_mark));
    std::vector<Node> rows;
    for (std::size_t r = range.first; r < range.last; ++r) {
        std::size_t folder = r;
        if (block && r > block->folder) {
            // With the block under folder 1 and two seats, rows 2 and 3 give 0 and 1 (seats), row
            // 4 gives 2 (Average) and row 5 gives 3, which is past the block. The test above keeps
            // this unsigned subtraction from wrapping.
            const std::size_t in_block = r - block->folder - 1;
            if (in_block <= block->seats) {
                const auto& traces = s.link.traces.read();
                const auto pick = s.trace_list_pick.read();
                // Dereferenced without a test because a block exists only when seat_average holds
                // a value.
                const auto& seats = s.seat_average.read()->seats;
                // A pick whose position is no longer among the seats counts as none, so the
                // Average row shows as selected instead of no row at all.
                const bool any_picked =
                    pick && std::any_of(seats.begin(), seats.end(),
                                        [&](const auto& seat) { return seat.position == *pick; });
                // Must come before the seat lookup: for the Average row in_block equals the number
                // of seats, one past the last.
                if (in_block == block->seats) {
                    rows.push_back(average_row(s, any_picked, s.trace_list_flag.read()));
                    continue;
                }
                const state::SeatLevel& seat = seats[in_block];
                rows.push_back(
                    seat_row(s,
                             SeatRow{seat.position, seat.trace, seat.color, seat.level, seat.ticked,
                                     seat.trace < traces.size() && traces[seat.trace].visible},
                             pick && *pick == seat.position));
                continue;
            }
            // Takes the block's rows off again: in the layout above, row 5 becomes folder 5 - 2 -
            // 1 = 2.
            folder = r - block->seats - 1;
        }
        SourceFolderProps p;
        p.index = folder;
        p.name = sources[folder];
        // `counts` may be shorter than the source list; a source without an entry shows 0.
        p.count = folder < counts.size() ? counts[folder] : 0;
        p.selected = p.name == selected;
        p.predicted = std::find(names.begin(), names.end(), p.name) != names.end();
        rows.push_back(dravik::component(source_folder, std::move(p), "trace_list"));
    }
    return rows;
}

}  // namespace kv::ui::panels
