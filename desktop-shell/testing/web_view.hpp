#pragma once
// Probes of a test window's web view from outside the page: its web content process, and a
// picture of what the view shows (kept, or written beside the test log).
#include <cairo.h>
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "desktop-shell/gtk_window.hpp"
#include "desktop-shell/testing/shell_fixture.hpp"
#include "util/result.hpp"

namespace kv::shell::test {

// The web content process of the newest page among this process's living children; 0 if none.
inline pid_t web_process() {
    pid_t found = 0;
    unsigned long long newest = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    while (dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // The command name is in parentheses and may hold spaces; the fields follow it.
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        std::string skip;
        for (int field = 5; field < 22; ++field)
            rest >> skip;
        unsigned long long start = 0;
        rest >> start;
        if (parent != ::getpid() || state == "Z" || comm.rfind("WebKitWebProces", 0) != 0) continue;
        if (!found || start >= newest) {
            found = pid;
            newest = start;
        }
    }
    ::closedir(proc);
    return found;
}

// The view's visible area as the user sees it, or null when none came within `limit`. The
// caller destroys the surface.
inline cairo_surface_t* snapshot(ShellFixture& fixture, WebKitWebView* view,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    struct Shot {
        cairo_surface_t* surface = nullptr;
        bool done = false;
    };
    // On the heap: after a timeout it is left to the late answer (a small leak in a failing
    // test), which then never writes into a gone frame.
    auto* shot = new Shot;
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
            auto* s = static_cast<Shot*>(data);
            s->surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
            s->done = true;
        },
        shot);
    if (!fixture.wait([&] { return shot->done; }, limit)) return nullptr;
    cairo_surface_t* surface = shot->surface;
    delete shot;
    return surface;
}

// The web view of a shell's window.
inline WebKitWebView* webkit_view(WebviewInstance& window) {
    return dynamic_cast<GtkPageView*>(window.native.view.get())->webkit();
}

// The view's visible area written as a PNG to `path`; the error says which step failed.
inline kv::Status<> save_snapshot(ShellFixture& fixture, WebKitWebView* view,
                                  const std::string& path) {
    cairo_surface_t* surface = snapshot(fixture, view);
    if (!surface) return kv::Err{std::string("no picture of the view")};
    const cairo_status_t written = cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    if (written != CAIRO_STATUS_SUCCESS)
        return kv::Err{path + ": " + cairo_status_to_string(written)};
    return kv::ok();
}

// The window sizes the panes are looked at in: a small laptop, the design size, a full HD screen.
struct ScreenSize {
    int width = 0;
    int height = 0;
    const char* name = "";
};
inline constexpr std::array<ScreenSize, 3> kScreenSizes = {
    {{1024, 640, "1024x640"}, {1280, 800, "1280x800"}, {1920, 1080, "1920x1080"}}};

// Resizes a window without decorations (its page fills it) and waits until its page has that
// size; false when it never did.
inline bool resize_page(ShellFixture& fixture, WebviewInstance& window, int width, int height) {
    gtk_window_resize(dynamic_cast<GtkNativeWindow*>(window.native.window.get())->gtk(), width,
                      height);
    return fixture.wait([&] {
        auto r = fixture.eval("return [innerWidth, innerHeight];");
        return r && *r == Json::array({width, height});
    });
}

// A page script returning the texts the window shows cut: every element of the panes, the
// toolbar and the level view's numbers that clips its content (a hidden overflow, an ellipsis, a
// two-line clamp or a field too narrow for its value), as "class: text (needed in given size)". A
// list or a card that overflows sideways counts too: its rows are cut at the pane's edge. So does
// a text meant to read in one piece (the remote's address, a band's number and type) that breaks
// over lines or spills out of its box.
inline constexpr const char* kCutTexts = R"(
const cut = [];
const where = '[data-pane], [data-pane] *, .kv-toolbar *, .spl-numbers *';
for (const e of document.querySelectorAll(where)) {
  if (!e.clientWidth || !e.getClientRects().length) continue;
  const s = getComputedStyle(e);
  const field = e.tagName === 'INPUT';
  if (s.overflowX === 'visible' && !field) continue;
  const clamped = s.webkitLineClamp !== 'none' && e.scrollHeight > e.clientHeight + 1;
  if (e.scrollWidth <= e.clientWidth + 1 && !clamped) continue;
  const text = (field ? e.value : e.textContent).trim().replace(/\s+/g, ' ').slice(0, 60);
  if (text)
    cut.push(`${e.className || e.tagName}: ${text} (${e.scrollWidth}x${e.scrollHeight} in ` +
             `${e.clientWidth}x${e.clientHeight})`);
}
// A text that must read in one piece (an address, a band's number and type) broken over lines.
for (const e of document.querySelectorAll('[data-pane] .address, [data-pane] .band > .button, ' +
                                          '[data-pane] .band .dropdown-container .label')) {
  // The text's own boxes: a range over the element would add the boxes of the elements inside.
  const boxes = [];
  const walk = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
  for (let t = walk.nextNode(); t; t = walk.nextNode()) {
    if (!t.textContent.trim()) continue;
    const r = document.createRange();
    r.selectNodeContents(t);
    boxes.push(...[...r.getClientRects()].filter((b) => b.width > 0));
  }
  if (!boxes.length) continue;
  boxes.sort((a, b) => a.top - b.top);
  let lines = 1;
  let bottom = boxes[0].bottom;
  for (const b of boxes) {
    if (b.top >= bottom - 1) ++lines;
    bottom = Math.max(bottom, b.bottom);
  }
  const box = e.getBoundingClientRect();
  const left = Math.min(...boxes.map((b) => b.left));
  const right = Math.max(...boxes.map((b) => b.right));
  if (lines > 1 || left < box.left - 0.5 || right > box.right + 0.5)
    cut.push(`broken ${e.className || e.tagName}: ${e.textContent.trim()} (${lines} lines, ` +
             `${Math.round(right - left)} wide in ${Math.round(box.width)})`);
}
return cut;)";

}  // namespace kv::shell::test
