// `topLayer(except)`: the modal layer drawn on top (an element marked `data-modal`: the highest
// z-index, and of equal ones the last in the document, as the page stacks them), leaving out
// `except`; null when none is open. Put before the scripts that ask which layer has the keys.
const topLayer = (except) => {
  let top = null;
  let topZ = -Infinity;
  for (const layer of document.querySelectorAll("[data-modal]")) {
    if (layer === except) continue;
    const z = parseInt(getComputedStyle(layer).zIndex, 10);
    const level = Number.isNaN(z) ? 0 : z;
    if (level >= topZ) {
      top = layer;
      topZ = level;
    }
  }
  return top;
};
