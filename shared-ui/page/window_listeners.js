// Page-wide key and pointer listeners of one set, stored on window under "_" + K + "_" + type
// so that sets never replace each other's. Runs as the body of a query script with the set's key
// `K` declared before it, after top_layer.js; every message goes out through `dravik.send`.
// Installing again under the same key (a page kept across a rebuild) replaces the set instead of
// doubling it.
{
  const name = (type) => "_" + K + "_" + type;
  // `capture`: the listener runs before any element's own (the key listener's is).
  const on = (type, listener, capture = false) => {
    const old = window[name(type)];
    if (old) {
      window.removeEventListener(type, old);
      window.removeEventListener(type, old, true);
    }
    window[name(type)] = listener;
    window.addEventListener(type, listener, capture);
  };
  const textLike = (el) =>
    !!el &&
    ((el.tagName === "INPUT" && !["range", "checkbox", "radio", "button"].includes(el.type)) ||
      el.tagName === "TEXTAREA");
  const mac = /Mac/.test(navigator.platform);
  // What ends a mouse press: its release, or whatever comes when the release never reaches the
  // page (a drag, a key, the window losing the focus).
  const pressEnds = ["mouseup", "dragend", "keydown", "blur"];

  const editable = (el) => textLike(el) || !!(el && el.isContentEditable);

  // A control holds the keyboard focus: a focused element that is neither a field nor a modal
  // layer (a layer holds the focus for its keys, it is no control). A mouse press never leaves one
  // behind (below), so a focused control was reached from the keyboard.
  const control = (el) =>
    el instanceof Element &&
    el !== document.body &&
    el !== document.documentElement &&
    !el.hasAttribute("data-modal") &&
    !editable(el);
  const listTrigger = (el) => el.tagName === "BUTTON" && !!el.closest(".dropdown-container");
  const pressable = (el) =>
    el.tagName === "BUTTON" ||
    (el.tagName === "INPUT" && ["button", "submit", "reset"].includes(el.type));
  const rolePressed = ["button", "tab", "option", "menuitem", "switch", "checkbox"];
  const tabbable = (layer) =>
    [...layer.querySelectorAll("button, input, textarea, a[href], [tabindex]")].filter(
      (el) => !el.disabled && el.tabIndex >= 0,
    );

  // Keys the page answers itself, before they may become messages: an open list walked and
  // chosen, Tab kept inside the top layer, and Enter and Space (and a list's arrows) left to the
  // control that has the keyboard focus, as a browser's own controls take them. True when the
  // key is taken: it is no shortcut then. Every set runs this for each key; the first decides
  // and acts, the others read its answer from the event.
  const taken = (e, code, layer) => {
    if ("kvTaken" in e) return e.kvTaken;
    let took = false;
    const act = () => {
      took = true;
      e.preventDefault();
      e.stopPropagation();
    };
    const focused = document.activeElement;
    const plain = !e.ctrlKey && !e.metaKey;
    if (layer && layer.matches(".dropdown-content")) {
      // The open list has the keys: the arrows walk its rows, Enter and Space choose, Escape and
      // Tab close it (its layer gives the focus back to the trigger).
      const rows = [...layer.querySelectorAll(".dropdown-link")];
      const at = rows.indexOf(focused);
      const go = (i) => rows[Math.max(0, Math.min(rows.length - 1, i))]?.focus();
      if (plain && code === "ArrowDown") {
        act();
        go(at < 0 ? 0 : at + 1);
      } else if (plain && code === "ArrowUp") {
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
        if (at >= 0) focused.click();
      } else if (code === "Escape" || code === "Tab") {
        act();
        document.querySelector(".dropdown-overlay")?.click();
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
        wrapTo.focus();
      }
    } else if (control(focused) && !e.altKey && plain) {
      const enterOrSpace = code === "Enter" || code === "Space";
      const role = focused.getAttribute("role");
      if (listTrigger(focused) && (code === "ArrowDown" || code === "ArrowUp")) {
        act();
        focused.click();
      } else if (pressable(focused) && enterOrSpace) {
        // The browser presses the button: the default stays.
        took = true;
      } else if (rolePressed.includes(role) && enterOrSpace) {
        act();
        focused.click();
      } else if (focused.type === "checkbox" || focused.type === "radio") {
        took = code === "Space";
      } else if (focused.type === "range") {
        took = code === "ArrowUp" || code === "ArrowDown";
      } else if (code === "Escape" && !layer) {
        // Escape lets go of the control, so Space and Enter are the window's again.
        focused.blur();
      }
    } else if (control(focused) && e.altKey && listTrigger(focused)) {
      if (code === "ArrowDown" || code === "ArrowUp") {
        act();
        focused.click();
      }
    }
    e.kvTaken = took;
    return took;
  };

  // One key press as a message, by the typing rule, the shortcuts and the repeat rule.
  // `covered`: the key came from under the top modal layer, which takes it as typed outside any
  // field.
  const post = (e, code, covered) => {
    // The key's target counts too: a field that Enter commits may have given up the focus
    // already, in a listener that ran before this one.
    const typing = !covered && (editable(document.activeElement) || editable(e.target));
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
  // modal layer (from a field the layer covers, or from no field at all) is the layer's: nothing
  // under it sees the key or acts on it, and the layer takes the focus, so the keys that follow
  // start there.
  on(
    "keydown",
    (e) => {
      // The keypad's Enter is Enter.
      const code = e.code === "NumpadEnter" ? "Enter" : e.code;
      const layer = topLayer();
      const covered = !!layer && !(e.target instanceof Node && layer.contains(e.target));
      if (covered) {
        e.stopPropagation();
        e.preventDefault();
        layer.focus({ preventScroll: true });
      } else if (taken(e, code, layer)) {
        return;
      }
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

  // Sets are counted; the first one puts up the shared press listeners, the last one's teardown
  // takes them down.
  if (!window[name("raf")]) {
    window[name("raf")] = true;
    window._seekRafUsers = (window._seekRafUsers || 0) + 1;
    if (window._seekRafUsers === 1) {
      if (window._blurOnMousedown)
        window.removeEventListener("mousedown", window._blurOnMousedown, true);
      if (window._pressFocus) window.removeEventListener("focusin", window._pressFocus, true);
      if (window._pressEnd)
        for (const type of pressEnds) window.removeEventListener(type, window._pressEnd, true);
      // Between a mouse press and its release (or a key, or the window losing the focus).
      let pressing = false;
      window._blurOnMousedown = (e) => {
        pressing = true;
        const focused = document.activeElement;
        const target = e.target;
        if (!textLike(focused) || target === focused) return;
        const keeps = "input, textarea, select, label, [contenteditable], [data-keep-focus]";
        if (target instanceof Element && target.closest(keeps)) return;
        focused.blur();
      };
      // A mouse press leaves no keyboard focus behind: the control it focused gives the focus up
      // at once (to the layer it lies in, which keeps the keys), so Space and Enter stay the
      // window's. A slider keeps it while it is dragged; its drag's end lets it go.
      window._pressFocus = (e) => {
        const el = e.target;
        if (!pressing || !control(el) || el.type === "range") return;
        const layer = el.closest("[data-modal]");
        if (layer) layer.focus({ preventScroll: true });
        else el.blur();
      };
      window._pressEnd = (e) => {
        // An element's blur passes here too (in the capture phase): only the window's counts.
        if (e.type !== "blur" || e.target === window) pressing = false;
      };
      window.addEventListener("mousedown", window._blurOnMousedown, true);
      window.addEventListener("focusin", window._pressFocus, true);
      for (const type of pressEnds) window.addEventListener(type, window._pressEnd, true);
    }
  }
}
