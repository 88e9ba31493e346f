// Takes down the listener set of key `K` (declared before this body). Every step first checks
// that its property exists, so a reloaded page, or one that never got the set, is left alone.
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
    const listener = window[name(type)];
    if (listener) {
      // Whichever phase it was added in.
      window.removeEventListener(type, listener);
      window.removeEventListener(type, listener, true);
      delete window[name(type)];
    }
  }
  if (window[name("raf")]) {
    delete window[name("raf")];
    // An unset count or 0 counts as 1, so the count never goes below 0.
    window._seekRafUsers = Math.max(0, (window._seekRafUsers || 1) - 1);
    if (window._seekRafUsers === 0) {
      if (window._seekRaf) cancelAnimationFrame(window._seekRaf);
      if (window._seekTimer) clearTimeout(window._seekTimer);
      if (window._blurOnMousedown) {
        window.removeEventListener("mousedown", window._blurOnMousedown, true);
        delete window._blurOnMousedown;
      }
      if (window._pressFocus) {
        window.removeEventListener("focusin", window._pressFocus, true);
        delete window._pressFocus;
      }
      if (window._pressEnd) {
        for (const type of ["mouseup", "dragend", "keydown", "blur"])
          window.removeEventListener(type, window._pressEnd, true);
        delete window._pressEnd;
      }
    }
  }
}
