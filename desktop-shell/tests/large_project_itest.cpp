// A season's project in the real window end to end: the program's own engine (on the fake sound
// world) opens a project of 4000 traces this test writes, and the window's root in this process's
// shell shows it; the trace list is scrolled far down, a trace there renamed through its menu,
// and a key moves the mark; the list's rows keep the pitch the window builds it with at every UI
// size. On a private display in a network namespace of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "desktop-shell/testing/large_project.hpp"
#include "desktop-shell/testing/live_window.hpp"
#include "desktop-shell/testing/shell_fixture.hpp"
#include "desktop-shell/window_host.hpp"
#include "project/file.hpp"
#include "project/names.hpp"
#include "settings/window.hpp"
#include "ui/link/commands.hpp"
#include "ui/panels/sidebar.hpp"
#include "ui/window/app.hpp"
#include "ui/window/root_state.hpp"
#include "util/process.hpp"
#include "util/testing/scratch.hpp"

namespace kv::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t kTraces = 4000;

class LargeProjectWindow : public ::testing::Test, protected test::EngineWindowRig {
  protected:
    void SetUp() override {
        proto::State generated = test::large_state(kTraces);
        project::Session session;
        session.name = "Season";
        session.sources = generated.project.sources;
        session.design = generated.project.design;
        session.traces = std::move(generated.project.traces);
        session.position = generated.project.position;
        auto bytes = project::encode_session(session);
        ASSERT_TRUE(bytes) << bytes.error();
        std::ofstream(projects() / "Season.kvproject", std::ios::binary) << *bytes;
        ASSERT_EQ(open(KV_KARVELT, test::window_config(true)), "");
        ASSERT_EQ(wait_linked(), "");
    }

    Json page(const std::string& body) {
        auto r = fixture->eval(body);
        EXPECT_TRUE(r) << body << ": " << (r ? "" : r.error());
        return r ? *r : Json();
    }
    // The left pane's built rows, and the names in them.
    int row_count() {
        return page(
                   "return document.querySelectorAll('[data-pane=left] .kv-list > div[class]')"
                   ".length;")
            .get<int>();
    }
    // Whether a row of the left pane shows `name`, whole within the list's view.
    std::string row_in_view(const std::string& name) {
        return "const list = document.querySelector('[data-list=left]');"
               "const v = list.getBoundingClientRect();"
               "for (const row of list.querySelectorAll(':scope > div[class]')) {"
               "  const n = row.querySelector(':scope > .name');"
               "  if (!n || n.textContent !== " +
               Json(name).dump() +
               ") continue;"
               "  const r = row.getBoundingClientRect();"
               "  return r.top >= v.top - 1 && r.bottom <= v.bottom + 1;"
               "}"
               "return false;";
    }
    // Opens the generated project and waits for the head of its list.
    void open_season() {
        fixture->window()->dom->in_scope(fixture->window()->dom->root_scope(), [] {
            ui::link::queue_command(proto::Command{proto::cmd::Open{"Season"}});
        });
        ASSERT_TRUE(fixture->wait(
            [&] {
                return state->link.file.peek().name == "Season" &&
                       state->link.traces.peek().size() == kTraces;
            },
            120s))
            << "the project never opened";
        ASSERT_TRUE(fixture->page_until(row_in_view(test::large_trace_name(0, 0)), 60s));
    }
    bool xdotool(const std::string& args) {
        const std::string command =
            "timeout 20 xdotool search --sync --onlyvisible --name '^Karvelt' " + args +
            " >/dev/null";
        const bool ok = std::system(command.c_str()) == 0;
        fixture->settle(100ms);
        return ok;
    }
};

TEST_F(LargeProjectWindow, OpenScrollRenameAndAKey) {
    // The list shows its head, and builds a screen's worth of its 4500 rows, no more.
    ASSERT_NO_FATAL_FAILURE(open_season());
    EXPECT_LT(row_count(), 120);
    // Scrolled to row 3000 of the list (the page's own scroll): position 333's third trace is
    // at the view's top.
    const double pitch = page(
                             "return parseFloat(document.querySelector('[data-list=left]').style"
                             ".getPropertyValue('--kv-row'));")
                             .get<double>();
    ASSERT_GT(pitch, 20.0);
    const std::string far = test::large_trace_name(333, 2);
    page(
        "const list = document.querySelector('[data-list=left]');"
        "list.scrollTop = " +
        std::to_string(static_cast<int>(3000 * pitch)) + " + 4; return true;");
    ASSERT_TRUE(fixture->page_until(row_in_view(far), 20s)) << far << " never came into view";
    EXPECT_LT(row_count(), 120);

    // Its menu renames it: Rename, the name typed over, Enter.
    ASSERT_TRUE(page("const list = document.querySelector('[data-list=left]');"
                     "for (const row of list.querySelectorAll(':scope > div[class]')) {"
                     "  const n = row.querySelector(':scope > .name');"
                     "  if (!n || n.textContent !== " +
                     Json(far).dump() +
                     ") continue;"
                     "  const r = row.getBoundingClientRect();"
                     "  row.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true,"
                     "    cancelable: true, clientX: r.left + 20, clientY: r.top + 5}));"
                     "  return true;"
                     "}"
                     "return false;") == true);
    ASSERT_TRUE(
        fixture->page_until("return Array.from(document.querySelectorAll('.context-menu-item'))"
                            ".some(e => e.textContent === 'Rename');",
                            10s));
    ASSERT_TRUE(page("for (const e of document.querySelectorAll('.context-menu-item'))"
                     "  if (e.textContent === 'Rename') { e.click(); return true; }"
                     "return false;") == true);
    ASSERT_TRUE(
        fixture->page_until("return document.querySelector('.alert-card input') !== null;", 10s));
    ASSERT_TRUE(xdotool("windowfocus --sync %1"));
    ASSERT_EQ(std::system("xdotool key --delay 30 ctrl+a && xdotool type --delay 40 'Far seat' && "
                          "xdotool key Return"),
              0);
    const std::uint32_t id = 333 * test::kLargeSources + 2 + 1;
    ASSERT_TRUE(fixture->wait(
        [&] {
            for (const auto& t : state->link.traces.peek())
                if (t.id == id) return t.name == "Far seat";
            return false;
        },
        30s))
        << "the rename never reached the engine";
    EXPECT_TRUE(fixture->page_until(row_in_view("Far seat"), 20s));

    // A key: Down from that trace marks the next one, which shows in view.
    fixture->window()->dom->in_scope(fixture->window()->dom->root_scope(),
                                     [&] { state->trace_mark.set(std::size_t{id - 1}); });
    ASSERT_TRUE(xdotool("windowfocus --sync %1"));
    ASSERT_EQ(std::system("xdotool key Down"), 0);
    ASSERT_TRUE(fixture->wait([&] { return state->trace_mark.peek() == std::size_t{id}; }, 10s))
        << "the mark is at "
        << (state->trace_mark.peek() ? std::to_string(*state->trace_mark.peek()) : "none")
        << " (not " << id << "), the page's focus on "
        << page(
               "const e = document.activeElement; return e ? e.tagName + '.' + e.className : "
               "'nothing';")
               .dump();
    EXPECT_TRUE(fixture->page_until(row_in_view(test::large_trace_name(333, 3)), 10s));
    EXPECT_LT(row_count(), 120);
}

// The window builds the left pane's lists at a row pitch of its own (the spacers for the rows
// not built, the scroll that shows a marked row): at every UI size the page's rows stand at that
// pitch, a control's height and 2 px, and nothing in a row reaches out of it.
TEST_F(LargeProjectWindow, RowsStandAtThePitchTheListIsBuiltWith) {
    ASSERT_NO_FATAL_FAILURE(open_season());
    struct Size {
        settings::UiSize size;
        const char* body;  // the class the body takes, none for the normal size
    };
    for (const Size& c :
         {Size{settings::UiSize::Tiny, "ui-tiny"}, Size{settings::UiSize::Small, "ui-small"},
          Size{settings::UiSize::Normal, nullptr}}) {
        const double px = ui::panels::list_row_px(c.size);
        SCOPED_TRACE(px);
        fixture->window()->dom->in_scope(fixture->window()->dom->root_scope(), [&] {
            state->settings.update([&](settings::Settings& st) { st.ui_size = c.size; });
        });
        const std::string body =
            c.body ? "document.body.classList.contains('" + std::string(c.body) + "')"
                   : "!document.body.classList.contains('ui-tiny') && "
                     "!document.body.classList.contains('ui-small')";
        ASSERT_TRUE(
            fixture->page_until("const list = document.querySelector('[data-list=left]');"
                                "return " +
                                    body +
                                    " && list !== null && "
                                    "parseFloat(list.style.getPropertyValue('--kv-row')) === " +
                                    Json(px).dump() + ";",
                                20s));
        fixture->settle(200ms);
        const Json m = page(
            "const list = document.querySelector('[data-list=left]');"
            "const rows = Array.from(list.querySelectorAll(':scope > div[class]'));"
            "if (rows.length < 2) return null;"
            "const style = getComputedStyle(rows[0]);"
            "let overflow = '';"
            "for (const row of rows) {"
            "  const box = row.getBoundingClientRect();"
            "  for (const part of row.children) {"
            "    const r = part.getBoundingClientRect();"
            "    if (r.height > 0 && (r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5))"
            "      overflow = row.className + ' > ' + part.className;"
            "  }"
            "}"
            "return {"
            "  pitch: rows[1].getBoundingClientRect().top - rows[0].getBoundingClientRect().top,"
            "  row: rows[0].offsetHeight + parseFloat(style.marginBottom),"
            "  control: parseFloat(style.getPropertyValue('--control-height')),"
            "  overflow};");
        ASSERT_TRUE(m.is_object()) << m.dump();
        EXPECT_NEAR(m["pitch"].get<double>(), px, 0.5);
        EXPECT_NEAR(m["row"].get<double>(), px, 0.5);
        EXPECT_NEAR(m["control"].get<double>() + 2.0, px, 0.5);
        EXPECT_EQ(m["overflow"], "");
    }
}

}  // namespace
}  // namespace kv::shell
