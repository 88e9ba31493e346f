// dravik edit interpreter: applies the binary edit batches of the framework to the page, keeps
// the page's node table (element id -> node), and turns page events into event bodies
// ({name, element, data, bubbles}) for the native side. A plain script: no imports or exports,
// so the shell can concatenate it into its page. It adds one name to the page, `window.dravik`,
// holding `EditInterpreter`, `eventData` and `eventKinds`.
"use strict";
(() => {
  const dravik = (window.dravik = window.dravik || {});

  const SVG_NS = "http://www.w3.org/2000/svg";

  // The document's methods, taken from its prototype once as the script loads: an element named
  // after one (<img name=createElement>, <object id=createTextNode>) stands in front of it on
  // the document object itself.
  const createElement = Document.prototype.createElement.bind(document);
  const createElementNS = Document.prototype.createElementNS.bind(document);
  const createTextNode = Document.prototype.createTextNode.bind(document);
  const createComment = Document.prototype.createComment.bind(document);
  const createDocumentFragment = Document.prototype.createDocumentFragment.bind(document);

  // The node calls likewise, taken from the prototypes and called on the node: a form's controls
  // stand in front of the form's own properties (<input name="parentNode">, <input
  // name="appendChild">), so the page never asks a node it walks or changes for them.
  const descriptor = (proto, name) => {
    for (let p = proto; p; p = Object.getPrototypeOf(p)) {
      const d = Object.getOwnPropertyDescriptor(p, name);
      if (d) return d;
    }
    throw new Error(`dravik: the page has no ${name}`);
  };
  const method = (proto, name) => Function.prototype.call.bind(descriptor(proto, name).value);
  const getter = (proto, name) => Function.prototype.call.bind(descriptor(proto, name).get);
  const setter = (proto, name) => Function.prototype.call.bind(descriptor(proto, name).set);
  const parentOf = getter(Node.prototype, "parentNode");
  const nodeTypeOf = getter(Node.prototype, "nodeType");
  const firstChildOf = getter(Node.prototype, "firstChild");
  const lastChildOf = getter(Node.prototype, "lastChild");
  const nextSiblingOf = getter(Node.prototype, "nextSibling");
  const isConnected = getter(Node.prototype, "isConnected");
  const appendChild = method(Node.prototype, "appendChild");
  const insertBefore = method(Node.prototype, "insertBefore");
  const replaceChild = method(Node.prototype, "replaceChild");
  const removeChild = method(Node.prototype, "removeChild");
  const containsNode = method(Node.prototype, "contains");
  const setTextContent = setter(Node.prototype, "textContent");
  const textContentOf = getter(Node.prototype, "textContent");
  const elementLocalName = getter(Element.prototype, "localName");
  const elementNamespace = getter(Element.prototype, "namespaceURI");
  const setAttributeOf = method(Element.prototype, "setAttribute");
  const removeAttributeOf = method(Element.prototype, "removeAttribute");
  // The two parser calls are looked up on the prototypes at each use, still never on the node.
  const setInnerHTML = (el, markup) =>
    descriptor(Element.prototype, "innerHTML").set.call(el, markup);
  const insertAdjacentHTML = (el, where, markup) =>
    descriptor(Element.prototype, "insertAdjacentHTML").value.call(el, where, markup);
  const addListener = method(EventTarget.prototype, "addEventListener");
  // jsdom has no scrolling element: the document's element stands in.
  const scrollingElementOf =
    "scrollingElement" in Document.prototype
      ? getter(Document.prototype, "scrollingElement")
      : getter(Document.prototype, "documentElement");
  // Elements only have a name and a namespace; any other node has neither.
  const localNameOf = (n) => (n instanceof Element ? elementLocalName(n) : undefined);
  const namespaceOf = (n) => (n instanceof Element ? elementNamespace(n) : undefined);
  const detach = (n) => {
    const parent = parentOf(n);
    if (parent) removeChild(parent, n);
  };

  // Page event name -> kind of its data.
  const EVENT_KINDS = (() => {
    // prettier-ignore
    const groups = {
      Cancel: ["cancel"],
      Mouse: ["click", "contextmenu", "dblclick", "doubleclick", "mousedown", "mouseenter",
        "mouseleave", "mousemove", "mouseout", "mouseover", "mouseup"],
      Clipboard: ["copy", "cut", "paste"],
      Composition: ["compositionend", "compositionstart", "compositionupdate"],
      Keyboard: ["keydown", "keypress", "keyup"],
      Focus: ["blur", "focus", "focusin", "focusout"],
      Form: ["change", "input", "invalid", "reset", "submit"],
      Drag: ["drag", "dragend", "dragenter", "dragexit", "dragleave", "dragover", "dragstart", "drop"],
      Pointer: ["auxclick", "gotpointercapture", "lostpointercapture", "pointercancel", "pointerdown",
        "pointerenter", "pointerleave", "pointerlockchange", "pointerlockerror", "pointermove",
        "pointerout", "pointerover", "pointerup"],
      Selection: ["select", "selectionchange", "selectstart"],
      Touch: ["touchcancel", "touchend", "touchmove", "touchstart"],
      Resize: ["resize"],
      Scroll: ["scroll", "scrollend"],
      Visible: ["visible"],
      Wheel: ["wheel"],
      Media: ["abort", "canplay", "canplaythrough", "durationchange", "emptied", "encrypted", "ended",
        "interruptbegin", "interruptend", "loadeddata", "loadedmetadata", "loadend", "loadstart",
        "pause", "play", "playing", "progress", "ratechange", "seeked", "seeking", "stalled",
        "suspend", "timeout", "timeupdate", "volumechange", "waiting"],
      Animation: ["animationend", "animationiteration", "animationstart"],
      Transition: ["transitionend"],
      Toggle: ["beforetoggle", "toggle"],
      Image: ["error", "load"],
      Mounted: ["mounted"],
    };
    const table = new Map();
    for (const [kind, names] of Object.entries(groups)) for (const n of names) table.set(n, kind);
    return table;
  })();

  // Values the native reader accepts: finite numbers, whole numbers where it wants integers.
  const asNumber = (x) => (typeof x === "number" && Number.isFinite(x) ? x : 0);
  const asInteger = (x) => Math.trunc(asNumber(x));
  const asText = (x) => (x === undefined || x === null ? "" : String(x));

  function pointerPosition(e) {
    return {
      alt_key: !!e.altKey,
      button: asInteger(e.button),
      buttons: asInteger(e.buttons),
      client_x: asNumber(e.clientX),
      client_y: asNumber(e.clientY),
      ctrl_key: !!e.ctrlKey,
      meta_key: !!e.metaKey,
      offset_x: asNumber(e.offsetX),
      offset_y: asNumber(e.offsetY),
      page_x: asNumber(e.pageX),
      page_y: asNumber(e.pageY),
      screen_x: asNumber(e.screenX),
      screen_y: asNumber(e.screenY),
      shift_key: !!e.shiftKey,
    };
  }

  function pointerExtras(e) {
    return {
      pointer_id: asInteger(e.pointerId),
      width: asNumber(e.width),
      height: asNumber(e.height),
      pressure: asNumber(e.pressure),
      tangential_pressure: asNumber(e.tangentialPressure),
      tilt_x: asInteger(e.tiltX),
      tilt_y: asInteger(e.tiltY),
      twist: asInteger(e.twist),
      pointer_type: asText(e.pointerType),
      is_primary: !!e.isPrimary,
    };
  }

  function rectData(r) {
    if (!r) return { x: 0, y: 0, width: 0, height: 0, top: 0, right: 0, bottom: 0, left: 0 };
    return {
      x: asNumber(r.x),
      y: asNumber(r.y),
      width: asNumber(r.width),
      height: asNumber(r.height),
      top: asNumber(r.top),
      right: asNumber(r.right),
      bottom: asNumber(r.bottom),
      left: asNumber(r.left),
    };
  }

  function fileData(f) {
    return {
      path: asText(f.name),
      size: asInteger(f.size),
      last_modified: asInteger(f.lastModified),
      content_type: asText(f.type),
    };
  }

  function touchList(list) {
    return Array.from(list || [], (t) => ({
      identifier: asInteger(t.identifier),
      client_x: asNumber(t.clientX),
      client_y: asNumber(t.clientY),
      page_x: asNumber(t.pageX),
      page_y: asNumber(t.pageY),
      screen_x: asNumber(t.screenX),
      screen_y: asNumber(t.screenY),
      radius_x: asNumber(t.radiusX),
      radius_y: asNumber(t.radiusY),
      rotation_angle: asNumber(t.rotationAngle),
      force: asNumber(t.force),
    }));
  }

  // The entries of a form: text as {key, text}, files as {key, file}.
  function formValues(form) {
    const out = [];
    if (!form) return out;
    for (const [key, value] of new FormData(form)) {
      if (typeof value === "string") out.push({ key, text: value });
      else out.push({ key, file: fileData(value) });
    }
    return out;
  }

  // The data of a page event, shaped for its kind.
  function eventData(name, event, element) {
    const kind = EVENT_KINDS.get(name);
    const target = event.target;
    switch (kind) {
      case "Mouse": {
        const data = pointerPosition(event);
        if (typeof PointerEvent !== "undefined" && event instanceof PointerEvent)
          Object.assign(data, pointerExtras(event));
        return data;
      }
      case "Pointer":
        return Object.assign(pointerPosition(event), pointerExtras(event));
      case "Wheel":
        return Object.assign(pointerPosition(event), {
          delta_x: asNumber(event.deltaX),
          delta_y: asNumber(event.deltaY),
          delta_z: asNumber(event.deltaZ),
          delta_mode: asInteger(event.deltaMode),
        });
      case "Drag": {
        const dt = event.dataTransfer;
        return {
          mouse: pointerPosition(event),
          data_transfer: {
            items: Array.from((dt && dt.items) || [], (it) => ({
              kind: asText(it.kind),
              type_: asText(it.type),
              data: it.kind === "string" ? asText(dt.getData(it.type)) : "",
            })),
            files: Array.from((dt && dt.files) || [], (f) =>
              Object.assign(fileData(f), { name: asText(f.name) }),
            ),
            effect_allowed: asText(dt && dt.effectAllowed),
            drop_effect: asText(dt && dt.dropEffect),
          },
        };
      }
      case "Keyboard":
        return {
          char_code: asInteger(event.charCode),
          is_composing: !!event.isComposing,
          key: asText(event.key),
          alt_key: !!event.altKey,
          ctrl_key: !!event.ctrlKey,
          meta_key: !!event.metaKey,
          shift_key: !!event.shiftKey,
          key_code: asInteger(event.keyCode),
          location: asInteger(event.location),
          repeat: !!event.repeat,
          which: asInteger(event.which),
          code: asText(event.code),
        };
      case "Composition":
        return { data: asText(event.data) };
      case "Form": {
        let value = "";
        // A form's own properties may be its controls: it has no value of its own.
        const isForm = target instanceof HTMLFormElement;
        if (isForm) value = "";
        else if (target && (target.type === "checkbox" || target.type === "radio"))
          value = target.checked ? "true" : "false";
        else if (target && target.value !== undefined && target.value !== null)
          value = String(target.value);
        else if (target && target.isContentEditable) value = asText(textContentOf(target));
        const form = isForm ? target : target && target.form;
        let values = formValues(form);
        if (!form && !isForm && target && target.type === "file" && target.files)
          values = Array.from(target.files, (f) => ({
            key: asText(target.name),
            file: fileData(f),
          }));
        const valid =
          name === "invalid"
            ? false
            : isForm || !(target && target.validity && target.validity.valid === false);
        return { value, values, valid };
      }
      case "Touch":
        return {
          alt_key: !!event.altKey,
          ctrl_key: !!event.ctrlKey,
          meta_key: !!event.metaKey,
          shift_key: !!event.shiftKey,
          touches: touchList(event.touches),
          changed_touches: touchList(event.changedTouches),
          target_touches: touchList(event.targetTouches),
        };
      case "Scroll": {
        const el = target instanceof Document ? scrollingElementOf(target) : element;
        return {
          scroll_top: asNumber(el && el.scrollTop),
          scroll_left: asNumber(el && el.scrollLeft),
          scroll_width: asInteger(el && el.scrollWidth),
          scroll_height: asInteger(el && el.scrollHeight),
          client_width: asInteger(el && el.clientWidth),
          client_height: asInteger(el && el.clientHeight),
        };
      }
      case "Animation":
        return {
          animation_name: asText(event.animationName),
          pseudo_element: asText(event.pseudoElement),
          elapsed_time: asNumber(event.elapsedTime),
        };
      case "Transition":
        return {
          property_name: asText(event.propertyName),
          pseudo_element: asText(event.pseudoElement),
          elapsed_time: asNumber(event.elapsedTime),
        };
      case "Image":
        return { load_error: name === "error" };
      case "Mounted":
        return null;
      default:
        return {};
    }
  }

  // Data of an element's resize, from a ResizeObserver entry; width comes first even in vertical
  // writing modes. Only the observer's inline and block sizes turn with the writing mode; the
  // content rectangle that stands in for them is width first already.
  function resizeData(entry) {
    const mode =
      typeof getComputedStyle === "function"
        ? getComputedStyle(entry.target).writingMode || ""
        : "";
    const vertical = mode.startsWith("vertical") || mode.startsWith("sideways");
    const size = (list, fallback) => {
      const s = list && (list[0] || list);
      if (s && s.inlineSize !== undefined) {
        const pair = [asNumber(s.inlineSize), asNumber(s.blockSize)];
        return vertical ? [pair[1], pair[0]] : pair;
      }
      return [asNumber(fallback.width), asNumber(fallback.height)];
    };
    const border = size(entry.borderBoxSize, entry.contentRect || {});
    const content = size(entry.contentBoxSize, entry.contentRect || {});
    return {
      border_box_size: border,
      content_box_size: content,
      content_rect: rectData(entry.contentRect),
    };
  }

  function visibleData(entry) {
    return {
      bounding_client_rect: rectData(entry.boundingClientRect),
      intersection_rect: rectData(entry.intersectionRect),
      root_bounds: rectData(entry.rootBounds),
      intersection_ratio: asNumber(entry.intersectionRatio),
      is_intersecting: !!entry.isIntersecting,
      time_ms: Math.round(asNumber(entry.time)),
    };
  }

  const HTML_NS = "http://www.w3.org/1999/xhtml";

  // An edit the page refuses; the rest of the batch still applies.
  class Refusal extends Error {}
  const refuse = (message) => {
    throw new Refusal(message);
  };

  // "on…" in any case: an inline event handler.
  const isHandlerName = (name) =>
    name.length >= 2 &&
    (name.charCodeAt(0) | 0x20) === 0x6f &&
    (name.charCodeAt(1) | 0x20) === 0x6e;

  // What an attribute would run, as a refusal's words, or null: a frame's document ("srcdoc")
  // or a javascript: URL where a URL is taken, names in any case. Most names are none of these
  // lengths, so the usual attribute costs a switch.
  function scriptInAttribute(name, value) {
    switch (name.length) {
      case 3:
      case 4:
      case 6:
      case 10:
        break;
      default:
        return null;
    }
    const lower = name.toLowerCase();
    if (lower === "srcdoc") return `the attribute "${name}"`;
    if (!URL_NAMES.has(lower)) return null;
    return hasScheme(value, "javascript:") ? `a javascript: URL in "${name}"` : null;
  }
  const URL_NAMES = new Set(["src", "href", "data", "action", "formaction"]);

  // Whether a URL has this scheme (lower case, with its colon) as the URL parser reads it:
  // control characters and spaces before it go, tabs and line breaks anywhere go, the scheme in
  // any case.
  function hasScheme(value, scheme) {
    const url = value.replace(/^[\u0000-\u0020]+/, "").replace(/[\t\n\r]/g, "");
    return url.slice(0, scheme.length).toLowerCase() === scheme;
  }

  // A tag or an attribute name without its prefix: "script" of "x:script", "href" of
  // "xlink:href". An HTML element keeps a prefixed name whole as its local name; the rules judge
  // it by the part after the colon all the same, as the framework's builder does.
  const localPart = (name) => name.slice(name.lastIndexOf(":") + 1);

  // Why this element may not carry the attribute, or null: a frame's data: document runs its own
  // scripts, and so does one that a link or a form opens in a frame it targets; an animation can
  // set a link to a javascript: URL, and a meta element's http-equiv can send the page away. The
  // name first, as most attributes are none of these.
  function elementRefusal(node, name, value) {
    // Only a prefixed href may be longer than the longest of the other names, "attributename".
    const lower =
      (name.length <= 13 || name.charCodeAt(name.length - 5) === 0x3a) && name.toLowerCase();
    if (!lower) return null;
    const href = localPart(lower) === "href";
    if (!href && !ELEMENT_RULE_NAMES.has(lower)) return null;
    const tag = localPart(localNameOf(node)).toLowerCase();
    if (href) {
      return NAVIGATION_NAMES.get(tag) === "href" && hasScheme(value, "data:")
        ? "a data: URL to open"
        : null;
    }
    if (ANIMATION_TAGS.has(tag)) {
      if (lower === "attributename") {
        // "xlink:href" and any other prefix, spaces around it.
        const target = value.trim().split(":").pop().toLowerCase();
        return URL_NAMES.has(target) || target === "srcdoc" ? "an animation of a URL" : null;
      }
      if (lower === "to" || lower === "from" || lower === "by" || lower === "values")
        return value.split(";").some((v) => hasScheme(v, "javascript:"))
          ? "a javascript: URL in an animation"
          : null;
      return null;
    }
    if (FRAME_URL_NAMES.get(tag) === lower && hasScheme(value, "data:"))
      return "a data: URL in a frame";
    if (NAVIGATION_NAMES.get(tag) === lower && hasScheme(value, "data:"))
      return "a data: URL to open";
    if (tag === "meta" && lower === "http-equiv") return "a meta refresh";
    return null;
  }
  // prettier-ignore
  const ELEMENT_RULE_NAMES = new Set([
    "attributename", "to", "from", "by", "values", "src", "data", "http-equiv", "action",
    "formaction",
  ]);
  // The attribute whose address an element opens, in the page or in a frame that it targets.
  const NAVIGATION_NAMES = new Map([
    ["a", "href"],
    ["area", "href"],
    ["base", "href"],
    ["form", "action"],
    ["button", "formaction"],
    ["input", "formaction"],
  ]);
  // prettier-ignore
  const ANIMATION_TAGS = new Set([
    "set", "animate", "animatemotion", "animatetransform", "animatecolor",
  ]);
  const FRAME_URL_NAMES = new Map([
    ["iframe", "src"],
    ["frame", "src"],
    ["embed", "src"],
    ["object", "data"],
  ]);

  // The live property that an attribute of this element also sets, or null.
  // `node` is an element, or its namespace and tag as {namespaceURI, localName}.
  function liveProperty(node, name) {
    // The name first: most attributes are none of these, and the node's getters cost more.
    if (name !== "value" && name !== "checked" && name !== "selected") return null;
    const element = node instanceof Element;
    if ((element ? namespaceOf(node) : node.namespaceURI) !== HTML_NS) return null;
    const tag = element ? localNameOf(node) : node.localName;
    if (name === "value")
      return tag === "input" || tag === "textarea" || tag === "select" ? "value" : null;
    if (name === "checked") return tag === "input" ? "checked" : null;
    return tag === "option" ? "selected" : null;
  }

  // A live value that is the control's default value (read once the batch is in place).
  const DEFAULT_VALUE = Symbol("default value");

  // One node as it is, several in a fragment (no argument spreading, whatever their number).
  function gather(nodes) {
    if (nodes.length === 1) return nodes[0];
    const group = createDocumentFragment();
    for (const n of nodes) appendChild(group, n);
    return group;
  }

  // Reads the fields of a batch; every read checks the end of the batch.
  class BatchReader {
    constructor(bytes, decoder) {
      this.bytes = bytes;
      this.pos = 6;
      this.decoder = decoder;
    }
    done() {
      return this.pos >= this.bytes.length;
    }
    byte() {
      if (this.pos >= this.bytes.length) throw new Error("dravik: edit batch ends early");
      return this.bytes[this.pos++];
    }
    varint() {
      const bytes = this.bytes;
      // Most numbers take one or two bytes.
      const b0 = bytes[this.pos];
      if (b0 < 0x80) {
        ++this.pos;
        return b0;
      }
      const b1 = bytes[this.pos + 1];
      if (b1 < 0x80 && this.pos + 1 < bytes.length) {
        this.pos += 2;
        return (b0 & 0x7f) + b1 * 128;
      }
      let value = 0;
      let scale = 1;
      for (;;) {
        if (this.pos >= bytes.length) throw new Error("dravik: edit batch ends early");
        const b = bytes[this.pos++];
        value += (b & 0x7f) * scale;
        if (b < 0x80) return value;
        scale *= 128;
        if (scale > 2 ** 49) throw new Error(`dravik: number too long at byte ${this.pos}`);
      }
    }
    ids() {
      const n = this.varint();
      if (n > this.bytes.length - this.pos) throw new Error("dravik: edit batch ends early");
      const out = new Array(n);
      for (let i = 0; i < n; ++i) out[i] = this.varint();
      return out;
    }
    // Skips a string and returns its end.
    skip() {
      const n = this.varint();
      if (n > this.bytes.length - this.pos) throw new Error("dravik: edit batch ends early");
      this.pos += n;
      return this.pos;
    }
    str() {
      const n = this.varint();
      const from = this.pos;
      if (n > this.bytes.length - from) throw new Error("dravik: edit batch ends early");
      this.pos = from + n;
      return decodeText(this.bytes, from, this.pos, this.decoder);
    }
  }

  // Most strings in a batch are short ASCII (tags, names, classes, numbers): built from the
  // bytes without the decoder's per-call cost, and the shortest, which repeat most, taken from a
  // small cache by their bytes' hash (checked against the bytes, so a clash only misses). The
  // cache is a plain array, one string a slot, as a map's lookups cost more than the decoding.
  const SLOTS = 4096;
  const shortStrings = new Array(SLOTS).fill("");
  function decodeText(bytes, from, to, decoder) {
    const n = to - from;
    if (n > 64) return decoder.decode(bytes.subarray(from, to));
    let hash = n;
    for (let i = from; i < to; ++i) {
      const b = bytes[i];
      if (b >= 0x80) return decoder.decode(bytes.subarray(from, to));
      hash = (hash * 31 + b) & 0xfffffff;
    }
    if (n > 16) return String.fromCharCode.apply(null, bytes.subarray(from, to));
    const slot = hash & (SLOTS - 1);
    const known = shortStrings[slot];
    if (known.length === n) {
      let i = 0;
      while (i < n && known.charCodeAt(i) === bytes[from + i]) ++i;
      if (i === n) return known;
    }
    const s = String.fromCharCode.apply(null, bytes.subarray(from, to));
    shortStrings[slot] = s;
    return s;
  }

  // Walks the whole batch before it is applied: a batch cut short, an unknown edit or an
  // unknown namespace refuses the batch before the page changes.
  function checkBatch(bytes) {
    const r = new BatchReader(bytes, null);
    while (!r.done()) {
      const at = r.pos;
      const code = r.byte();
      switch (code) {
        case 0x01:
          break;
        case 0x02: {
          r.varint();
          r.skip();
          const ns = r.byte();
          if (ns > 1) throw new Error(`dravik: unknown namespace ${ns} at byte ${r.pos - 1}`);
          break;
        }
        case 0x04:
        case 0x0c:
          r.varint();
          break;
        case 0x05:
          r.varint();
          r.skip();
          r.skip();
          break;
        case 0x03:
        case 0x06:
        case 0x07:
        case 0x0d:
        case 0x0e:
          r.varint();
          r.skip();
          break;
        case 0x08:
        case 0x09:
        case 0x0a:
        case 0x0b:
          r.varint();
          for (let n = r.varint(); n > 0; --n) r.varint();
          break;
        default:
          throw new Error(`dravik: unknown edit ${code} at byte ${at}`);
      }
    }
  }

  // ---- New subtrees through the page's own HTML parser
  //
  // A run of edits that only makes new nodes (creates, their attributes and listeners, and
  // appends of new nodes into new elements) is built from markup by the engine's parser, far
  // cheaper for a large subtree than one DOM call per node and attribute. Every new node
  // lies at its place in the parsed tree, so one walk gives each its id; the walk also checks
  // kind, name, namespace and children of every node, and any difference throws the parse away
  // and the edits apply one by one instead. The markup cannot carry anything the edits did not:
  // tags come from the lists below, attribute names from a narrow pattern, values and texts
  // are escaped, and anything else (an address, a name the parser would spell differently, a
  // handler) is set by the DOM calls after the walk, under the same checks as any other edit.

  // Runs smaller than this, or batches too short to hold one, are not worth a parse.
  const MARKUP_MIN_NODES = 64;
  const MARKUP_MIN_BYTES = 1024;
  // Deeper trees are left to the DOM calls (the parsers flatten trees beyond a few hundred).
  const MARKUP_MAX_DEPTH = 200;

  // HTML elements whose content the parser reads as plain markup (no raw text, no template,
  // no leading newline dropped, no form pointer) and that createElement makes the same way.
  // prettier-ignore
  const MARKUP_HTML_TAGS = new Set([
    "a", "abbr", "address", "article", "aside", "b", "bdi", "bdo", "blockquote", "br", "button",
    "canvas", "caption", "cite", "code", "col", "colgroup", "data", "dd", "del", "details", "dfn",
    "div", "dl", "dt", "em", "fieldset", "figcaption", "figure", "footer", "h1", "h2", "h3", "h4",
    "h5", "h6", "header", "hgroup", "hr", "i", "img", "input", "ins", "kbd", "label", "legend", "li",
    "main", "mark", "menu", "meter", "nav", "ol", "optgroup", "option", "output", "p", "progress",
    "q", "rp", "rt", "ruby", "s", "samp", "search", "section", "select", "small", "span", "strong",
    "sub", "summary", "sup", "table", "tbody", "td", "tfoot", "th", "thead", "time", "tr", "u",
    "ul", "var", "wbr",
  ]);
  // prettier-ignore
  const MARKUP_VOID_TAGS = new Set(["br", "col", "hr", "img", "input", "wbr"]);
  // SVG elements, spelt as the parser spells them.
  // prettier-ignore
  const MARKUP_SVG_TAGS = new Set([
    "a", "circle", "clipPath", "defs", "ellipse", "g", "line", "linearGradient", "marker", "mask",
    "path", "pattern", "polygon", "polyline", "radialGradient", "rect", "stop", "svg", "symbol",
    "text", "textPath", "tspan", "use",
  ]);
  // Attributes that carry an address or change what the parser makes.
  // prettier-ignore
  const DOM_SET_ATTRIBUTES = new Set([
    "action", "background", "cite", "data", "formaction", "href", "is", "manifest", "ping",
    "poster", "src", "srcdoc", "srcset", "xmlns",
  ]);
  // SVG attribute names that the parser gives capitals to.
  // prettier-ignore
  const SVG_CASED_ATTRIBUTES = new Set([
    "attributename", "attributetype", "basefrequency", "baseprofile", "calcmode", "clippathunits",
    "diffuseconstant", "edgemode", "filterunits", "glyphref", "gradienttransform", "gradientunits",
    "kernelmatrix", "kernelunitlength", "keypoints", "keysplines", "keytimes", "lengthadjust",
    "limitingconeangle", "markerheight", "markerunits", "markerwidth", "maskcontentunits",
    "maskunits", "numoctaves", "pathlength", "patterncontentunits", "patterntransform",
    "patternunits", "pointsatx", "pointsaty", "pointsatz", "preservealpha", "preserveaspectratio",
    "primitiveunits", "refx", "refy", "repeatcount", "repeatdur", "requiredextensions",
    "requiredfeatures", "specularconstant", "specularexponent", "spreadmethod", "startoffset",
    "stddeviation", "stitchtiles", "surfacescale", "systemlanguage", "tablevalues", "targetx",
    "targety", "textlength", "viewbox", "viewtarget", "xchannelselector", "ychannelselector",
    "zoomandpan",
  ]);
  const HTML_ATTRIBUTE_NAME = /^[A-Za-z_][A-Za-z0-9_.-]*$/;
  // What a run makes of a name in a batch, found by the name's bytes without making a string,
  // in a small table of its own. The slot comes from the length and four of the bytes, spread
  // over the name, and not from a hash of every byte: that loop cost WebKit a fifth of the time
  // it spends reading a run. A name may sit in its slot or the one beside it, so two names
  // that share a slot, used in turn, do not take each other's place (a clash of three misses).
  class NameTable {
    constructor(make) {
      this.make = make;
      this.keys = new Array(1024).fill(null);
      this.values = new Array(1024).fill(null);
    }
    get(bytes, from, to, decoder) {
      const n = to - from;
      const slot =
        n === 0
          ? 0
          : (n * 97 +
              bytes[from] * 31 +
              bytes[from + (n >> 1)] * 7 +
              bytes[to - 1 - (n >> 2)] * 3 +
              bytes[to - 1]) &
            1023;
      const keys = this.keys;
      if (sameBytes(keys[slot], bytes, from, n)) return this.values[slot];
      const beside = slot ^ 1;
      if (sameBytes(keys[beside], bytes, from, n)) return this.values[beside];
      const value = this.make(decodeText(bytes, from, to, decoder));
      const at = keys[slot] !== null && keys[beside] === null ? beside : slot;
      keys[at] = bytes.slice(from, to);
      this.values[at] = value;
      return value;
    }
  }
  // Whether `key` (bytes or null) holds the `n` bytes from `from`.
  function sameBytes(key, bytes, from, n) {
    if (key === null || key.length !== n) return false;
    let i = 0;
    while (i < n && key[i] === bytes[from + i]) ++i;
    return i === n;
  }

  // An attribute name with the name it has in markup and the markup before its value, or with
  // none when the DOM calls set it.
  function attributeName(name, svg) {
    const key = name === "start_value" ? "value" : svg ? name : name.toLowerCase();
    const markup =
      !isHandlerName(name) &&
      !DOM_SET_ATTRIBUTES.has(key) &&
      (svg
        ? SVG_ATTRIBUTE_NAME.test(name) && !SVG_CASED_ATTRIBUTES.has(name)
        : HTML_ATTRIBUTE_NAME.test(name));
    return { name, key: markup ? key : null, markup: markup ? bytesOf(" " + key + '="') : null };
  }
  const htmlAttributeNames = new NameTable((name) => attributeName(name, false));
  const svgAttributeNames = new NameTable((name) => attributeName(name, true));
  const htmlTags = new NameTable((tag) =>
    MARKUP_HTML_TAGS.has(tag) ? markupTag(tag, false) : null,
  );
  const svgTags = new NameTable((tag) => (MARKUP_SVG_TAGS.has(tag) ? markupTag(tag, true) : null));
  const SVG_ATTRIBUTE_NAME = /^[a-z][a-z0-9-]*$/;
  // ASCII text as bytes, kept per text: the markup's tags and attribute names.
  const asciiBytes = new Map();
  function bytesOf(text) {
    let bytes = asciiBytes.get(text);
    if (bytes === undefined) {
      bytes = Uint8Array.from(text, (c) => c.charCodeAt(0));
      asciiBytes.set(text, bytes);
    }
    return bytes;
  }

  // The decoder drops a byte order mark that starts the text it decodes, so a batch string that
  // starts with one reads differently alone and inside the markup: such a string is left to the
  // DOM calls.
  const leadingBom = (bytes, from, to) =>
    to - from >= 3 && bytes[from] === 0xef && bytes[from + 1] === 0xbb && bytes[from + 2] === 0xbf;

  // A tag of the lists, with its "<tag" and "</tag>", whether it is an HTML void element, and the
  // prototype of its elements with whether no other tag of its list shares it (the walk then
  // knows an element by its prototype alone, without asking the page for its name).
  class MarkupTag {
    constructor(name, svg) {
      this.name = name;
      this.svg = svg;
      this.open = bytesOf("<" + name);
      this.close = bytesOf("</" + name + ">");
      this.void = !svg && MARKUP_VOID_TAGS.has(name);
      this.proto = null;
      this.unique = false;
    }
    // Reads the prototypes of the tag's list, once per page.
    learn() {
      const tags = this.svg ? svgTagInfo : htmlTagInfo;
      const names = this.svg ? MARKUP_SVG_TAGS : MARKUP_HTML_TAGS;
      const made = (name) =>
        Object.getPrototypeOf(this.svg ? createElementNS(SVG_NS, name) : createElement(name));
      const count = new Map();
      for (const name of names) {
        const proto = made(name);
        count.set(proto, (count.get(proto) || 0) + 1);
        markupTag(name, this.svg).proto = proto;
      }
      for (const tag of tags.values()) tag.unique = count.get(tag.proto) === 1;
    }
  }
  const htmlTagInfo = new Map();
  const svgTagInfo = new Map();
  function markupTag(name, svg) {
    const tags = svg ? svgTagInfo : htmlTagInfo;
    let tag = tags.get(name);
    if (tag === undefined) tags.set(name, (tag = new MarkupTag(name, svg)));
    return tag;
  }
  // Bytes of markup being written.
  class ByteOut {
    constructor() {
      this.buf = markupScratch;
      this.len = 0;
    }
    room(n) {
      if (this.len + n <= this.buf.length) return;
      const grown = new Uint8Array(Math.max(this.buf.length * 2, this.len + n));
      grown.set(this.buf.subarray(0, this.len));
      this.buf = markupScratch = grown;
    }
    put(bytes) {
      this.room(bytes.length);
      const buf = this.buf;
      let len = this.len;
      for (let i = 0; i < bytes.length; ++i) buf[len++] = bytes[i];
      this.len = len;
    }
    // UTF-8 bytes of a batch string, escaped for a text (`quoted` false) or a double-quoted
    // attribute value. False, with nothing written, when they hold a NUL, which the parser
    // would not give back.
    escaped(bytes, from, to, quoted) {
      this.room((to - from) * 6);
      const buf = this.buf;
      let len = this.len;
      for (let i = from; i < to; ++i) {
        const b = bytes[i];
        if (b > 0x3e || (b > 0x26 && b < 0x3c) || (b > 0x0d && b < 0x22)) {
          buf[len++] = b;
          continue;
        }
        let entity = null;
        if (b === 0x26) entity = AMP;
        else if (b === 0x3c && !quoted) entity = LT;
        else if (b === 0x3e && !quoted) entity = GT;
        else if (b === 0x22 && quoted) entity = QUOT;
        else if (b === 0x0d) entity = CR;
        else if (b === 0) return false;
        if (entity === null) buf[len++] = b;
        else for (let j = 0; j < entity.length; ++j) buf[len++] = entity[j];
      }
      this.len = len;
      return true;
    }
  }
  const AMP = bytesOf("&amp;");
  const LT = bytesOf("&lt;");
  const GT = bytesOf("&gt;");
  const QUOT = bytesOf("&quot;");
  const CR = bytesOf("&#13;");
  const MARKER = bytesOf("<!---->");
  const PLACEHOLDER = bytesOf("<!--placeholder-->");

  // Node kinds of a run, with flags.
  const RUN_HTML = 1;
  const RUN_SVG = 2;
  const RUN_TEXT = 3;
  const RUN_PLACEHOLDER = 4;
  const RUN_KIND = 7;
  // A text the parser cannot give back as written (empty, beside another text, holding a NUL)
  // goes into the markup as an empty comment and is made by a DOM call instead.
  const RUN_MARKER = 8;
  // An element one of whose attributes is left to the DOM calls: so are the later ones, which
  // keeps the attributes' order.
  const RUN_DOM_SET = 16;

  // A run of new nodes read from a batch, numbered in creation order (k): their ids, kinds,
  // tags, the byte range of each text, how the run's appends link them (parent, first and last
  // child, next sibling, each stored as k + 1, 0 for none), the attributes each element takes in
  // its markup ([name, from, to] triples), and what the DOM calls do once the nodes have their
  // ids ([k, code, name, value, byte] in edit order: 0x05 an attribute, 0x0d a listener, 0 a
  // live value).
  const RUN_ARRAYS = [
    ["ids", Float64Array],
    ["kinds", Uint8Array],
    ["from", Int32Array],
    ["to", Int32Array],
    ["up", Int32Array],
    ["first", Int32Array],
    ["last", Int32Array],
    ["next", Int32Array],
    ["firstAttribute", Int32Array],
    ["lastAttribute", Int32Array],
  ];
  const runScratch = Object.fromEntries(RUN_ARRAYS.map(([name, Type]) => [name, new Type(256)]));
  // The attributes in markup, numbered in the order they came (a), each linked to the next of
  // its element (a + 1, 0 for none): the value's bytes.
  const ATTRIBUTE_ARRAYS = [
    ["from", Int32Array],
    ["to", Int32Array],
    ["next", Int32Array],
  ];
  const attributeScratch = Object.fromEntries(
    ATTRIBUTE_ARRAYS.map(([name, Type]) => [name, new Type(256)]),
  );
  // Each node's tag and each attribute's name, kept between runs as the arrays above: arrays
  // made afresh for a run and grown a node at a time cost WebKit a fifth of its reading.
  let tagScratch = new Array(256).fill(null);
  let nameScratch = new Array(256).fill(null);
  // The markup's bytes, kept for the next run.
  let markupScratch = new Uint8Array(64 * 1024);

  // A copy of a plain array with room for `length` entries, the new ones null.
  function grown(list, length) {
    const out = new Array(length).fill(null);
    for (let i = 0; i < list.length; ++i) out[i] = list[i];
    return out;
  }

  // A run of new nodes read from a batch, numbered in creation order (k): ids, kinds, tags, the
  // byte range of each text, how the run's appends link them (parent, first and last child,
  // next sibling, each stored as k + 1, 0 for none), and the attributes each element takes in
  // its markup. What the DOM calls do once the nodes have their ids is in `after` ([k, code,
  // name, value, byte] in edit order: 0x05 an attribute, 0x0d a listener, 0 a live value).
  class MarkupRun {
    constructor(bytes, decoder) {
      this.bytes = bytes;
      this.decoder = decoder;
      this.size = 0;
      this.capacity = 0;
      // Ids are mostly consecutive: id - base is then the node's number; the others are mapped.
      this.base = 0;
      this.index = new Map();
      this.tags = tagScratch;
      this.names = nameScratch;
      this.attributeCount = 0;
      this.after = [];
      this.topId = 0;
      this.firstRoot = 0;
      this.grow(runScratch.ids.length);
    }

    // The arrays live on between runs (one run at a time on a page), so a run allocates nothing
    // for them; each node's entries are written when it is created.
    grow(capacity) {
      const scratch = runScratch;
      if (scratch.ids.length < capacity)
        for (const [name, Type] of RUN_ARRAYS) {
          const fresh = new Type(capacity);
          fresh.set(scratch[name].subarray(0, this.size));
          scratch[name] = fresh;
        }
      for (const [name] of RUN_ARRAYS) this[name] = scratch[name];
      this.capacity = scratch.ids.length;
      if (tagScratch.length < this.capacity) tagScratch = grown(tagScratch, this.capacity);
      this.tags = tagScratch;
    }

    // The number + 1 of the planned node with this id; 0 for none.
    find(id) {
      const k = id - this.base;
      if (k >= 0 && k < this.size && this.ids[k] === id) return k + 1;
      return this.index.get(id) || 0;
    }

    // Reads the run's edits; the reader ends after its last one. False when an edit of the run
    // would be refused or cannot be written as markup (the reader is then inside the run).
    scan(r, interpreter) {
      const bytes = this.bytes;
      let topId = interpreter.topId;
      while (r.pos < bytes.length) {
        const at = r.pos;
        const code = bytes[at];
        if (code === 0x02 || code === 0x03 || code === 0x04) {
          r.pos = at + 1;
          const id = r.varint();
          const k = this.size;
          if (k === this.capacity) this.grow(2 * k);
          let kind = RUN_PLACEHOLDER;
          if (code === 0x02) {
            const n = r.varint();
            const from = r.pos;
            r.pos += n;
            const svg = r.byte() === 1;
            const tag = (svg ? svgTags : htmlTags).get(bytes, from, from + n, this.decoder);
            if (tag === null) return false;
            kind = svg ? RUN_SVG : RUN_HTML;
            this.tags[k] = tag;
          } else if (code === 0x03) {
            kind = RUN_TEXT;
            const n = r.varint();
            this.from[k] = r.pos;
            r.pos += n;
            this.to[k] = r.pos;
          }
          if (id > topId) topId = id;
          else if (id === 0 || interpreter.nodes.has(id) || this.find(id) !== 0) return false;
          if (k === 0) this.base = id;
          else if (id !== this.base + k) this.index.set(id, k + 1);
          this.ids[k] = id;
          this.kinds[k] = kind;
          this.up[k] = 0;
          this.first[k] = 0;
          this.last[k] = 0;
          this.next[k] = 0;
          this.firstAttribute[k] = 0;
          this.lastAttribute[k] = 0;
          this.size = k + 1;
        } else if (code === 0x05 || code === 0x0d || code === 0x08) {
          r.pos = at + 1;
          const k = this.find(r.varint()) - 1;
          // An edit of a node made before the run ends it.
          if (k < 0) {
            r.pos = at;
            break;
          }
          if (code === 0x0d) this.after.push([k, code, r.str(), "", at]);
          else if (code === 0x08) {
            if (!this.link(k, r)) return false;
          } else {
            const kind = this.kinds[k] & RUN_KIND;
            if (kind !== RUN_HTML && kind !== RUN_SVG) return false;
            const length = r.varint();
            const start = r.pos;
            r.pos += length;
            const name = (kind === RUN_SVG ? svgAttributeNames : htmlAttributeNames).get(
              bytes,
              start,
              r.pos,
              this.decoder,
            );
            const n = r.varint();
            const from = r.pos;
            r.pos += n;
            this.attribute(k, name, from, r.pos, at);
          }
        } else break;
      }
      this.topId = topId;
      // The roots, in creation order, are siblings of one another in the markup.
      let last = 0;
      for (let k = 0; k < this.size; ++k) {
        if (this.up[k] !== 0) continue;
        if (last === 0) this.firstRoot = k + 1;
        else this.next[last - 1] = k + 1;
        last = k + 1;
      }
      return true;
    }

    // Appends new nodes, not yet placed, to new element `p`; never a node into itself.
    link(p, r) {
      const kind = this.kinds[p] & RUN_KIND;
      if (kind === RUN_HTML ? this.tags[p].void : kind !== RUN_SVG) return false;
      const up = this.up;
      for (let n = r.varint(); n > 0; --n) {
        const c = this.find(r.varint());
        if (c === 0 || up[c - 1] !== 0) return false;
        for (let q = p + 1; q !== 0; q = up[q - 1]) if (q === c) return false;
        up[c - 1] = p + 1;
        if (this.last[p] === 0) this.first[p] = c;
        else this.next[this.last[p] - 1] = c;
        this.last[p] = c;
      }
      return true;
    }

    // An attribute of element `k`: in its markup, or left to the DOM calls after the walk, and
    // so all later ones of that element, which keeps the attributes' order.
    attribute(k, attribute, from, to, at) {
      const svg = (this.kinds[k] & RUN_KIND) === RUN_SVG;
      const tag = this.tags[k].name;
      const name = attribute.name;
      if (name === "start_value" && (svg || tag !== "input")) return;
      const key = attribute.key;
      let markup =
        key !== null && (this.kinds[k] & RUN_DOM_SET) === 0 && !leadingBom(this.bytes, from, to);
      for (let i = from; markup && i < to; ++i) if (this.bytes[i] === 0) markup = false;
      if (!markup) {
        this.kinds[k] |= RUN_DOM_SET;
        this.after.push([k, 0x05, name, this.text(from, to), at]);
        return;
      }
      const a = attributeScratch;
      let i = this.firstAttribute[k];
      while (i !== 0 && this.names[i - 1].key !== key) i = a.next[i - 1];
      if (i === 0) {
        i = ++this.attributeCount;
        if (i > a.from.length) {
          for (const [field, Type] of ATTRIBUTE_ARRAYS) {
            const fresh = new Type(2 * a.from.length);
            fresh.set(a[field]);
            a[field] = fresh;
          }
          this.names = nameScratch = grown(nameScratch, a.from.length);
        }
        this.names[i - 1] = attribute;
        a.next[i - 1] = 0;
        if (this.lastAttribute[k] === 0) this.firstAttribute[k] = i;
        else a.next[this.lastAttribute[k] - 1] = i;
        this.lastAttribute[k] = i;
      }
      // A name given again keeps its place and takes the new value, as setAttribute does.
      a.from[i - 1] = from;
      a.to[i - 1] = to;
      if (!svg && (name === "value" || name === "checked" || name === "selected")) {
        const live = liveProperty({ namespaceURI: HTML_NS, localName: tag }, name);
        if (live) this.after.push([k, 0, live, live === "value" ? this.text(from, to) : true, at]);
      }
    }

    text(from, to) {
      return decodeText(this.bytes, from, to, this.decoder);
    }

    // Whether `ids` are the run's roots, in order.
    roots(ids) {
      let k1 = this.firstRoot;
      for (const id of ids) {
        if (k1 === 0 || this.ids[k1 - 1] !== id) return false;
        k1 = this.next[k1 - 1];
      }
      return k1 === 0;
    }

    // The markup of the run as text; null for a tree too deep.
    markup(out) {
      if (!this.write(out, this.firstRoot, 0)) return null;
      return this.decoder.decode(out.buf.subarray(0, out.len));
    }

    write(out, k1, depth) {
      if (depth > MARKUP_MAX_DEPTH) return false;
      const bytes = this.bytes;
      const a = attributeScratch;
      let afterText = false;
      for (; k1 !== 0; k1 = this.next[k1 - 1]) {
        const k = k1 - 1;
        const kind = this.kinds[k] & RUN_KIND;
        if (kind === RUN_TEXT) {
          const from = this.from[k];
          const to = this.to[k];
          if (
            afterText ||
            from === to ||
            leadingBom(bytes, from, to) ||
            !out.escaped(bytes, from, to, false)
          ) {
            this.kinds[k] |= RUN_MARKER;
            out.put(MARKER);
          }
          afterText = true;
          continue;
        }
        afterText = false;
        if (kind === RUN_PLACEHOLDER) {
          out.put(PLACEHOLDER);
          continue;
        }
        const tag = this.tags[k];
        out.put(tag.open);
        for (let i = this.firstAttribute[k]; i !== 0; i = a.next[i - 1]) {
          out.put(this.names[i - 1].markup);
          out.escaped(bytes, a.from[i - 1], a.to[i - 1], true);
          out.put(QUOTE_END);
        }
        out.put(TAG_END);
        if (this.first[k] !== 0 && !this.write(out, this.first[k], depth + 1)) return false;
        if (kind === RUN_SVG || !tag.void) out.put(tag.close);
      }
      return true;
    }

    // Gives each parsed node from `n` on the id of its planned node from `k1` on, checking that
    // the parser made what the edits asked for, and nothing after the last; false at the first
    // difference. Marker comments are collected in `markers` for their texts. One loop over the
    // tree in document order, the open elements on a stack, every array read from a local.
    match(interpreter, n, k1, markers, block) {
      const nodes = interpreter.nodes;
      const { ids, kinds, tags, first, next } = this;
      const openKs = [];
      const openNodes = [];
      let depth = 0;
      for (;;) {
        if (k1 === 0) {
          // The end of a list of children: the parser made no more.
          if (n !== null) return false;
          if (depth === 0) return true;
          --depth;
          k1 = next[openKs[depth]];
          n = nextSiblingOf(openNodes[depth]);
          continue;
        }
        if (n === null) return false;
        const k = k1 - 1;
        const kind = kinds[k];
        switch (kind & (RUN_KIND | RUN_MARKER)) {
          case RUN_HTML:
          case RUN_SVG: {
            // The prototype tells the namespace, and the tag unless others share it.
            const tag = tags[k];
            if (tag.proto === null) tag.learn();
            if (
              Object.getPrototypeOf(n) !== tag.proto ||
              (!tag.unique && localNameOf(n) !== tag.name)
            )
              return false;
            break;
          }
          case RUN_TEXT:
            if (nodeTypeOf(n) !== 3) return false;
            break;
          case RUN_PLACEHOLDER:
            if (nodeTypeOf(n) !== 8 || n.data !== "placeholder") return false;
            break;
          default:
            if (nodeTypeOf(n) !== 8 || n.data !== "") return false;
            markers.push(k, n);
        }
        if ((kind & RUN_MARKER) === 0) {
          const id = ids[k];
          if (block === null) nodes.set(id, n);
          else block[k] = n;
          n[ID_KEY] = id;
        }
        const child = first[k];
        if (child === 0) {
          if ((kind & RUN_KIND) <= RUN_SVG && firstChildOf(n) !== null) return false;
          k1 = next[k];
          n = nextSiblingOf(n);
        } else {
          if (depth === MARKUP_MAX_DEPTH) return false;
          openKs[depth] = k;
          openNodes[depth] = n;
          ++depth;
          k1 = child;
          n = firstChildOf(n);
        }
      }
    }
  }
  const QUOTE_END = bytesOf('"');
  const TAG_END = bytesOf(">");

  // The page's node table, id -> node, with a map's methods. A run built from markup whose ids
  // follow one another keeps its nodes in one array by id, far cheaper than an entry each; the
  // table holds a few such blocks and moves the oldest into the map when there are more. An id
  // is in the map or in a block, never both, and the map is asked first.
  const MAX_BLOCKS = 8;
  class NodeTable {
    constructor(entries) {
      this.map = new Map(entries);
      this.blocks = [];
      this.inBlocks = 0;
    }
    get size() {
      return this.map.size + this.inBlocks;
    }
    block(id) {
      for (const b of this.blocks) if (id >= b.base && id < b.base + b.nodes.length) return b;
      return null;
    }
    get(id) {
      const n = this.map.get(id);
      if (n !== undefined || this.blocks.length === 0) return n;
      const b = this.block(id);
      return b === null ? undefined : b.nodes[id - b.base];
    }
    has(id) {
      return this.get(id) !== undefined;
    }
    set(id, node) {
      const b = this.blocks.length ? this.block(id) : null;
      if (b !== null && b.nodes[id - b.base] !== undefined) {
        b.nodes[id - b.base] = node;
        return this;
      }
      this.map.set(id, node);
      return this;
    }
    delete(id) {
      if (this.map.delete(id)) return true;
      const b = this.blocks.length ? this.block(id) : null;
      if (b === null || b.nodes[id - b.base] === undefined) return false;
      b.nodes[id - b.base] = undefined;
      --this.inBlocks;
      if (--b.live === 0) this.blocks.splice(this.blocks.indexOf(b), 1);
      return true;
    }
    // Deletes the entry of `id` when it holds `node`; whether it did.
    take(id, node) {
      if (this.map.get(id) === node) return this.map.delete(id);
      const b = this.blocks.length ? this.block(id) : null;
      if (b === null || b.nodes[id - b.base] !== node) return false;
      return this.delete(id);
    }
    // Nodes for ids base, base + 1, … (an empty slot for none).
    addBlock(base, nodes, live) {
      this.blocks.push({ base, nodes, live });
      this.inBlocks += live;
      if (this.blocks.length <= MAX_BLOCKS) return;
      const oldest = this.blocks.shift();
      this.inBlocks -= oldest.live;
      oldest.nodes.forEach((n, k) => n !== undefined && this.map.set(oldest.base + k, n));
    }
    *[Symbol.iterator]() {
      yield* this.map;
      for (const b of this.blocks)
        for (let k = 0; k < b.nodes.length; ++k)
          if (b.nodes[k] !== undefined) yield [b.base + k, b.nodes[k]];
    }
  }

  // Each node's id, on the node under this key, which every interpreter of the page shares (an
  // engine slows down on a key of its own per interpreter); a node is an interpreter's when its
  // table holds it under that id.
  const ID_KEY = Symbol("dravik id");

  class EditInterpreter {
    constructor() {
      this.root = null;
      this.nodes = new NodeTable();
      this.listening = new Map();
      this.delegated = new Set();
      this.mountedQueue = [];
      this.lastSequence = 0;
      this.topId = 0;
      this.decoder = new TextDecoder();
      this.onDelegated = (event) => this.handleEvent(event);
      this.resizeObserver = null;
      this.visibleObserver = null;
      // Inputs and textareas whose live value this interpreter put back to their default, with
      // the default they show: each follows its default, as a control the user has not edited
      // does, until the user or a rendered value changes it.
      this.showingDefault = new Map();
      // Where a run found unfit for markup ends: its edits apply one by one.
      this.plainUntil = 0;
    }

    // Takes the element that holds the interface; it is node 0.
    mount(root) {
      this.root = root;
      this.nodes = new NodeTable([[0, root]]);
      for (const name of this.delegated)
        addListener(root, name, this.onDelegated, { capture: true });
    }

    // A batch's number and whether it starts with a reset (a full rebuild); null when the batch
    // is too short to hold them.
    static batchHeader(bytes) {
      if (bytes.length < 6) return null;
      const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
      return { sequence: view.getUint32(2, true), reset: bytes[6] === 0x01 };
    }

    // Applies one batch (ArrayBuffer or Uint8Array) and returns its sequence number. A batch
    // that is cut short or holds an unknown edit is refused whole, before any change. An edit
    // that the page cannot apply as written (unknown or reused id, a node moved into itself,
    // the root taken out) is refused alone and leaves the page as it was; the others still
    // apply, and the refusals are thrown together once the batch is done.
    // A batch whose number was applied already comes again after a lost acknowledgement: it is
    // skipped, unless it starts with a reset (a full rebuild always applies).
    applyBatch(buffer) {
      const bytes = buffer instanceof Uint8Array ? buffer : new Uint8Array(buffer);
      if (bytes.length < 6 || bytes[0] !== 0x44) throw new Error("dravik: not an edit batch");
      if (bytes[1] !== 1) throw new Error("dravik: edit batch version " + bytes[1]);
      const { sequence, reset } = EditInterpreter.batchHeader(bytes);
      checkBatch(bytes);
      if (sequence <= this.lastSequence && !reset) return sequence;
      if (sequence !== this.lastSequence + 1 && !reset)
        console.error(`dravik: edit batch ${sequence} follows ${this.lastSequence}`);
      this.lastSequence = sequence;
      const reader = new BatchReader(bytes, this.decoder);
      const refusals = [];
      this.liveValues = new Map();
      this.plainUntil = 0;
      while (!reader.done()) {
        const at = reader.pos;
        const code = bytes[at];
        if (
          (code === 0x02 || code === 0x03 || code === 0x04) &&
          at >= this.plainUntil &&
          bytes.length - at >= MARKUP_MIN_BYTES &&
          this.applyRunFromMarkup(reader, refusals)
        )
          continue;
        try {
          this.applyEdit(reader);
        } catch (e) {
          if (!(e instanceof Refusal)) throw e;
          refusals.push(`${e.message} (byte ${at})`);
        }
      }
      this.writeLiveValues();
      this.flushMounted();
      if (refusals.length)
        throw new Error(`dravik: edit batch ${sequence} refused: ${refusals.join("; ")}`);
      return sequence;
    }

    applyEdit(r) {
      const code = r.byte();
      switch (code) {
        case 0x01:
          this.reset();
          break;
        case 0x02: {
          const id = r.varint();
          const tag = r.str();
          const svg = r.byte() === 1;
          this.checkNew(id);
          // By the local name, as createElementNS makes "x:script" a script element.
          if (localPart(tag).toLowerCase() === "script") refuse(`a script element (id ${id})`);
          let element;
          try {
            element = svg ? createElementNS(SVG_NS, tag) : createElement(tag);
          } catch (e) {
            refuse(`the tag name "${tag}" (id ${id})`);
          }
          this.register(id, element);
          break;
        }
        case 0x03: {
          const id = r.varint();
          const text = r.str();
          this.checkNew(id);
          this.register(id, createTextNode(text));
          break;
        }
        case 0x04: {
          const id = r.varint();
          this.checkNew(id);
          this.register(id, createComment("placeholder"));
          break;
        }
        case 0x05: {
          const id = r.varint();
          const name = r.str();
          const value = r.str();
          this.setAttribute(this.element(id, "set attribute"), name, value);
          break;
        }
        case 0x06: {
          const id = r.varint();
          const name = r.str();
          this.removeAttribute(this.element(id, "remove attribute"), name);
          break;
        }
        case 0x07: {
          const id = r.varint();
          const text = r.str();
          const n = this.node(id);
          if (nodeTypeOf(n) !== 3) refuse(`set text of node ${id}, which is not text`);
          n.data = text;
          break;
        }
        case 0x08: {
          const id = r.varint();
          const ids = r.ids();
          const parent = this.element(id, "append to");
          for (const c of this.movable(ids, parent)) appendChild(parent, c);
          break;
        }
        case 0x09:
        case 0x0a: {
          const id = r.varint();
          const ids = r.ids();
          const anchor = this.placed(id);
          const nodes = this.movable(ids, anchor);
          // Gathered first, so the place is read after the nodes have left their old one.
          const group = gather(nodes);
          insertBefore(parentOf(anchor), group, code === 0x09 ? anchor : nextSiblingOf(anchor));
          break;
        }
        case 0x0b: {
          const id = r.varint();
          const ids = r.ids();
          const old = this.node(id);
          if (old === this.root) refuse("replace of the root");
          const nodes = this.movable(ids, old);
          if (nodes.length && !parentOf(old)) refuse(`replace of node ${id}, which is not placed`);
          if (nodes.length) insertBefore(parentOf(old), gather(nodes), old);
          detach(old);
          this.forget(old);
          break;
        }
        case 0x0c: {
          const n = this.node(r.varint());
          if (n === this.root) refuse("remove of the root");
          detach(n);
          this.forget(n);
          break;
        }
        case 0x0d: {
          const id = r.varint();
          const name = r.str();
          this.node(id);
          this.listen(id, name);
          break;
        }
        case 0x0e: {
          const id = r.varint();
          const name = r.str();
          this.node(id);
          this.unlisten(id, name);
          break;
        }
      }
    }

    // Reads the run of new nodes that starts at the reader and builds it through the parser.
    // True when it did (the reader is then past the run); false leaves the reader where it was
    // and the run to the edits one by one.
    applyRunFromMarkup(r, refusals) {
      const start = r.pos;
      const run = new MarkupRun(r.bytes, this.decoder);
      const fits = run.scan(r, this);
      const end = r.pos;
      r.pos = start;
      this.plainUntil = end;
      if (!fits || run.size < MARKUP_MIN_NODES) return false;
      const markup = run.markup(new ByteOut());
      if (markup === null) return false;
      // When the next edit appends just the run's roots to an element, they are parsed into
      // it at once, and that edit is done; else into a holder that they leave unplaced.
      const place = this.placeOf(r, end);
      let resume = end;
      let parent;
      let before = null;
      if (place && place.code === 0x08 && run.roots(place.ids)) {
        parent = place.node;
        before = lastChildOf(parent);
        // Into an empty parent the engines parse fastest through innerHTML.
        if (before === null) setInnerHTML(parent, markup);
        else insertAdjacentHTML(parent, "beforeend", markup);
        resume = place.end;
      } else {
        parent = this.holderFor(place);
        setInnerHTML(parent, markup);
      }
      const markers = [];
      const first = before ? nextSiblingOf(before) : firstChildOf(parent);
      // Ids that follow one another go into the table as one block.
      const block = run.index.size === 0 ? new Array(run.size) : null;
      const matched = run.match(this, first, run.firstRoot, markers, block);
      if (resume === end) setTextContent(parent, "");
      if (!matched) {
        if (resume !== end)
          while (lastChildOf(parent) !== before) removeChild(parent, lastChildOf(parent));
        if (block === null) for (let k = 0; k < run.size; ++k) this.nodes.delete(run.ids[k]);
        return false;
      }
      if (block !== null) this.nodes.addBlock(run.base, block, run.size - markers.length / 2);
      for (let i = 0; i < markers.length; i += 2) {
        const k = markers[i];
        const comment = markers[i + 1];
        const text = createTextNode(run.text(run.from[k], run.to[k]));
        // A root left its holder unplaced, and stays so.
        if (parentOf(comment)) replaceChild(parentOf(comment), text, comment);
        this.register(run.ids[k], text);
      }
      if (run.topId > this.topId) this.topId = run.topId;
      for (const [k, code, name, value, at] of run.after) {
        const id = run.ids[k];
        try {
          if (code === 0x05) this.setAttribute(this.nodes.get(id), name, value);
          else if (code === 0x0d) this.listen(id, name);
          else this.setLive(this.nodes.get(id), name, value);
        } catch (e) {
          if (!(e instanceof Refusal)) throw e;
          refusals.push(`${e.message} (byte ${at})`);
        }
      }
      r.pos = resume;
      return true;
    }

    // The edit at `at` when it places nodes: its code, the node it names (for an append the
    // parent, else the anchor's parent), an append's ids and the end of the edit; only where
    // that node is an element whose content the parser reads plainly. Null otherwise.
    placeOf(r, at) {
      const bytes = r.bytes;
      if (at >= bytes.length) return null;
      const code = bytes[at];
      if (code < 0x08 || code > 0x0b) return null;
      const reader = new BatchReader(bytes, null);
      reader.pos = at + 1;
      let node = this.nodes.get(reader.varint());
      const ids = code === 0x08 ? reader.ids() : null;
      if (node && code !== 0x08) node = parentOf(node);
      if (!node || nodeTypeOf(node) !== 1) return null;
      const svg = namespaceOf(node) === SVG_NS;
      if (!(svg || namespaceOf(node) === HTML_NS)) return null;
      if (!(svg ? MARKUP_SVG_TAGS : MARKUP_HTML_TAGS).has(localNameOf(node))) return null;
      return { code, node, ids, end: reader.pos };
    }

    // An element to parse a run in, like the place where the next edit puts it, or a div.
    holderFor(place) {
      if (!place) return createElement("div");
      return createElementNS(namespaceOf(place.node), localNameOf(place.node));
    }

    node(id) {
      const n = this.nodes.get(id);
      if (!n) refuse(`no node ${id}`);
      return n;
    }

    element(id, what) {
      const n = this.node(id);
      if (nodeTypeOf(n) !== 1) refuse(`${what} node ${id}, which is not an element`);
      return n;
    }

    // An anchor for insertion: a node that has a parent and is not the root.
    placed(id) {
      const n = this.node(id);
      if (n === this.root || !parentOf(n)) refuse(`insert beside node ${id}, which is not placed`);
      return n;
    }

    // The nodes of an id list, all known, none the root and none holding `target` (a node put
    // into or beside itself or its own child would throw halfway through in the page).
    movable(ids, target) {
      // A node holds the target when it is the target or one of its ancestors. For a long list
      // those few are gathered once, so no node moved costs a call into the page; for a short
      // one the page's own test is cheaper.
      let above = null;
      if (ids.length > 4) {
        above = [];
        for (let n = target; n; n = parentOf(n)) above.push(n);
      }
      const out = new Array(ids.length);
      for (let i = 0; i < ids.length; ++i) {
        const id = ids[i];
        const c = this.node(id);
        if (c === this.root) refuse("a move of the root");
        if (above ? above.includes(c) : containsNode(c, target))
          refuse(`node ${id} moved into or beside itself`);
        out[i] = c;
      }
      return out;
    }

    // Ids are never reused, so one above every id seen is new without a lookup.
    checkNew(id) {
      if (id > this.topId) this.topId = id;
      else if (id === 0 || this.nodes.has(id)) refuse(`the id ${id} is in use`);
    }

    register(id, node) {
      this.nodes.set(id, node);
      node[ID_KEY] = id;
    }

    // The id of a node of this interpreter, for the shell's scripts and tests; undefined for
    // any other node.
    idOf(node) {
      if (node === this.root) return 0;
      const id = node[ID_KEY];
      return id !== undefined && id !== 0 && this.nodes.get(id) === node ? id : undefined;
    }

    reset() {
      if (this.root)
        while (firstChildOf(this.root)) removeChild(this.root, firstChildOf(this.root));
      for (const id of this.listening.keys()) this.unobserve(this.nodes.get(id));
      this.nodes = new NodeTable([[0, this.root]]);
      this.listening = new Map();
      this.mountedQueue = [];
      this.liveValues = new Map();
      this.showingDefault = new Map();
    }

    // Forgets a removed node and every node under it.
    forget(node) {
      const id = node[ID_KEY];
      if (id !== undefined && id !== 0 && this.nodes.take(id, node)) {
        node[ID_KEY] = undefined;
        if (this.listening.has(id)) this.unobserve(node);
        this.listening.delete(id);
      }
      for (let c = firstChildOf(node); c; c = nextSiblingOf(c)) this.forget(c);
    }

    // No attribute that runs script: a handler, a frame's document, a javascript: URL, nor one
    // of the element rules (elementRefusal).
    // "value", "checked" and "selected" are attributes everywhere; on the controls that hold a
    // live value or state they also set it, once the batch has put the element's children and
    // other attributes in place (a select's options, a range's limits). "start_value" is the
    // default value of an HTML input (its value attribute) and means nothing elsewhere.
    setAttribute(node, name, value) {
      if (isHandlerName(name)) refuse(`the handler attribute "${name}"`);
      const script = scriptInAttribute(name, value);
      if (script) refuse(script);
      const refused = elementRefusal(node, name, value);
      if (refused) refuse(`the attribute "${name}" of <${localNameOf(node)}>: ${refused}`);
      if (name === "start_value") {
        if (namespaceOf(node) === HTML_NS && localNameOf(node) === "input")
          setAttributeOf(node, "value", value);
        return;
      }
      try {
        setAttributeOf(node, name, value);
      } catch (e) {
        refuse(`the attribute name "${name}"`);
      }
      const live = liveProperty(node, name);
      if (live) this.setLive(node, live, live === "value" ? value : true);
    }

    removeAttribute(node, name) {
      if (name === "start_value") {
        if (namespaceOf(node) === HTML_NS && localNameOf(node) === "input")
          removeAttributeOf(node, "value");
        return;
      }
      removeAttributeOf(node, name);
      const live = liveProperty(node, name);
      if (!live) return;
      // Without a value an input or a textarea shows its default value, as when it was made
      // without one; a select is emptied.
      if (live !== "value") this.setLive(node, live, false);
      else this.setLive(node, live, localNameOf(node) === "select" ? "" : DEFAULT_VALUE);
    }

    // The value, or DEFAULT_VALUE for the default value as it stands once the batch is applied.
    setLive(node, property, value) {
      let entry = this.liveValues.get(node);
      if (!entry) this.liveValues.set(node, (entry = {}));
      entry[property] = value;
    }

    // An element may refuse a value (a file input takes only ""): that is reported and the
    // batch goes on.
    writeLiveValues() {
      const values = this.liveValues;
      this.liveValues = new Map();
      for (const [node, entry] of values) {
        for (const property in entry) {
          try {
            const toDefault = entry[property] === DEFAULT_VALUE;
            const value = toDefault ? node.defaultValue : entry[property];
            if (node[property] !== value) node[property] = value;
            if (toDefault) this.showingDefault.set(node, value);
            else if (property === "value") this.showingDefault.delete(node);
          } catch (e) {
            console.error(`dravik: <${localNameOf(node)}> refused ${property}: ${e.message}`);
          }
        }
      }
      for (const [node, shown] of this.showingDefault) {
        if (this.idOf(node) === undefined || node.value !== shown) {
          this.showingDefault.delete(node);
          continue;
        }
        const now = node.defaultValue;
        if (now !== shown) {
          node.value = now;
          this.showingDefault.set(node, now);
        }
      }
    }

    listen(id, name) {
      let names = this.listening.get(id);
      if (!names) this.listening.set(id, (names = new Set()));
      names.add(name);
      const node = this.node(id);
      if (name === "mounted") this.mountedQueue.push(id);
      else if (name === "resize") {
        if (nodeTypeOf(node) === 1) this.observeResize(node);
      } else if (name === "visible") {
        if (nodeTypeOf(node) === 1) this.observeVisible(node);
      } else if (!this.delegated.has(name)) {
        this.delegated.add(name);
        if (this.root) addListener(this.root, name, this.onDelegated, { capture: true });
      }
    }

    unlisten(id, name) {
      const names = this.listening.get(id);
      if (!names) return;
      names.delete(name);
      const node = this.nodes.get(id);
      if (!node || nodeTypeOf(node) !== 1) return;
      if (name === "resize" && this.resizeObserver) this.resizeObserver.unobserve(node);
      if (name === "visible" && this.visibleObserver) this.visibleObserver.unobserve(node);
    }

    // The observers take elements only: any other node would throw and cut the batch short.
    unobserve(node) {
      if (!node || nodeTypeOf(node) !== 1) return;
      if (this.resizeObserver) this.resizeObserver.unobserve(node);
      if (this.visibleObserver) this.visibleObserver.unobserve(node);
    }

    observeResize(node) {
      if (typeof ResizeObserver === "undefined") return;
      if (!this.resizeObserver)
        this.resizeObserver = new ResizeObserver((entries) => {
          for (const entry of entries)
            this.sendElementEvent("resize", entry.target, resizeData(entry));
        });
      this.resizeObserver.observe(node);
    }

    observeVisible(node) {
      if (typeof IntersectionObserver === "undefined") return;
      if (!this.visibleObserver)
        this.visibleObserver = new IntersectionObserver((entries) => {
          for (const entry of entries)
            this.sendElementEvent("visible", entry.target, visibleData(entry));
        });
      this.visibleObserver.observe(node);
    }

    sendElementEvent(name, node, data) {
      const id = this.idOf(node);
      if (id === undefined || !this.listens(id, name)) return;
      this.postEventSync({ name, element: id, data, bubbles: false });
    }

    // "mounted" goes to elements that asked for it once they are in the document.
    flushMounted() {
      const queue = this.mountedQueue;
      this.mountedQueue = [];
      for (const id of queue) {
        const node = this.nodes.get(id);
        if (node && isConnected(node) && this.listens(id, "mounted"))
          this.postEventSync({ name: "mounted", element: id, data: null, bubbles: false });
      }
    }

    listens(id, name) {
      const names = this.listening.get(id);
      return !!names && names.has(name);
    }

    // The nearest element with an id, from the event's target up.
    elementOf(target) {
      for (let n = target; n; n = parentOf(n)) {
        if (nodeTypeOf(n) !== 1) continue;
        const id = this.idOf(n);
        if (id !== undefined) return id === 0 ? null : [id, n];
      }
      return null;
    }

    // Returns the native side's reply, or undefined when the event did not go out.
    handleEvent(event) {
      const name = event.type;
      const found = this.elementOf(event.target);
      if (!found) return;
      const [id, node] = found;
      const bubbles = !!event.bubbles;
      let wanted = this.listens(id, name);
      if (!wanted && bubbles) {
        for (let n = parentOf(node); n && n !== this.root && !wanted; n = parentOf(n)) {
          const up = this.idOf(n);
          if (up !== undefined && this.listens(up, name)) wanted = true;
        }
      }
      if (!wanted) return;
      const reply = this.postEventSync({
        name,
        element: id,
        data: eventData(name, event, node),
        bubbles,
      });
      if (reply && reply.preventDefault) event.preventDefault();
      if (reply && reply.stopPropagation) event.stopPropagation();
      return reply;
    }

    // Hands an event body to the native side and returns its reply; the native interpreter
    // replaces this with the synchronous request.
    postEventSync(body) {
      return undefined;
    }
  }

  dravik.EditInterpreter = EditInterpreter;
  dravik.eventData = eventData;
  dravik.eventKinds = EVENT_KINDS;
})();
