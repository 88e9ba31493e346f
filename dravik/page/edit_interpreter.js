// dravik edit interpreter: applies the binary edit batches of the framework to the page, keeps
// the page's node table (element id -> node), and turns page events into event bodies
// ({name, element, data, bubbles}) for the native side. A plain script: no imports or exports,
// so the shell can concatenate it into its page. It adds one name to the page, `window.dravik`,
// holding `EditInterpreter`, `eventData` and `eventKinds`.
"use strict";
(() => {
  const dravik = (window.dravik = window.dravik || {});

  const SVG_NS = "http://www.w3.org/2000/svg";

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
        if (target && (target.type === "checkbox" || target.type === "radio"))
          value = target.checked ? "true" : "false";
        else if (target && target.value !== undefined && target.value !== null)
          value = String(target.value);
        else if (target && target.isContentEditable) value = asText(target.textContent);
        const form = target && (target.tagName === "FORM" ? target : target.form);
        let values = formValues(form);
        if (!form && target && target.type === "file" && target.files)
          values = Array.from(target.files, (f) => ({
            key: asText(target.name),
            file: fileData(f),
          }));
        const valid =
          name === "invalid"
            ? false
            : !(target && target.validity && target.validity.valid === false);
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
        const el = target && target.nodeType === 9 ? target.scrollingElement : element;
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
    // As the URL parser reads it: control characters and spaces before it go, tabs and line
    // breaks anywhere go, the scheme in any case.
    const url = value.replace(/^[\u0000-\u0020]+/, "").replace(/[\t\n\r]/g, "");
    return url.slice(0, 11).toLowerCase() === "javascript:"
      ? `a javascript: URL in "${name}"`
      : null;
  }
  const URL_NAMES = new Set(["src", "href", "data", "action", "formaction"]);

  // The live property that an attribute of this element also sets, or null.
  function liveProperty(node, name) {
    // The name first: most attributes are none of these, and the node's getters cost more.
    if (name !== "value" && name !== "checked" && name !== "selected") return null;
    if (node.namespaceURI !== HTML_NS) return null;
    const tag = node.localName;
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
    const group = document.createDocumentFragment();
    for (const n of nodes) group.appendChild(n);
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

  const EDIT_FIELDS = {
    // code: the fields after the opcode (v varint, s string, n namespace byte, l id list)
    0x01: "",
    0x02: "vsn",
    0x03: "vs",
    0x04: "v",
    0x05: "vss",
    0x06: "vs",
    0x07: "vs",
    0x08: "vl",
    0x09: "vl",
    0x0a: "vl",
    0x0b: "vl",
    0x0c: "v",
    0x0d: "vs",
    0x0e: "vs",
  };

  // Walks the whole batch before it is applied: a batch cut short, an unknown edit or an
  // unknown namespace refuses the batch before the page changes.
  function checkBatch(bytes) {
    const r = new BatchReader(bytes, null);
    while (!r.done()) {
      const at = r.pos;
      const code = r.byte();
      const fields = EDIT_FIELDS[code];
      if (fields === undefined) throw new Error(`dravik: unknown edit ${code} at byte ${at}`);
      for (const f of fields) {
        if (f === "v") r.varint();
        else if (f === "s") r.skip();
        else if (f === "n") {
          const ns = r.byte();
          if (ns > 1) throw new Error(`dravik: unknown namespace ${ns} at byte ${r.pos - 1}`);
        } else for (let n = r.varint(); n > 0; --n) r.varint();
      }
    }
  }

  class EditInterpreter {
    constructor() {
      this.root = null;
      this.nodes = new Map();
      // Each node's id, kept on the node under a key of this interpreter's own.
      this.idKey = Symbol("dravik id");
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
    }

    // Takes the element that holds the interface; it is node 0.
    mount(root) {
      this.root = root;
      this.nodes = new Map([[0, root]]);
      root[this.idKey] = 0;
      for (const name of this.delegated)
        root.addEventListener(name, this.onDelegated, { capture: true });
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
      const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
      const sequence = view.getUint32(2, true);
      checkBatch(bytes);
      if (sequence <= this.lastSequence && bytes[6] !== 0x01) return sequence;
      if (sequence !== this.lastSequence + 1 && bytes[6] !== 0x01)
        console.error(`dravik: edit batch ${sequence} follows ${this.lastSequence}`);
      this.lastSequence = sequence;
      const reader = new BatchReader(bytes, this.decoder);
      const refusals = [];
      this.liveValues = new Map();
      while (!reader.done()) {
        const at = reader.pos;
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
          if (tag.length === 6 && tag.toLowerCase() === "script")
            refuse(`a script element (id ${id})`);
          let element;
          try {
            element = svg ? document.createElementNS(SVG_NS, tag) : document.createElement(tag);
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
          this.register(id, document.createTextNode(text));
          break;
        }
        case 0x04: {
          const id = r.varint();
          this.checkNew(id);
          this.register(id, document.createComment("placeholder"));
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
          if (n.nodeType !== 3) refuse(`set text of node ${id}, which is not text`);
          n.data = text;
          break;
        }
        case 0x08: {
          const id = r.varint();
          const ids = r.ids();
          const parent = this.element(id, "append to");
          for (const c of this.movable(ids, parent)) parent.appendChild(c);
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
          anchor.parentNode.insertBefore(group, code === 0x09 ? anchor : anchor.nextSibling);
          break;
        }
        case 0x0b: {
          const id = r.varint();
          const ids = r.ids();
          const old = this.node(id);
          if (old === this.root) refuse("replace of the root");
          const nodes = this.movable(ids, old);
          if (nodes.length && !old.parentNode) refuse(`replace of node ${id}, which is not placed`);
          if (nodes.length) old.parentNode.insertBefore(gather(nodes), old);
          old.remove();
          this.forget(old);
          break;
        }
        case 0x0c: {
          const n = this.node(r.varint());
          if (n === this.root) refuse("remove of the root");
          n.remove();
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

    node(id) {
      const n = this.nodes.get(id);
      if (!n) refuse(`no node ${id}`);
      return n;
    }

    element(id, what) {
      const n = this.node(id);
      if (n.nodeType !== 1) refuse(`${what} node ${id}, which is not an element`);
      return n;
    }

    // An anchor for insertion: a node that has a parent and is not the root.
    placed(id) {
      const n = this.node(id);
      if (n === this.root || !n.parentNode) refuse(`insert beside node ${id}, which is not placed`);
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
        for (let n = target; n; n = n.parentNode) above.push(n);
      }
      const out = new Array(ids.length);
      for (let i = 0; i < ids.length; ++i) {
        const id = ids[i];
        const c = this.node(id);
        if (c === this.root) refuse("a move of the root");
        if (above ? above.includes(c) : c.contains(target))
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
      node[this.idKey] = id;
    }

    // The id a node was created under, for the shell's scripts and tests.
    idOf(node) {
      return node[this.idKey];
    }

    reset() {
      if (this.root) while (this.root.firstChild) this.root.removeChild(this.root.firstChild);
      for (const id of this.listening.keys()) this.unobserve(id);
      this.nodes = new Map([[0, this.root]]);
      this.listening = new Map();
      this.mountedQueue = [];
      this.liveValues = new Map();
      this.showingDefault = new Map();
    }

    // Forgets a removed node and every node under it.
    forget(node) {
      const id = node[this.idKey];
      if (id !== undefined && id !== 0) {
        node[this.idKey] = undefined;
        if (this.listening.has(id)) this.unobserve(id);
        this.nodes.delete(id);
        this.listening.delete(id);
      }
      for (let c = node.firstChild; c; c = c.nextSibling) this.forget(c);
    }

    // No attribute that runs script: a handler, a frame's document, a javascript: URL.
    // "value", "checked" and "selected" are attributes everywhere; on the controls that hold a
    // live value or state they also set it, once the batch has put the element's children and
    // other attributes in place (a select's options, a range's limits). "start_value" is the
    // default value of an HTML input (its value attribute) and means nothing elsewhere.
    setAttribute(node, name, value) {
      if (isHandlerName(name)) refuse(`the handler attribute "${name}"`);
      const script = scriptInAttribute(name, value);
      if (script) refuse(script);
      if (name === "start_value") {
        if (node.namespaceURI === HTML_NS && node.localName === "input")
          node.setAttribute("value", value);
        return;
      }
      try {
        node.setAttribute(name, value);
      } catch (e) {
        refuse(`the attribute name "${name}"`);
      }
      const live = liveProperty(node, name);
      if (live) this.setLive(node, live, live === "value" ? value : true);
    }

    removeAttribute(node, name) {
      if (name === "start_value") {
        if (node.namespaceURI === HTML_NS && node.localName === "input")
          node.removeAttribute("value");
        return;
      }
      node.removeAttribute(name);
      const live = liveProperty(node, name);
      if (!live) return;
      // Without a value an input or a textarea shows its default value, as when it was made
      // without one; a select is emptied.
      if (live !== "value") this.setLive(node, live, false);
      else this.setLive(node, live, node.localName === "select" ? "" : DEFAULT_VALUE);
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
            console.error(`dravik: <${node.localName}> refused ${property}: ${e.message}`);
          }
        }
      }
      for (const [node, shown] of this.showingDefault) {
        if (node[this.idKey] === undefined || node.value !== shown) {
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
        if (node.nodeType === 1) this.observeResize(node);
      } else if (name === "visible") {
        if (node.nodeType === 1) this.observeVisible(node);
      } else if (!this.delegated.has(name)) {
        this.delegated.add(name);
        if (this.root) this.root.addEventListener(name, this.onDelegated, { capture: true });
      }
    }

    unlisten(id, name) {
      const names = this.listening.get(id);
      if (!names) return;
      names.delete(name);
      const node = this.nodes.get(id);
      if (!node || node.nodeType !== 1) return;
      if (name === "resize" && this.resizeObserver) this.resizeObserver.unobserve(node);
      if (name === "visible" && this.visibleObserver) this.visibleObserver.unobserve(node);
    }

    // The observers take elements only: any other node would throw and cut the batch short.
    unobserve(id) {
      const node = this.nodes.get(id);
      if (!node || node.nodeType !== 1) return;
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
      const id = node[this.idKey];
      if (id === undefined || !this.listens(id, name)) return;
      this.postEventSync({ name, element: id, data, bubbles: false });
    }

    // "mounted" goes to elements that asked for it once they are in the document.
    flushMounted() {
      const queue = this.mountedQueue;
      this.mountedQueue = [];
      for (const id of queue) {
        const node = this.nodes.get(id);
        if (node && node.isConnected && this.listens(id, "mounted"))
          this.postEventSync({ name: "mounted", element: id, data: null, bubbles: false });
      }
    }

    listens(id, name) {
      const names = this.listening.get(id);
      return !!names && names.has(name);
    }

    // The nearest element with an id, from the event's target up.
    elementOf(target) {
      for (let n = target; n; n = n.parentNode) {
        if (n.nodeType !== 1) continue;
        const id = n[this.idKey];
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
        for (let n = node.parentNode; n && n !== this.root && !wanted; n = n.parentNode) {
          const up = n[this.idKey];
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
