// The keyboard focus of the modal layer `ID` (declared before this body, with `TAKE`, after
// top_layer.js). TAKE true, as the layer opens: when it is the top one and the focus is elsewhere,
// the element that had the focus is remembered and the layer takes it, on its default control
// (marked `data-default-focus`, or the first control inside the marked element) when it has one,
// so that the control Enter answers with is the one that shows the focus. TAKE false, as the layer
// closes: the remembered element gets the focus back, when it is still on the page, no other
// layer covers it and the focus is still the closing layer's (or nobody's).
{
  const back = (window._modalFocusBack = window._modalFocusBack || {});
  const layer = document.getElementById(ID);
  const now = document.activeElement;
  if (TAKE) {
    // A layer that opens under another one keeps out of its way.
    if (layer && topLayer() === layer && !layer.contains(now)) {
      if (now && now !== document.body) back[ID] = now;
      const mark = layer.querySelector("[data-default-focus]");
      const control =
        mark && (mark.matches("button, [tabindex]") ? mark : mark.querySelector("button"));
      (control && !control.disabled ? control : layer).focus({ preventScroll: true });
    }
  } else {
    const had = back[ID];
    delete back[ID];
    // The closing layer may still be on the page: the removal can come after this script.
    const ours = !now || now === document.body || (!!layer && layer.contains(now));
    const top = topLayer(layer);
    if (had && had.isConnected && ours && (!top || top.contains(had)))
      had.focus({ preventScroll: true });
  }
}
