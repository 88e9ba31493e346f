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

  const editable = (el) => textLike(el) || !!(el && el.isContentEditable);

  // One key press as a message, by the typing rule, the shortcuts and the repeat rule.
  // `covered`: the key came from under the top modal layer, which takes it as typed outside any
  // field.
  const post = (e, covered) => {
    // The key's target counts too: a field that Enter commits may have given up the focus
    // already, in a listener that ran before this one.
    const typing = !covered && (editable(document.activeElement) || editable(e.target));
    // The keypad's Enter is Enter.
    const code = e.code === "NumpadEnter" ? "Enter" : e.code;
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
      const layer = topLayer();
      const covered = !!layer && !(e.target instanceof Node && layer.contains(e.target));
      if (covered) {
        e.stopPropagation();
        e.preventDefault();
        layer.focus({ preventScroll: true });
      }
      post(e, covered);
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

  // Sets are counted; the first one puts up the shared blur listener, the last one's teardown
  // takes it down.
  if (!window[name("raf")]) {
    window[name("raf")] = true;
    window._seekRafUsers = (window._seekRafUsers || 0) + 1;
    if (window._seekRafUsers === 1) {
      if (window._blurOnMousedown)
        window.removeEventListener("mousedown", window._blurOnMousedown, true);
      window._blurOnMousedown = (e) => {
        const focused = document.activeElement;
        const target = e.target;
        if (!textLike(focused) || target === focused) return;
        const keeps = "input, textarea, select, label, [contenteditable], [data-keep-focus]";
        if (target instanceof Element && target.closest(keeps)) return;
        focused.blur();
      };
      window.addEventListener("mousedown", window._blurOnMousedown, true);
    }
  }
}
