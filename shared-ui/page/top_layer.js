// The part every keyboard script of the window begins with: the DOM calls it makes, and
// `topLayer`, the modal layer that has the keys.
//
// The DOM calls are taken from the prototypes as the script runs, never from the objects: an
// element named after one (<img name="activeElement">, <form name="querySelectorAll">) stands in
// front of it on the document, a control named after one (<input name="parentNode">) on its
// form, and an element's id on `window` where the window has no such property of its own.
const kvDescriptor = (proto, name) => {
  for (let p = proto; p; p = Object.getPrototypeOf(p)) {
    const d = Object.getOwnPropertyDescriptor(p, name);
    if (d) return d;
  }
  throw new Error("no " + name);
};
const kvGetter = (proto, name) => Function.prototype.call.bind(kvDescriptor(proto, name).get);
const kvMethod = (proto, name) => Function.prototype.call.bind(kvDescriptor(proto, name).value);
const dom = (() => {
  const activeElement = kvGetter(Document.prototype, "activeElement");
  const body = kvGetter(Document.prototype, "body");
  const documentElement = kvGetter(Document.prototype, "documentElement");
  const docQueryAll = kvMethod(Document.prototype, "querySelectorAll");
  const docQuery = kvMethod(Document.prototype, "querySelector");
  const elQueryAll = kvMethod(Element.prototype, "querySelectorAll");
  const elQuery = kvMethod(Element.prototype, "querySelector");
  const getElementById = kvMethod(Document.prototype, "getElementById");
  // Layout calls a page without layout (a test's) may lack: they then do nothing.
  const maybe = (proto, name) => (name in proto ? kvMethod(proto, name) : () => null);
  const elementFromPoint = maybe(Document.prototype, "elementFromPoint");
  const own = kvMethod(Object.prototype, "hasOwnProperty");
  // focus, blur and tabIndex live on HTMLElement and SVGElement apart.
  const both = (name, get) => {
    const take = (proto) =>
      proto && name in proto ? (get ? kvGetter : kvMethod)(proto, name) : null;
    const h = take(HTMLElement.prototype);
    const s = take(typeof SVGElement === "undefined" ? null : SVGElement.prototype);
    return (el, ...a) => {
      const f = el instanceof HTMLElement ? h : s;
      return f ? f(el, ...a) : undefined;
    };
  };
  const contentEditable =
    "isContentEditable" in HTMLElement.prototype
      ? kvGetter(HTMLElement.prototype, "isContentEditable")
      : (el) => !!elClosest(el, "[contenteditable]:not([contenteditable=false])");
  const elClosest = kvMethod(Element.prototype, "closest");
  const htmlClick = kvMethod(HTMLElement.prototype, "click");
  return {
    active: () => activeElement(document),
    body: () => body(document),
    root: () => documentElement(document),
    all: (root, selector) =>
      root === document ? docQueryAll(document, selector) : elQueryAll(root, selector),
    one: (root, selector) =>
      root === document ? docQuery(document, selector) : elQuery(root, selector),
    byId: (id) => getElementById(document, id),
    at: (x, y) => elementFromPoint(document, x, y),
    parent: kvGetter(Node.prototype, "parentNode"),
    contains: kvMethod(Node.prototype, "contains"),
    connected: kvGetter(Node.prototype, "isConnected"),
    text: kvGetter(Node.prototype, "textContent"),
    tag: kvGetter(Element.prototype, "tagName"),
    closest: elClosest,
    matches: kvMethod(Element.prototype, "matches"),
    attr: kvMethod(Element.prototype, "getAttribute"),
    has: kvMethod(Element.prototype, "hasAttribute"),
    set: kvMethod(Element.prototype, "setAttribute"),
    unset: kvMethod(Element.prototype, "removeAttribute"),
    rect: kvMethod(Element.prototype, "getBoundingClientRect"),
    rects: kvMethod(Element.prototype, "getClientRects"),
    previous: kvGetter(Element.prototype, "previousElementSibling"),
    children: kvGetter(Element.prototype, "children"),
    scrollIntoView: maybe(Element.prototype, "scrollIntoView"),
    // Whether it is drawn (no hidden ancestor); engines without the call count every element.
    drawn: (el) =>
      typeof Element.prototype.checkVisibility !== "function" ||
      Element.prototype.checkVisibility.call(el),
    focus: both("focus"),
    blur: both("blur"),
    tabIndex: both("tabIndex", true),
    editable: (el) => el instanceof HTMLElement && contentEditable(el),
    click: (el) =>
      el instanceof HTMLElement
        ? htmlClick(el)
        : el.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true })),
    // A window global the scripts set themselves; undefined until then, whatever element
    // carries its name as an id.
    global: (name) => (own(window, name) ? window[name] : undefined),
  };
})();

// `topLayer(except)`: the modal layer drawn on top (an element marked `data-modal`: the highest
// z-index, and of equal ones the last in the document, as the page stacks them), leaving out
// `except`; null when none is open. Put before the scripts that ask which layer has the keys.
const topLayer = (except) => {
  let top = null;
  let topZ = -Infinity;
  for (const layer of dom.all(document, "[data-modal]")) {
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

// Whether a control is disabled: a disabled attribute (a form's `disabled` can be a control).
const kvDisabled = (el) => dom.has(el, "disabled");

// The controls of `root` that Tab reaches, in document order.
const tabbable = (root) =>
  [...dom.all(root, "button, input, select, textarea, a[href], [tabindex]")].filter(
    (el) =>
      !kvDisabled(el) && dom.tabIndex(el) >= 0 && !dom.closest(el, "[inert]") && dom.drawn(el),
  );

// The rows of a list or menu layer, none for any other layer.
const layerRows = (layer) => {
  if (dom.matches(layer, ".dropdown-content, [role=listbox]"))
    return [...dom.all(layer, ".dropdown-link, [role=option]")];
  if (dom.matches(layer, "[role=menu]")) return [...dom.all(layer, "[role=menuitem]")];
  return null;
};

// Where a layer puts the keyboard focus: its default control (marked `data-default-focus`, or the
// first control inside the marked element) while it is enabled, else its first field, else its
// first control, else its first row; null for the layer itself.
const defaultControl = (layer) => {
  const controls = "button, input, select, textarea, [tabindex]";
  const mark = dom.one(layer, "[data-default-focus]");
  const control = mark && (dom.matches(mark, controls) ? mark : dom.one(mark, controls));
  if (control && !kvDisabled(control)) return control;
  const stops = tabbable(layer);
  const field = stops.find(
    (el) =>
      (dom.tag(el) === "INPUT" && !["range", "checkbox", "radio", "button"].includes(el.type)) ||
      dom.tag(el) === "TEXTAREA",
  );
  return field || stops[0] || (layerRows(layer) || [])[0] || null;
};
