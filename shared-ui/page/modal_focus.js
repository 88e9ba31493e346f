// The keyboard focus of the modal layer `ID` (declared before this body, with `TAKE`, after
// top_layer.js).
//
// TAKE true, as the layer opens (and again whenever its default control may have changed): when
// it is the top one and the focus is elsewhere, the element that had the focus is remembered and
// the layer takes it, on its default control (top_layer.js), so that the control Enter answers
// with is the one that shows the focus. Where the layer put the focus itself (on the layer, or on
// a stand-in while its default control was disabled), it moves on to the default control once
// that can take it; a control the user went to keeps it. A layer marked `aria-modal` also makes
// the window beside it inert (out of the Tab order and the accessibility tree) while it is open.
//
// TAKE false, as the layer closes: what it made inert is given back, and the remembered element
// gets the focus back, when it is still on the page, no other layer covers it and the focus is
// still the closing layer's (or nobody's).
{
  const store = (name) => dom.global(name) || (window[name] = {});
  const back = store("_modalFocusBack");
  const made = store("_modalInert");
  const layer = dom.byId(ID);
  const now = dom.active();
  if (TAKE) {
    // A layer that opens under another one keeps out of its way.
    if (layer && topLayer() === layer) {
      if (dom.attr(layer, "aria-modal") === "true" && !made[ID]) {
        // Every element beside the layer and beside each of its ancestors, up to the body;
        // counted, so that a dialog over a prompt and the prompt share the window's inertness.
        const inert = [];
        for (let at = layer; at && at !== dom.body(); at = dom.parent(at)) {
          const parent = dom.parent(at);
          if (!(parent instanceof Element)) break;
          for (const sibling of dom.children(parent)) {
            if (sibling === at || dom.tag(sibling) === "SCRIPT") continue;
            sibling.kvInert = (sibling.kvInert || 0) + 1;
            if (sibling.kvInert === 1) dom.set(sibling, "inert", "");
            inert.push(sibling);
          }
        }
        made[ID] = inert;
      }
      const target = defaultControl(layer) || layer;
      if (!(now instanceof Node && dom.contains(layer, now))) {
        if (now && now !== dom.body()) back[ID] = now;
        dom.focus(target, { preventScroll: true });
        layer.kvPlaced = target;
      } else if ((now === layer || now === layer.kvPlaced) && target !== now) {
        dom.focus(target, { preventScroll: true });
        layer.kvPlaced = target;
      }
    }
  } else {
    for (const el of made[ID] || []) {
      el.kvInert = Math.max(0, (el.kvInert || 1) - 1);
      if (el.kvInert === 0) dom.unset(el, "inert");
    }
    delete made[ID];
    const had = back[ID];
    delete back[ID];
    // The closing layer may still be on the page: the removal can come after this script.
    const ours = !now || now === dom.body() || (!!layer && dom.contains(layer, now));
    const top = topLayer(layer);
    if (had && dom.connected(had) && ours && (!top || dom.contains(top, had)))
      dom.focus(had, { preventScroll: true });
  }
}
