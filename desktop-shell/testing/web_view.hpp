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

// The pages the panes are looked at in: a small laptop's (the window fills its 1024 x 640 screen,
// and the menu bar takes 25 px of it), the design size, a full HD screen.
struct ScreenSize {
    int width = 0;
    int height = 0;
    const char* name = "";
};
inline constexpr std::array<ScreenSize, 3> kScreenSizes = {
    {{1024, 615, "1024x640"}, {1280, 800, "1280x800"}, {1920, 1080, "1920x1080"}}};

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
//
// And what overlaps, anywhere in the interface (the plots' labels too): every control (a button,
// a field) and every text outside one is a piece of what the user reads or presses. Two pieces
// that share pixels overlap; the words of two pieces on one line closer than two spaces (half
// their type's size), or a picture closer to words than a space, read as one ("touching"); a
// control's label that breaks over lines where one line of it would fit the control's row, or that
// spills out of the control, is broken; a control under something that is not an overlay (a dialog,
// a list, a menu) cannot be pressed ("covered"). What a scrolling list or a pane clips away is not
// seen, and so not counted.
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

// ---- Overlaps, touching words, broken labels, covered controls.
const controlOf = (e) => e.closest('button, input, select, textarea');
const shown = (e) => {
  if (getComputedStyle(e).visibility !== 'visible') return false;
  for (let a = e; a; a = a.parentElement)
    if (Number(getComputedStyle(a).opacity) === 0) return false;
  return true;
};
// The part of `box` that shows: within the window and within `from` and every element around it
// that clips. `cut` says a box that does not scroll (a pane, a line of fixed height) took a part.
const seen = (from, box) => {
  let l = Math.max(box.left, 0), t = Math.max(box.top, 0);
  let r = Math.min(box.right, innerWidth), b = Math.min(box.bottom, innerHeight);
  let cut = false;
  for (let a = from; a && a !== document.documentElement; a = a.parentElement) {
    const st = getComputedStyle(a);
    if (st.overflowX === 'visible' && st.overflowY === 'visible' &&
        !/strict|content|paint/.test(st.contain))
      continue;
    const c = a.getBoundingClientRect();
    const scrolls = /auto|scroll/.test(st.overflowX + st.overflowY);
    if (!scrolls && (c.left > l + 1 || c.top > t + 1 || c.right < r - 1 || c.bottom < b - 1))
      cut = true;
    l = Math.max(l, c.left); t = Math.max(t, c.top);
    r = Math.min(r, c.right); b = Math.min(b, c.bottom);
  }
  return r - l > 1 && b - t > 1 ? { left: l, top: t, right: r, bottom: b, cut } : null;
};
const union = (boxes) => boxes.length === 0 ? null : {
  left: Math.min(...boxes.map((b) => b.left)), top: Math.min(...boxes.map((b) => b.top)),
  right: Math.max(...boxes.map((b) => b.right)), bottom: Math.max(...boxes.map((b) => b.bottom)) };
const textBoxes = (t) => {
  const r = document.createRange();
  r.selectNodeContents(t);
  return [...r.getClientRects()].filter((b) => b.width > 0.5 && b.height > 0.5);
};
// The block a text flows in: texts of one block are one run of words, never two pieces.
const blockOf = (e) => {
  let a = e;
  while (a.parentElement && getComputedStyle(a).display.startsWith('inline')) a = a.parentElement;
  return a;
};
const name = (e) => (e.className && typeof e.className === 'string' ? e.className : e.tagName);
// A piece's words, or for a button with a picture alone the picture's name ("timer").
const words = (e) => {
  const text = (e.tagName === 'INPUT' ? e.value : e.textContent).trim().replace(/\s+/g, ' ');
  const img = e.tagName === 'IMG' ? e : e.querySelector('img');
  if (text || !img) return text.slice(0, 40);
  return (img.getAttribute('src') || '').replace(/^.*\//, '').replace(/-[0-9a-f]{16}\..*$/, '');
};

const root = document.getElementById('main') || document.body;
const pieces = [];
for (const c of root.querySelectorAll('button, input, select, textarea')) {
  if (!c.getClientRects().length || !shown(c)) continue;
  const box = seen(c.parentElement, c.getBoundingClientRect());
  if (!box) continue;
  // Its ink: the words and pictures inside it, as they are laid out.
  const inks = [];
  const walk = document.createTreeWalker(c, NodeFilter.SHOW_TEXT);
  for (let t = walk.nextNode(); t; t = walk.nextNode())
    // As far as it shows: words a label clips (an ellipsis, a clamp) are told as cut instead.
    if (t.textContent.trim() && shown(t.parentElement))
      for (const b of textBoxes(t)) {
        const part = seen(t.parentElement, b);
        if (part) inks.push(part);
      }
  for (const img of c.querySelectorAll('img, svg'))
    if (img.getClientRects().length && shown(img)) inks.push(img.getBoundingClientRect());
  const own = c.getBoundingClientRect();
  const ink = union(inks);
  if (ink && (ink.left < own.left - 1 || ink.right > own.right + 1 || ink.top < own.top - 1 ||
              ink.bottom > own.bottom + 1))
    cut.push(`spills ${name(c)}: ${words(c)} (${Math.round(ink.right - ink.left)}x` +
             `${Math.round(ink.bottom - ink.top)} out of ${Math.round(own.width)}x` +
             `${Math.round(own.height)})`);
  // A picture alone has no type size: the words beside it set how far apart they must be.
  const size = c.textContent.trim() ? parseFloat(getComputedStyle(c).fontSize) : 0;
  pieces.push({ e: c, box, ink: ink && seen(c, ink), block: c, size,
                what: `${name(c)} "${words(c)}"` });
}
// Whether the text of `e` is shortened on purpose, with an ellipsis or a clamp of its lines.
const shortened = (e) => {
  for (let a = e; a && a !== root; a = a.parentElement) {
    const st = getComputedStyle(a);
    if (st.textOverflow === 'ellipsis' || st.webkitLineClamp !== 'none') return true;
  }
  return false;
};
const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
for (let t = walk.nextNode(); t; t = walk.nextNode()) {
  const host = t.parentElement;
  if (!t.textContent.trim() || !host || controlOf(host) || !shown(host)) continue;
  if (host.closest('style, script, title')) continue;
  for (const b of textBoxes(t)) {
    const box = seen(host, b);
    if (!box) continue;
    // Words a fixed box shows in part; an ellipsis or a clamp is told above.
    if (box.cut && !shortened(host))
      cut.push(`clipped ${name(host)}: ${t.textContent.trim().slice(0, 40)} (` +
               `${Math.round(box.right - box.left)}x${Math.round(box.bottom - box.top)} of ` +
               `${Math.round(b.width)}x${Math.round(b.height)} seen)`);
    pieces.push({ e: host, box, ink: box, block: blockOf(host),
                  size: parseFloat(getComputedStyle(host).fontSize),
                  what: `${name(host)} "${t.textContent.trim().slice(0, 40)}"` });
  }
}
// A text broken over lines in a row that has room for all it holds on one line: each flex row
// around the text, up to its card, list, dialog, pane or the plot's column, is asked what its
// children need at their widest.
const widthAs = (e, width) => {
  const old = e.style.cssText;
  e.style.flex = 'none';
  e.style.minWidth = '0';
  e.style.maxWidth = 'none';
  e.style.width = width;
  const w = e.getBoundingClientRect().width;
  e.style.cssText = old;
  return w;
};
const flexRow = (e) => {
  const st = getComputedStyle(e);
  return st.display.endsWith('flex') && st.flexDirection.startsWith('row');
};
const wrappedHosts = new Set();
const texts = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
for (let t = texts.nextNode(); t; t = texts.nextNode()) {
  const host = t.parentElement;
  if (!t.textContent.trim() || !host || !shown(host) || wrappedHosts.has(host)) continue;
  const tops = new Set(textBoxes(t).map((b) => Math.round(b.top)));
  if (tops.size < 2) continue;
  for (let row = host.parentElement; row && row !== root; row = row.parentElement) {
    if (row.matches('.kv-card, .kv-list, .alert-card, [data-pane], .kv-main')) break;
    if (!flexRow(row)) continue;
    const st = getComputedStyle(row);
    const kids = [...row.children].filter((k) => k.getClientRects().length &&
                                                getComputedStyle(k).position !== 'absolute');
    const gap = parseFloat(st.columnGap) || 0;
    const needed = kids.reduce((sum, k) => sum + widthAs(k, 'max-content'), 0) +
                   gap * Math.max(kids.length - 1, 0);
    const room = row.clientWidth - parseFloat(st.paddingLeft) - parseFloat(st.paddingRight);
    if (needed + 1 <= room) {
      wrappedHosts.add(host);
      cut.push(`wrapped ${name(host)}: ${t.textContent.trim().slice(0, 40)} (${tops.size} lines;` +
               ` ${name(row)} holds it all on one line: ${Math.round(needed)} in ` +
               `${Math.round(room)})`);
      break;
    }
  }
}
const inside = (a, b) => a.e === b.e || a.e.contains(b.e) || b.e.contains(a.e);
// A bar that sticks to a list's edge: what scrolls under it is out of view, as past the edge.
// An overlay (a dialog, an alert over its scrim) stands above the interface on purpose.
const overlayOf = (e) => {
  for (let a = e; a && a !== root; a = a.parentElement)
    if (getComputedStyle(a).position === 'fixed') return a;
  return null;
};
const stuckIn = (e) => {
  for (let a = e; a && a !== root; a = a.parentElement)
    if (getComputedStyle(a).position === 'sticky') return a;
  return null;
};
const flagged = new Set();
for (let i = 0; i < pieces.length; ++i) {
  for (let j = i + 1; j < pieces.length; ++j) {
    const a = pieces[i], b = pieces[j];
    if (inside(a, b) || a.block === b.block || stuckIn(a.e) !== stuckIn(b.e) ||
        overlayOf(a.e) !== overlayOf(b.e))
      continue;
    const w = Math.min(a.box.right, b.box.right) - Math.max(a.box.left, b.box.left);
    const h = Math.min(a.box.bottom, b.box.bottom) - Math.max(a.box.top, b.box.top);
    let fault = '';
    // Two lines of words set tight share a pixel or two of their boxes, never their letters.
    const low = Math.min(a.box.bottom - a.box.top, b.box.bottom - b.box.top);
    if (w > 1 && h > Math.max(1, 0.2 * low)) fault = 'overlap';
    else if (a.ink && b.ink) {
      // On one line: most of the lower one's height shared.
      const shared = Math.min(a.ink.bottom, b.ink.bottom) - Math.max(a.ink.top, b.ink.top);
      const lower = Math.min(a.ink.bottom - a.ink.top, b.ink.bottom - b.ink.top);
      const gap = Math.max(a.ink.left, b.ink.left) - Math.min(a.ink.right, b.ink.right);
      // Two runs of words want two spaces between them (half their type's size); a picture
      // beside words one (a quarter).
      const apart = a.size && b.size ? 0.5 : 0.25;
      if (shared > lower / 2 && gap < apart * Math.max(a.size, b.size)) fault = 'touching';
    }
    const key = `${fault} ${a.what} ${b.what}`;
    if (fault && !flagged.has(key)) {
      flagged.add(key);
      const at = (p) => `${Math.round(p.box.left)},${Math.round(p.box.top)}`;
      cut.push(`${fault}: ${a.what} at ${at(a)} and ${b.what} at ${at(b)}`);
    }
  }
}
// A control whose middle shows something else than itself, not an overlay above the interface.
for (const p of pieces) {
  if (!p.e.matches('button, input, select, textarea')) continue;
  const x = (p.box.left + p.box.right) / 2, y = (p.box.top + p.box.bottom) / 2;
  const hit = document.elementFromPoint(x, y);
  if (!hit || p.e.contains(hit) || hit.contains(p.e)) continue;
  let overlay = false;
  for (let a = hit; a && !overlay; a = a.parentElement) {
    const position = getComputedStyle(a).position;
    overlay = (position === 'fixed' || position === 'sticky') && !a.contains(p.e);
  }
  if (!overlay) cut.push(`covered: ${p.what} under ${name(hit)} "${words(hit)}"`);
}
return cut;)";

}  // namespace kv::shell::test
