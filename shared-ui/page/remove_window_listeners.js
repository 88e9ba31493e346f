// Takes down the listener set of key `K` (declared before this body, after top_layer.js). Every
// step first checks that the page holds what it removes, so a reloaded page, or one that never
// got the set, is left alone.
{
  const name = (type) => "_" + K + "_" + type;
  for (const type of [
    "keydown",
    "keyup",
    "mouseup",
    "mousemove",
    "pointermove",
    "pointerup",
    "pointercancel",
    "focus",
  ]) {
    const listener = dom.global(name(type));
    if (listener) {
      // Whichever phase it was added in.
      window.removeEventListener(type, listener);
      window.removeEventListener(type, listener, true);
      delete window[name(type)];
    }
  }
  if (dom.global(name("raf"))) {
    delete window[name("raf")];
    // An unset count or 0 counts as 1, so the count never goes below 0.
    window._seekRafUsers = Math.max(0, (dom.global("_seekRafUsers") || 1) - 1);
    if (window._seekRafUsers === 0) {
      const shared = (n) => dom.global(n);
      if (shared("_seekRaf")) cancelAnimationFrame(shared("_seekRaf"));
      if (shared("_seekTimer")) clearTimeout(shared("_seekTimer"));
      for (const [n, types] of [
        ["_blurOnMousedown", ["mousedown"]],
        ["_pressFocus", ["focusin"]],
        ["_keepFocus", ["focusin"]],
        ["_pressEnd", ["mouseup", "dragend", "keydown", "blur"]],
      ]) {
        const listener = shared(n);
        if (!listener) continue;
        for (const type of types) window.removeEventListener(type, listener, true);
        delete window[n];
      }
      if (shared("_focusWatcher")) {
        shared("_focusWatcher").disconnect();
        delete window._focusWatcher;
      }
      if (shared("_revealObserver")) {
        shared("_revealObserver").disconnect();
        delete window._revealObserver;
      }
    }
  }
}
