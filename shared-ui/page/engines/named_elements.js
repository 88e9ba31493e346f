// The page scripts against elements named after what they read: for each name, once on elements
// outside any form (<img name>, <form name> and <div id>, which stand in front of the document's
// and the window's own properties) and once on a control inside a form (which stands in front of
// the form's), the interpreter applies batches that build, move and change nodes in that form,
// a click inside it goes out, the key listener routes keys under a dialog and after it, and the
// dialog takes the focus and gives it back. A plain script, run in jsdom and in the real engines'
// pages: it adds `window.runNamedElementCases(scripts, names)`, which returns the failures as a
// list of texts (empty when every case held). `scripts` holds the texts of top_layer.js,
// window_listeners.js, modal_focus.js and remove_window_listeners.js.
"use strict";
window.runNamedElementCases = (scripts, names) => {
  const failures = [];
  // The case's own reads, through the prototypes like the scripts': the names stand in front of
  // the document's and the form's own properties here too.
  const active = () =>
    Object.getOwnPropertyDescriptor(Document.prototype, "activeElement").get.call(document);
  const body = () => Object.getOwnPropertyDescriptor(Document.prototype, "body").get.call(document);
  const attr = (el, a) => Element.prototype.getAttribute.call(el, a);
  const has = (el, a) => Element.prototype.hasAttribute.call(el, a);
  const all = (el, selector) => Element.prototype.querySelectorAll.call(el, selector);
  // A query script as the shell runs one: a function of `dravik`, with its declarations first.
  const query = (decl, body) => {
    const sent = [];
    const fn = (0, eval)(`(async function (dravik) {\n${decl}\n${body}\n})`);
    fn({ send: (v) => sent.push(JSON.parse(JSON.stringify(v))) }).catch((e) =>
      sent.push({ error: String(e) }),
    );
    return sent;
  };
  const key = (target, code, fields = {}) => {
    const e = new KeyboardEvent("keydown", { code, bubbles: true, cancelable: true, ...fields });
    target.dispatchEvent(e);
    return e;
  };

  names.forEach((name, n) => {
    for (const place of ["outside", "form"]) {
      const fail = (what) => failures.push(`${name} ${place}: ${what}`);
      const check = (ok, what) => {
        if (!ok) fail(what);
      };
      const root = document.createElement("div");
      document.body.appendChild(root);
      const interpreter = new window.dravik.EditInterpreter();
      interpreter.mount(root);
      const posted = [];
      interpreter.postEventSync = (body) => {
        posted.push(body);
        return { preventDefault: false };
      };
      const apply = (build) => {
        const b = new window.DravikBatch(interpreter.lastSequence + 1);
        build(b);
        try {
          interpreter.applyBatch(b.bytes());
          return null;
        } catch (e) {
          return String(e && e.message);
        }
      };
      const K = `named${n}${place}`;
      const layerId = `layer-${K}`;
      try {
        // The form (1) holds a field (2), named in the form case, a listening button (3) and six
        // spans; the elements named outside any form, a text field (30) and the dialog (20)
        // over them all, its default answer (22) marked.
        const refused = apply((b) => {
          b.element(1, "form").element(2, "input").attr(2, "type", "text");
          if (place === "form") b.attr(2, "name", name).attr(2, "id", name);
          b.element(3, "button")
            .attr(3, "type", "button")
            .listen(3, "click")
            .text(9, "Press")
            .append(3, [9]);
          const spans = [];
          for (let i = 0; i < 6; ++i) spans.push(10 + i);
          for (const id of spans) b.element(id, "span");
          b.append(1, [2, 3, ...spans]);
          const top = [1];
          if (place === "outside") {
            b.element(4, "img").attr(4, "name", name);
            b.element(5, "div").attr(5, "id", name);
            b.element(6, "form").attr(6, "name", name);
            top.push(4, 5, 6);
          }
          b.element(30, "input").attr(30, "type", "text");
          b.element(31, "div").text(32, "plain").append(31, [32]);
          b.element(20, "div").attr(20, "id", layerId).attr(20, "data-modal");
          b.attr(20, "tabindex", "-1")
            .attr(20, "role", "alertdialog")
            .attr(20, "aria-modal", "true");
          b.attr(20, "style", "position: fixed; z-index: 1050");
          b.element(21, "button").text(23, "Cancel").append(21, [23]);
          b.element(24, "div").attr(24, "data-default-focus");
          b.element(22, "button").text(25, "Save").append(22, [25]).append(24, [22]);
          b.append(20, [21, 24]);
          b.append(0, [...top, 30, 31, 20]);
        });
        check(refused === null, `the first batch: ${refused}`);
        const form = all(root, "form")[0];
        // More than four nodes moved into the form, the form's attributes, an insertion beside
        // a node in it, a replacement and a removal.
        const moved = apply((b) => {
          for (let i = 0; i < 6; ++i) b.element(40 + i, "i");
          b.append(1, [40, 41, 42, 43, 44, 45]);
          b.attr(1, "class", "card").attr(1, "data-x", "1").removeAttr(1, "data-x");
          b.element(50, "b").element(51, "b").before(3, [50, 51]);
          b.element(52, "u").replace(10, [52]);
          b.remove(11);
        });
        check(moved === null, `the second batch: ${moved}`);
        const held = all(root, "form > *").length;
        check(held === 15 && attr(form, "class") === "card", `the form holds ${held} elements`);

        // A click inside the form goes out once, for its button.
        const button = all(root, "button")[0];
        button.click();
        check(
          posted.length === 1 && posted[0].name === "click" && posted[0].element === 3,
          `the click: ${JSON.stringify(posted)}`,
        );

        const listeners = query(`const K = "${K}";`, scripts.topLayer + scripts.listeners);
        check(
          typeof window._blurOnMousedown === "function" && window._seekRafUsers === 1,
          "the shared press listeners are up",
        );
        // The dialog takes the focus from the button under it, on its default answer.
        button.focus();
        query(`const ID = "${layerId}"; const TAKE = true;`, scripts.topLayer + scripts.focus);
        const layer = all(root, "[data-modal]")[0];
        const save = all(layer, "button")[1];
        check(active() === save, "the dialog's default answer has the focus");
        check(has(form, "inert"), "the window under the dialog is inert");
        // Under the dialog: a letter from under it is kept and goes nowhere, Escape goes out,
        // Tab goes round the dialog's two buttons.
        listeners.length = 0;
        const under = key(button, "KeyS", { key: "s" });
        check(under.defaultPrevented, "a key from under the dialog is kept from it");
        check(active() === save, "the key from under it left the focus on the default answer");
        key(active(), "Escape");
        key(save, "Tab");
        check(active() === all(layer, "button")[0], "Tab goes round");
        check(
          JSON.stringify(listeners.map((m) => m.code)) === '["Escape","Tab"]',
          `under the dialog: ${JSON.stringify(listeners)}`,
        );
        // The dialog goes; the focus comes back to the button.
        check(apply((b) => b.remove(20)) === null, "the dialog's removal");
        query(`const ID = "${layerId}"; const TAKE = false;`, scripts.topLayer + scripts.focus);
        check(active() === button, "the focus is back on the button");
        check(!has(form, "inert"), "the window is no longer inert");
        // No layer: Enter is the focused button's; a letter outside any field is a shortcut.
        listeners.length = 0;
        key(button, "Enter");
        button.blur();
        key(body(), "KeyS", { key: "s" });
        check(
          JSON.stringify(listeners.map((m) => [m.code, m.typing])) === '[["KeyS",false]]',
          `without the dialog: ${JSON.stringify(listeners)}`,
        );
        // A press outside the text field ends its text entry.
        const field = all(root, ":scope > input")[0];
        field.focus();
        const plain = [...all(root, ":scope > div")].find((el) => el.textContent === "plain");
        plain.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
        check(active() !== field, "a press outside the field blurs it");
        query(`const K = "${K}";`, scripts.topLayer + scripts.remove);
        check(window._seekRafUsers === 0, "the listeners are down");
      } catch (e) {
        fail(String((e && e.stack) || e));
      } finally {
        root.remove();
      }
    }
  });
  return failures;
};

// Every name the page scripts read from the document, the window, a form or an element.
window.namedElementNames = [
  "activeElement",
  "body",
  "documentElement",
  "querySelector",
  "querySelectorAll",
  "getElementById",
  "elementFromPoint",
  "scrollingElement",
  "parentNode",
  "parentElement",
  "firstChild",
  "lastChild",
  "nextSibling",
  "previousElementSibling",
  "children",
  "nodeType",
  "localName",
  "namespaceURI",
  "tagName",
  "isConnected",
  "textContent",
  "innerHTML",
  "insertAdjacentHTML",
  "appendChild",
  "insertBefore",
  "replaceChild",
  "removeChild",
  "remove",
  "contains",
  "closest",
  "matches",
  "getAttribute",
  "hasAttribute",
  "setAttribute",
  "removeAttribute",
  "addEventListener",
  "focus",
  "blur",
  "click",
  "tabIndex",
  "disabled",
  "isContentEditable",
  "getBoundingClientRect",
  "scrollIntoView",
  "checkVisibility",
  "dispatchEvent",
  "_seekRafUsers",
  "_blurOnMousedown",
  "_pressFocus",
  "_keepFocus",
  "_modalFocusBack",
  "_modalInert",
  "__query_slots",
  "finalizationRegistry",
];
