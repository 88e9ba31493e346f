// dravik native interpreter: the page's side of the desktop shell on top of the edit
// interpreter. Events go to the shell as synchronous requests, other messages over
// window.ipc, edit batches arrive over the edit socket, and the shell measures and moves
// elements through the functions below. A plain script, concatenated after
// edit_interpreter.js. It adds `window.ShellBridge`, the name by which the shell's page makes
// its bridge.
"use strict";
(() => {
  function base64Utf8(text) {
    const bytes = new TextEncoder().encode(text);
    let binary = "";
    for (let i = 0; i < bytes.length; i += 0x8000)
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(binary);
  }

  // Called through the prototypes: a form's controls stand in front of the form's own
  // properties (<input name="closest">).
  const closest = Function.prototype.call.bind(Element.prototype.closest);
  const parentElementOf = Function.prototype.call.bind(
    Object.getOwnPropertyDescriptor(Node.prototype, "parentElement").get,
  );

  // The link (HTML or SVG, or an image map's area) that an event's target is in, if any.
  function linkOf(event) {
    const t = event.target;
    const start = t instanceof Element ? t : t instanceof Node ? parentElementOf(t) : null;
    return start ? closest(start, "a, area") : null;
  }

  const OPENABLE = new Set(["http:", "https:", "mailto:"]);
  const XLINK_NS = "http://www.w3.org/1999/xlink";
  // Read through the prototype's getter: an element named "baseURI" stands in front of the
  // document's own.
  const baseOf = Object.getOwnPropertyDescriptor(Node.prototype, "baseURI").get;

  // The absolute address of a link that may be opened outside the page, or null.
  function openableLink(link) {
    const href = link.getAttribute("href") || link.getAttributeNS(XLINK_NS, "href");
    if (!href) return null;
    let url;
    try {
      url = new URL(href, baseOf.call(document));
    } catch (e) {
      return null;
    }
    return OPENABLE.has(url.protocol) ? url.href : null;
  }

  class ShellBridge extends window.dravik.EditInterpreter {
    constructor(baseUrl, headless) {
      super();
      this.baseUrl = baseUrl;
      this.eventsUrl = baseUrl + "/__events";
      this.headless = !!headless;
      this.ipc = null;
      this.editsUrl = null;
      this.socket = null;
      this.batches = [];
      this.frameRequested = false;
      // Scripts the shell sent after a batch still on its way: [sequence, resolve], in order.
      this.batchWaiters = [];
      this.batchesDone = 0;
    }

    // Mounts on the interface's root element and takes window.ipc for messages. The web view
    // never follows a link itself: every activation (click, keyboard, middle click, a click
    // asking for a new window) is stopped before anything else sees it, and the shell opens the
    // link once the interface has had the event and not prevented it.
    initialize(root) {
      this.mount(root);
      this.ipc = window.ipc;
      this.preventedByInterface = new WeakSet();
      for (const type of ["click", "auxclick"]) {
        window.addEventListener(type, (event) => this.holdLink(event), { capture: true });
        root.addEventListener(type, (event) => this.linkClicked(event));
      }
      root.addEventListener("click", (event) => this.fileInputClicked(event));
    }

    handleEvent(event) {
      const reply = super.handleEvent(event);
      if (reply && reply.preventDefault) this.preventedByInterface.add(event);
      return reply;
    }

    holdLink(event) {
      if (linkOf(event)) event.preventDefault();
    }

    postShellMessage(method, params) {
      const ipc = this.ipc || window.ipc;
      ipc.postMessage(JSON.stringify({ method, params: params === undefined ? {} : params }));
    }

    // One event, answered before the page goes on: {preventDefault, stopPropagation?}.
    postEventSync(body) {
      const request = new XMLHttpRequest();
      request.open("POST", this.eventsUrl, false);
      request.setRequestHeader("Content-Type", "application/json");
      request.setRequestHeader("dravik-data", base64Utf8(JSON.stringify(body)));
      request.send();
      return JSON.parse(request.responseText);
    }

    // A link activation that the interface did not prevent goes to the shell, which opens it in
    // the browser; a middle click counts, another button's does not. Only http, https and
    // mailto links leave the page.
    linkClicked(event) {
      if (event.type === "auxclick" && event.button !== 1) return;
      if (this.preventedByInterface.has(event)) return;
      const link = linkOf(event);
      if (!link) return;
      const href = openableLink(link);
      if (href) this.postShellMessage("browser_open", { href });
    }

    // Opens the edit socket; batches count only after the server's key text has arrived. Each
    // batch is applied and then acknowledged with an empty binary message. A closed socket is
    // opened again after 100 ms unless a newer call changed the address.
    connectEdits(url, key) {
      this.editsUrl = url;
      if (this.socket) {
        const old = this.socket;
        this.socket = null;
        old.onclose = null;
        old.close();
      }
      const socket = new WebSocket(url);
      socket.binaryType = "arraybuffer";
      let trusted = false;
      socket.onmessage = (message) => {
        if (typeof message.data === "string") {
          if (message.data === key) trusted = true;
          return;
        }
        if (trusted) this.receiveBatch(message.data, socket);
      };
      socket.onclose = () => {
        if (this.socket === socket) this.socket = null;
        setTimeout(() => {
          if (this.editsUrl === url && this.socket === null) this.connectEdits(url, key);
        }, 100);
      };
      this.socket = socket;
    }

    // A hidden window never gets animation frames, so headless pages apply batches at once.
    receiveBatch(data, socket) {
      this.batches.push([data, socket]);
      if (this.headless) {
        this.applyBatches();
      } else if (!this.frameRequested) {
        this.frameRequested = true;
        requestAnimationFrame(() => {
          this.frameRequested = false;
          this.applyBatches();
        });
      }
    }

    applyBatches() {
      while (this.batches.length) {
        const [data, socket] = this.batches.shift();
        let failure = null;
        try {
          this.applyBatch(data);
        } catch (e) {
          failure = e;
        }
        // Acknowledged even when it failed, so the shell is never left waiting.
        socket.send(new ArrayBuffer(0));
        this.batchDone(data);
        if (failure)
          setTimeout(() => {
            throw failure;
          }, 0);
      }
    }

    // Resolves once the batch with this sequence, or a later one, is done with (applied or
    // refused): a script the shell sent behind that batch then sees the page it was meant for.
    afterBatch(sequence) {
      if (sequence <= this.batchesDone) return Promise.resolve();
      return new Promise((resolve) => this.batchWaiters.push([sequence, resolve]));
    }
    batchDone(data) {
      const header = ShellBridge.batchHeader(
        data instanceof Uint8Array ? data : new Uint8Array(data),
      );
      if (!header) {
        // No readable sequence: every waiting script goes, none may wait forever.
        this.releaseBatchWaiters(Infinity);
        return;
      }
      // A full rebuild may start the numbers again: what waited for the page before it goes.
      if (header.reset) {
        this.releaseBatchWaiters(Infinity);
        this.batchesDone = header.sequence;
      } else {
        this.batchesDone = Math.max(this.batchesDone, header.sequence);
        this.releaseBatchWaiters(this.batchesDone);
      }
    }
    releaseBatchWaiters(done) {
      const still = [];
      for (const waiter of this.batchWaiters) {
        if (waiter[0] <= done) waiter[1]();
        else still.push(waiter);
      }
      this.batchWaiters = still;
    }

    htmlElement(id) {
      const node = this.nodes.get(id);
      return node instanceof HTMLElement ? node : null;
    }
    // A reading of the HTML element with this id; undefined when the id names none.
    measure(id, read) {
      const e = this.htmlElement(id);
      return e ? read(e) : undefined;
    }
    // An action on the HTML element with this id; false when the id names none.
    act(id, action) {
      const e = this.htmlElement(id);
      if (!e) return false;
      action(e);
      return true;
    }
    getScrollLeft(id) {
      return this.measure(id, (e) => e.scrollLeft);
    }
    getScrollTop(id) {
      return this.measure(id, (e) => e.scrollTop);
    }
    getScrollWidth(id) {
      return this.measure(id, (e) => e.scrollWidth);
    }
    getScrollHeight(id) {
      return this.measure(id, (e) => e.scrollHeight);
    }
    getClientRect(id) {
      return this.measure(id, (e) => {
        const r = e.getBoundingClientRect();
        return { type: "GetClientRect", origin: [r.x, r.y], size: [r.width, r.height] };
      });
    }
    scrollTo(id, options) {
      return this.act(id, (e) => e.scrollIntoView(options));
    }
    scroll(id, x, y, behavior) {
      return this.act(id, (e) => e.scroll({ top: y, left: x, behavior }));
    }
    setFocus(id, focus) {
      return this.act(id, (e) => (focus ? e.focus() : e.blur()));
    }

    // The native side saw a drop or a drag leaving the window: the element under the last
    // drag movement gets the page event.
    onNativeDrop() {
      this.dispatchDrag("drop");
    }
    onNativeDragLeave() {
      this.dispatchDrag("dragleave");
    }
    dispatchDrag(type) {
      // Only the window's own property, which the shell's drag tracking sets: an element whose
      // id is "lastDragTarget" is found on the window under that name before any drag.
      const own = Object.getOwnPropertyDescriptor(window, "lastDragTarget");
      const target = own && own.value;
      if (!target) return;
      const Ctor = typeof DragEvent === "function" ? DragEvent : MouseEvent;
      target.dispatchEvent(new Ctor(type, { bubbles: true, cancelable: true }));
    }
  }

  // A file input cannot open the system's dialog inside the web view: its click asks the shell,
  // which shows the dialog and answers with the form's values, the chosen files entered under
  // the input's name. The input then holds those files (named by their full paths) and sends
  // "input" and "change" as a picked file would.
  ShellBridge.prototype.fileInputClicked = function (event) {
    const input = event.target;
    if (event.defaultPrevented || !input || input.tagName !== "INPUT" || input.type !== "file")
      return;
    event.preventDefault();
    const found = this.elementOf(input);
    if (!found) return;
    const values = window.dravik.eventData("change", { target: input }, input).values;
    const request = {
      accept: input.getAttribute("accept"),
      multiple: input.hasAttribute("multiple"),
      directory: input.getAttribute("webkitdirectory") === "true",
      event: "change&input",
      target: found[0],
      bubbles: !!event.bubbles,
      target_name: input.name || "",
      values: input.form ? values : [],
    };
    return fetch(this.baseUrl + "/__file_dialog", {
      headers: { "x-dravik-data": base64Utf8(JSON.stringify(request)) },
    })
      .then((response) => (response.ok ? response.json() : null))
      .then((answer) => {
        if (answer) this.takeChosenFiles(input, answer);
      })
      .catch(() => {});
  };

  ShellBridge.prototype.takeChosenFiles = function (input, answer) {
    const chosen = new DataTransfer();
    for (const value of answer.values || []) {
      if (value.key !== answer.target_name || !value.file) continue;
      const file = value.file;
      chosen.items.add(
        new File([], file.path, {
          type: file.content_type || "",
          lastModified: file.last_modified,
        }),
      );
    }
    input.files = chosen.files;
    input.dispatchEvent(new Event("input", { bubbles: true }));
    input.dispatchEvent(new Event("change", { bubbles: true }));
  };

  window.ShellBridge = ShellBridge;
})();
