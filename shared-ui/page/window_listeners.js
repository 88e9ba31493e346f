// Page-wide key and pointer listeners of one set, stored on window under "_" + K + "_" + type
// so that sets never replace each other's. Runs as the body of a query script with the set's key
// `K` declared before it, after top_layer.js; every message goes out through `dravik.send`.
// Installing again under the same key (a page kept across a rebuild) replaces the set instead of
// doubling it.
{
  const name = (type) => "_" + K + "_" + type;
  // `capture`: the listener runs before any element's own (the key listener's is).
  const on = (type, listener, capture = false) => {
    const old = dom.global(name(type));
    if (old) {
      window.removeEventListener(type, old);
      window.removeEventListener(type, old, true);
    }
    window[name(type)] = listener;
    window.addEventListener(type, listener, capture);
  };
  const textLike = (el) =>
    el instanceof Element &&
    ((dom.tag(el) === "INPUT" && !["range", "checkbox", "radio", "button"].includes(el.type)) ||
      dom.tag(el) === "TEXTAREA");
  const mac = /Mac/.test(navigator.platform);
  // What ends a mouse press: its release, or whatever comes when the release never reaches the
  // page (a drag, a key, the window losing the focus).
  const pressEnds = ["mouseup", "dragend", "keydown", "blur"];

  const editable = (el) => textLike(el) || dom.editable(el);

  // A control holds the keyboard focus: a focused element that is neither a field nor a modal
  // layer (a layer holds the focus for its keys, it is no control). A mouse press never leaves one
  // behind (below), so a focused control was reached from the keyboard.
  const control = (el) =>
    el instanceof Element &&
    el !== dom.body() &&
    el !== dom.root() &&
    !dom.has(el, "data-modal") &&
    !editable(el);
  const listTrigger = (el) => dom.tag(el) === "BUTTON" && !!dom.closest(el, ".dropdown-container");
  const pressable = (el) =>
    dom.tag(el) === "BUTTON" ||
    (dom.tag(el) === "INPUT" && ["button", "submit", "reset"].includes(el.type));
  const rolePressed = ["button", "tab", "option", "menuitem", "switch", "checkbox"];
  const onTab = () => {
    const focused = dom.active();
    return focused instanceof Element && dom.attr(focused, "role") === "tab";
  };
  // A key that types one character (a letter, a digit, a sign), without a modifier but Shift.
  const printable = (e) =>
    typeof e.key === "string" &&
    [...e.key].length === 1 &&
    e.key !== " " &&
    !e.ctrlKey &&
    !e.metaKey &&
    !e.altKey;

  // Type-ahead in an open list or menu: the letters typed within a second of one another make a
  // prefix, and the focus goes to the first row from the current one on whose text starts with
  // it; the same letter typed again goes on to the next such row. Kept on the layer, so a list
  // opened afresh starts afresh.
  const typeAhead = (layer, rows, at, e) => {
    const time = typeof e.timeStamp === "number" ? e.timeStamp : 0;
    const last = layer.kvTypeAhead;
    const prefix = (last && time - last.time <= 1000 ? last.prefix : "") + e.key.toLowerCase();
    layer.kvTypeAhead = { prefix, time };
    const same = [...prefix].every((c) => c === prefix[0]);
    const wanted = same ? prefix[0] : prefix;
    // A longer prefix may stay on the row it has reached; one letter moves on.
    const from = same ? at + 1 : Math.max(at, 0);
    for (let k = 0; k < rows.length; ++k) {
      const i = (from + k) % rows.length;
      // A menu's tick ("✓ ") is not the row's first letter.
      const label = dom.text(rows[i]).replace(/^[^\p{L}\p{N}]+/u, "");
      if (label.toLowerCase().startsWith(wanted)) return i;
    }
    return -1;
  };

  // The window's regions (left pane, plots and status, tab bar, the tab's content), which F6 and
  // Shift+F6 go round; each remembers the control that last had the focus in it.
  const regions = () =>
    [...dom.all(document, "[data-region]")].filter(
      (r) => !dom.closest(r, "[inert]") && dom.drawn(r),
    );
  const toRegion = (focused, back) => {
    const all = regions();
    if (!all.length) return;
    const at = all.findIndex((r) => focused instanceof Node && dom.contains(r, focused));
    const next =
      at < 0 ? (back ? all.length - 1 : 0) : (at + (back ? all.length - 1 : 1)) % all.length;
    const region = all[next];
    const kept = region.kvLastFocus;
    const target =
      kept && dom.connected(kept) && dom.contains(region, kept) && tabbable(region).includes(kept)
        ? kept
        : tabbable(region)[0] || region;
    dom.focus(target);
  };

  // Keys the page answers itself, before they may become messages: an open list walked, chosen
  // and searched by its letters, Tab kept inside the top layer, and Enter and Space (and a list's
  // arrows) left to the control that has the keyboard focus, as a browser's own controls take
  // them; F6 between the regions, Shift+F10 and the Menu key for a row's menu, Tab round the
  // window. True when the key is taken: it is no shortcut then. Every set runs this for each key;
  // the first decides and acts, the others read its answer from the event.
  const taken = (e, code, layer) => {
    if ("kvTaken" in e) return e.kvTaken;
    let took = false;
    const act = () => {
      took = true;
      e.preventDefault();
      e.stopPropagation();
    };
    const focused = dom.active();
    const plain = !e.ctrlKey && !e.metaKey;
    const rows = layer && layerRows(layer);
    if (rows) {
      // The open list (or menu) has every key but the window's commands: the arrows walk its
      // rows, letters find one, Enter and Space choose, Escape and Tab close it (its layer gives
      // the focus back to where it was). Any other plain key does nothing.
      const at = rows.indexOf(focused);
      const go = (i) => {
        const row = rows[Math.max(0, Math.min(rows.length - 1, i))];
        if (row) dom.focus(row);
      };
      if (plain && !e.altKey && code === "ArrowDown") {
        act();
        go(at < 0 ? 0 : at + 1);
      } else if (plain && !e.altKey && code === "ArrowUp") {
        act();
        go(at < 0 ? rows.length - 1 : at - 1);
      } else if (plain && code === "Home") {
        act();
        go(0);
      } else if (plain && code === "End") {
        act();
        go(rows.length - 1);
      } else if (plain && (code === "Enter" || code === "Space")) {
        act();
        if (at >= 0) dom.click(focused);
      } else if (code === "Escape" || code === "Tab") {
        act();
        // The overlay beside the layer closes it as a click outside does.
        const overlay = dom.previous(layer);
        if (overlay && !dom.has(overlay, "data-modal")) dom.click(overlay);
      } else if (printable(e)) {
        act();
        const i = typeAhead(layer, rows, at, e);
        if (i >= 0) go(i);
      } else if (plain && !e.altKey) {
        act();
      }
    } else if (layer && code === "Tab" && !e.ctrlKey && !e.altKey) {
      // Tab walks the top layer's controls round: the focus never goes under it. The key still
      // goes out as a message (no shortcut is bound to it).
      const stops = tabbable(layer);
      const first = stops[0];
      const last = stops[stops.length - 1];
      const wrapTo = e.shiftKey
        ? (focused === first || focused === layer) && last
        : (focused === last || focused === layer) && first;
      if (wrapTo) {
        e.preventDefault();
        dom.focus(wrapTo);
      }
    } else if (!layer && code === "Tab" && !e.ctrlKey && !e.altKey && !e.metaKey) {
      // Tab goes round the window: from the last control to the first, never out of the page
      // (where the web view's own widgets would take the focus, unnamed).
      const stops = tabbable(document);
      const nowhere = !(focused instanceof Element) || focused === dom.body();
      const wrapTo = e.shiftKey
        ? (focused === stops[0] || nowhere) && stops[stops.length - 1]
        : focused === stops[stops.length - 1] && stops[0];
      if (wrapTo) {
        e.preventDefault();
        dom.focus(wrapTo);
      }
    } else if (code === "F6" && plain && !e.altKey) {
      act();
      if (!layer) toRegion(focused, e.shiftKey);
    } else if (
      !layer &&
      control(focused) &&
      !e.altKey &&
      plain &&
      (code === "ContextMenu" || (code === "F10" && e.shiftKey))
    ) {
      // A row's menu from the keyboard, as a right click on the focused control opens it there.
      act();
      const r = dom.rect(focused);
      focused.dispatchEvent(
        new MouseEvent("contextmenu", {
          bubbles: true,
          cancelable: true,
          button: 2,
          clientX: r.left + Math.min(r.width / 2, 24),
          clientY: r.bottom,
        }),
      );
    } else if (control(focused) && !e.altKey && plain) {
      const enterOrSpace = code === "Enter" || code === "Space";
      const role = dom.attr(focused, "role");
      if (listTrigger(focused) && (code === "ArrowDown" || code === "ArrowUp")) {
        act();
        dom.click(focused);
      } else if (pressable(focused) && enterOrSpace) {
        // The browser presses the button: the default stays.
        took = true;
      } else if (rolePressed.includes(role) && enterOrSpace) {
        act();
        dom.click(focused);
      } else if (focused.type === "checkbox" || focused.type === "radio") {
        took = code === "Space";
      } else if (focused.type === "range") {
        took = code === "ArrowUp" || code === "ArrowDown";
      } else if (code === "Escape" && !layer) {
        // Escape lets go of the control, so Space and Enter are the window's again.
        dom.blur(focused);
      }
    } else if (control(focused) && e.altKey && listTrigger(focused)) {
      if (code === "ArrowDown" || code === "ArrowUp") {
        act();
        dom.click(focused);
      }
    }
    e.kvTaken = took;
    return took;
  };

  // Which keys a modal layer (a dialog, a prompt, an alert) lets out as messages: its answers
  // (Enter, Escape), Tab, and the window's commands, which the window refuses while the layer is
  // open. No plain key reaches the shortcuts under it; one typed in its field stays there.
  const passes = (e, code) =>
    code === "Enter" || code === "Escape" || code === "Tab" || e.ctrlKey || e.metaKey;

  // One key press as a message, by the typing rule, the shortcuts and the repeat rule.
  // `covered`: the key came from under the top modal layer, which takes it as typed outside any
  // field.
  const post = (e, code, covered) => {
    // The key's target counts too: a field that Enter commits may have given up the focus
    // already, in a listener that ran before this one.
    const typing = !covered && (editable(dom.active()) || editable(e.target));
    // A tab bar is walked by Left and Right; Up and Down on a tab mean nothing, and mark no
    // trace behind the user's back.
    if (!covered && (code === "ArrowUp" || code === "ArrowDown") && onTab()) {
      e.preventDefault();
      return;
    }
    if (!typing && ["Space", "ArrowUp", "ArrowDown", "Enter"].includes(code)) e.preventDefault();
    if (typing && (code === "Space" || code === "Enter")) return;
    const ctrl = mac ? e.metaKey : e.ctrlKey;
    const meta = mac ? e.ctrlKey : e.metaKey;
    if (typing && ctrl && code === "Backspace") e.preventDefault();
    const shortcut = ["Digit1", "Digit2", "Digit3", "Digit4", "Digit5", "KeyU"];
    if (ctrl && !e.shiftKey && !e.altKey && shortcut.includes(code)) e.preventDefault();
    if (e.repeat && (ctrl || meta || e.altKey || (code !== "ArrowUp" && code !== "ArrowDown")))
      return;
    dravik.send({
      type: "keydown",
      code,
      ctrl,
      shift: e.shiftKey,
      alt: e.altKey,
      meta,
      typing,
    });
  };
  // In the capture phase: whatever is drawn on top takes the keys. A key from under the top
  // modal layer (typed ahead while the layer appears, from a field the layer covers, or from no
  // field at all) is the layer's: nothing under it sees the key or acts on it, the layer takes the
  // focus where it puts it as it opens, and the key acts there (an open list walks or searches
  // its rows) or goes out as one typed outside any field.
  on(
    "keydown",
    (e) => {
      // The keypad's Enter is Enter.
      const code = e.code === "NumpadEnter" ? "Enter" : e.code;
      const layer = topLayer();
      const covered = !!layer && !(e.target instanceof Node && dom.contains(layer, e.target));
      if (covered) {
        e.stopPropagation();
        const focused = dom.active();
        if (!(focused instanceof Node && dom.contains(layer, focused)))
          dom.focus(defaultControl(layer) || layer, { preventScroll: true });
        if (layerRows(layer) && taken(e, code, layer)) return;
        // Tab goes on from the control the layer now has the focus on, as it would have had the
        // layer been drawn when it was typed; a letter goes on into the layer's field.
        if (code === "Tab") taken(e, code, layer);
        else if (!(printable(e) && editable(dom.active()))) e.preventDefault();
      } else if (taken(e, code, layer)) {
        return;
      }
      if (layer && !passes(e, code)) return;
      post(e, code, covered);
    },
    true,
  );
  on("keyup", (e) => dravik.send({ type: "keyup", code: e.code }));

  // The first move after a release passes once, so the receiver sees where the drag ended.
  let moveAfterUp = false;
  on("mouseup", (e) => {
    moveAfterUp = true;
    dravik.send({ type: "mouseup", button: e.button });
  });
  on("mousemove", (e) => {
    if (e.buttons === 0) {
      if (!moveAfterUp) return;
      moveAfterUp = false;
    }
    dravik.send({ type: "mousemove", pageX: e.pageX, pageY: e.pageY });
  });

  // Pen and touch only: the mouse arrives through the mouse listeners.
  on("pointermove", (e) => {
    if (e.pointerType === "mouse") return;
    dravik.send({
      type: "mousemove",
      pageX: e.pageX,
      pageY: e.pageY,
      pointerId: e.pointerId,
      pointerType: e.pointerType,
    });
  });
  on("pointerup", (e) => {
    if (e.pointerType === "mouse") return;
    dravik.send({ type: "mouseup", button: 0, pointerId: e.pointerId });
  });
  on("pointercancel", (e) => {
    if (e.pointerType === "mouse") return;
    dravik.send({ type: "pointercancel", pointerId: e.pointerId });
  });

  // A modifier released while the window was in the background must not stay held.
  on("focus", () => {
    for (const code of [
      "MetaLeft",
      "MetaRight",
      "ControlLeft",
      "ControlRight",
      "ShiftLeft",
      "ShiftRight",
      "AltLeft",
      "AltRight",
    ])
      dravik.send({ type: "keyup", code });
  });

  // Sets are counted; the first one puts up the shared press and focus listeners, the last
  // one's teardown takes them down.
  if (!dom.global(name("raf"))) {
    window[name("raf")] = true;
    window._seekRafUsers = (dom.global("_seekRafUsers") || 0) + 1;
    if (window._seekRafUsers === 1) {
      const old = (shared) => dom.global(shared);
      if (old("_blurOnMousedown"))
        window.removeEventListener("mousedown", old("_blurOnMousedown"), true);
      if (old("_pressFocus")) window.removeEventListener("focusin", old("_pressFocus"), true);
      if (old("_keepFocus")) window.removeEventListener("focusin", old("_keepFocus"), true);
      if (old("_revealObserver")) old("_revealObserver").disconnect();
      if (old("_focusWatcher")) old("_focusWatcher").disconnect();
      if (old("_pressEnd"))
        for (const type of pressEnds) window.removeEventListener(type, old("_pressEnd"), true);
      // Between a mouse press and its release (or a key, or the window losing the focus).
      let pressing = false;
      // The control that last took the focus, what it is known by, and what a render took away.
      let focusedLast = null;
      let known = null;
      let lost = null;
      window._blurOnMousedown = (e) => {
        pressing = true;
        // A press puts the focus where the user wants it: a control lost before is not sought.
        lost = null;
        const focused = dom.active();
        const target = e.target;
        if (!textLike(focused) || target === focused) return;
        const keeps = "input, textarea, select, label, [contenteditable], [data-keep-focus]";
        if (target instanceof Element && dom.closest(target, keeps)) return;
        dom.blur(focused);
      };
      // A mouse press leaves no keyboard focus behind: the control it focused gives the focus up
      // at once (to the layer it lies in, which keeps the keys), so Space and Enter stay the
      // window's. A slider keeps it while it is dragged; its drag's end lets it go.
      window._pressFocus = (e) => {
        const el = e.target;
        if (!pressing || !control(el) || el.type === "range") return;
        const layer = dom.closest(el, "[data-modal]");
        if (layer) dom.focus(layer, { preventScroll: true });
        else dom.blur(el);
      };
      window._pressEnd = (e) => {
        // An element's blur passes here too (in the capture phase): only the window's counts.
        if (e.type !== "blur" || e.target === window) pressing = false;
      };
      // The focused control is always in sight: where the page grew or scrolled it out of its
      // box, or under something drawn over it (the pinned card, a card's sticky row), its box
      // scrolls it to the middle. Looked at as the focus moves and whenever the control or the
      // page changes size (the UI size grows every control).
      const reveal = () => {
        const el = dom.active();
        if (!(el instanceof Element) || el === dom.body() || !dom.connected(el)) return;
        const layer = topLayer();
        if (layer && !dom.contains(layer, el)) return;
        const r = dom.rect(el);
        if (!r.width && !r.height) return;
        const inside =
          r.top >= 0 &&
          r.left >= 0 &&
          r.bottom <= window.innerHeight &&
          r.right <= window.innerWidth;
        const hit = inside ? dom.at(r.left + r.width / 2, r.top + r.height / 2) : null;
        if (hit && (hit === el || dom.contains(el, hit) || dom.contains(hit, el))) return;
        dom.scrollIntoView(el, { block: "center", inline: "nearest" });
      };
      const observer =
        typeof ResizeObserver === "function" ? new ResizeObserver(() => reveal()) : null;
      window._revealObserver = observer;

      // A render may take the focused control off the page (S to the level view takes the tab's
      // cards away) and draw its like again later (S back): the focus goes back to it, unless the
      // user has put it somewhere meanwhile. A control is known again by its region, its name and
      // its place among the region's controls of that name, else by its place in the region.
      const nameOf = (el) =>
        dom.attr(el, "aria-label") || dom.text(el).trim() || dom.attr(el, "title") || "";
      const describe = (el) => {
        const region = dom.closest(el, "[data-region]");
        const stops = tabbable(region || document);
        const name = nameOf(el);
        return {
          region: region ? dom.attr(region, "aria-label") : null,
          name,
          tag: dom.tag(el),
          named: stops.filter((x) => nameOf(x) === name).indexOf(el),
          at: stops.indexOf(el),
          // A layer's control goes with its layer, which gives the focus back itself.
          layered: !!dom.closest(el, "[data-modal]"),
        };
      };
      const findAgain = (d) => {
        const region =
          d.region === null
            ? document
            : [...dom.all(document, "[data-region]")].find(
                (r) => dom.attr(r, "aria-label") === d.region,
              );
        if (!region) return null;
        const stops = tabbable(region);
        const named = stops.filter((x) => nameOf(x) === d.name && dom.tag(x) === d.tag);
        if (d.named >= 0 && named[d.named]) return named[d.named];
        const at = stops[d.at];
        return at && dom.tag(at) === d.tag ? at : null;
      };
      const nowhere = () => {
        const el = dom.active();
        return !el || el === dom.body() || el === dom.root();
      };
      const watcher =
        typeof MutationObserver === "function"
          ? new MutationObserver(() => {
              if (focusedLast && dom.connected(focusedLast)) {
                if (focusedLast === dom.active()) known = describe(focusedLast);
                return;
              }
              if (focusedLast && nowhere() && known && !known.layered) lost = known;
              focusedLast = null;
              if (!lost) return;
              if (!nowhere()) {
                lost = null;
                return;
              }
              const again = findAgain(lost);
              if (again) {
                lost = null;
                dom.focus(again);
              }
            })
          : null;
      if (watcher) watcher.observe(dom.root(), { childList: true, subtree: true });
      window._focusWatcher = watcher;
      window._keepFocus = (e) => {
        const el = e.target;
        if (!(el instanceof Element)) return;
        focusedLast = el;
        known = describe(el);
        lost = null;
        // F6 comes back to the control that last had the focus in a region.
        const region = dom.closest(el, "[data-region]");
        if (region) region.kvLastFocus = el;
        if (observer) {
          observer.disconnect();
          observer.observe(dom.root());
          observer.observe(el);
        }
        setTimeout(reveal, 0);
      };
      window.addEventListener("mousedown", window._blurOnMousedown, true);
      window.addEventListener("focusin", window._pressFocus, true);
      window.addEventListener("focusin", window._keepFocus, true);
      for (const type of pressEnds) window.addEventListener(type, window._pressEnd, true);
    }
  }
}
