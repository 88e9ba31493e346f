// Cases of the page interpreter that must hold in jsdom and in every real engine. A plain script:
// it adds `window.pageCases`, a list of {name, run(t)}; a case fails by throwing. `t` gives a
// fresh interpreter mounted on a fresh root (`t.page()`) or a shell bridge (`t.bridge()`),
// `t.batch()` for a batch builder numbered after the last one applied, and checks.
"use strict";
(() => {
  const cases = [];
  const add = (name, run) => cases.push({ name, run });

  // Builds a batch with `build(b)` and applies it; returns the refusal or null.
  function apply(t, interpreter, build) {
    const b = t.batch(interpreter);
    build(b);
    try {
      interpreter.applyBatch(b.bytes());
      return null;
    } catch (e) {
      return e;
    }
  }

  add("form values set before their options or limits show on the first render", (t) => {
    const { interpreter, root } = t.page();
    const failure = apply(t, interpreter, (b) => {
      b.element(1, "select").attr(1, "value", "b");
      b.element(2, "option").attr(2, "value", "a").text(3, "A").append(2, [3]);
      b.element(4, "option").attr(4, "value", "b").text(5, "B").append(4, [5]);
      b.append(1, [2, 4]);
      b.element(6, "input").attr(6, "type", "range").attr(6, "value", "150");
      b.attr(6, "max", "150").attr(6, "min", "100").attr(6, "step", "25");
      b.element(7, "input").attr(7, "type", "checkbox").attr(7, "checked");
      b.element(8, "select").attr(8, "value", "y").element(9, "option").text(10, "x");
      b.append(9, [10]).element(11, "option").attr(11, "selected").text(12, "y");
      b.append(11, [12]).append(8, [9, 11]);
      b.append(0, [1, 6, 7, 8]);
    });
    t.equal(failure, null);
    const [select, , , picked] = root.querySelectorAll("select, input");
    t.equal(select.value, "b", "select value naming its second option");
    t.equal(select.selectedIndex, 1);
    t.equal(root.querySelector("input[type=range]").value, "150", "range value above 100");
    t.equal(root.querySelector("input[type=checkbox]").checked, true);
    t.equal(picked.value, "y");
  });

  // The engines' observers take elements only; jsdom has none, so this shows in real engines.
  add("text and placeholders go and come while elements are observed", (t) => {
    const { interpreter, root } = t.page();
    let failure = apply(t, interpreter, (b) => {
      b.element(1, "div").listen(1, "resize").listen(1, "visible");
      b.text(2, "gone").placeholder(3).text(4, "watched").listen(4, "resize");
      b.listen(3, "visible").append(0, [1, 2, 3, 4]);
    });
    t.equal(failure, null);
    failure = apply(t, interpreter, (b) => {
      b.unlisten(4, "resize").remove(2).remove(3).remove(4);
      b.element(5, "p").text(6, "after").append(5, [6]).append(0, [5]);
    });
    t.equal(failure, null);
    t.equal(root.innerHTML, "<div></div><p>after</p>");
  });

  // "Aa" and "BB" hash alike, so they meet in the interpreter's cache of short strings.
  // Every interpreter keeps ids on its nodes under one key: each must still know only its own,
  // though both use the same ids.
  add("an interpreter inside another's tree keeps its nodes and events apart", (t) => {
    const outer = t.page();
    const inner = t.page();
    const made = (interpreter, build) => t.equal(apply(t, interpreter, build), null);
    made(outer.interpreter, (b) => b.element(1, "div").listen(1, "click").element(5, "p"));
    made(outer.interpreter, (b) => b.append(0, [1, 5]));
    made(inner.interpreter, (b) => b.element(5, "span").text(6, "in").append(5, [6]));
    made(inner.interpreter, (b) => b.append(0, [5]));
    outer.root.firstChild.appendChild(inner.root);
    const sent = [];
    outer.interpreter.postEventSync = (body) => sent.push([body.name, body.element]);
    inner.interpreter.postEventSync = (body) => sent.push(["inner", body.element]);
    const span = inner.root.firstChild;
    span.click();
    t.equal(JSON.stringify(sent), JSON.stringify([["click", 1]]), "the outer's element");
    t.equal(outer.interpreter.idOf(span), undefined);
    made(outer.interpreter, (b) => b.remove(1));
    t.equal(outer.interpreter.idOf(outer.root.firstChild), 5, "the outer keeps its other 5");
    t.equal(outer.interpreter.nodes.size, 2);
    t.equal(inner.interpreter.idOf(span), 5, "the inner keeps its own");
    t.equal(inner.interpreter.idOf(span.firstChild), 6);
  });

  add("short strings that share a hash each keep their own characters", (t) => {
    const { interpreter, root } = t.page();
    const texts = ["Aa", "BB", "Aa", "BB", "AaBB", "BBAa", "BB"];
    const failure = apply(t, interpreter, (b) => {
      texts.forEach((s, i) => b.text(i + 1, s));
      b.append(
        0,
        texts.map((_, i) => i + 1),
      );
      b.element(20, "b").attr(20, "Aa", "BB").attr(20, "BB", "Aa").append(0, [20]);
    });
    t.equal(failure, null);
    t.equal(root.textContent, texts.join(""));
    t.equal(root.querySelector("b").getAttribute("aa"), "BB");
    t.equal(root.querySelector("b").getAttribute("bb"), "Aa");
  });

  add("a batch cut anywhere or with an unknown namespace is refused before any change", (t) => {
    const { interpreter, root } = t.page();
    const whole = t.batch(interpreter);
    const ends = new Set([6]);
    for (const edit of [
      (b) => b.element(1, "p"),
      (b) => b.text(300, "é"),
      (b) => b.append(1, [300]),
      (b) => b.append(0, [1]),
    ])
      ends.add(edit(whole).out.length);
    const bytes = whole.bytes();
    for (let cut = 7; cut < bytes.length; ++cut) {
      if (ends.has(cut)) continue;
      const e = t.throws(() => interpreter.applyBatch(bytes.subarray(0, cut)), /ends early/);
      t.equal(root.innerHTML, "", `cut at ${cut}: ${e.message}`);
      t.equal(interpreter.nodes.size, 1, `cut at ${cut}`);
    }
    for (const ns of [2, 0x80, 255]) {
      const bad = t.batch(interpreter).element(1, "p", ns).append(0, [1]).bytes();
      t.throws(() => interpreter.applyBatch(bad), /unknown namespace/);
      t.equal(root.innerHTML, "", `namespace ${ns}`);
    }
    t.throws(
      () => interpreter.applyBatch(t.batch(interpreter).op(0x0f, 1).bytes()),
      /unknown edit/,
    );
    t.equal(interpreter.applyBatch(bytes), interpreter.lastSequence);
    t.equal(root.innerHTML, "<p>é</p>");
  });

  // Each bad edit is refused with the batch's error and leaves the page as it was; the good
  // edit after it in the same batch still applies.
  add("edits that cannot apply as written are refused alone", (t) => {
    const setup = (b) => {
      b.element(1, "div").element(2, "span").text(3, "t").append(2, [3]).append(1, [2]);
      b.element(4, "em").append(0, [1]);
    };
    const rows = [
      ["listener on an unknown id", (b) => b.listen(9, "click"), /no node 9/],
      ["reused element id", (b) => b.element(1, "p"), /id 1 is in use/],
      ["reused text id", (b) => b.text(3, "x"), /id 3 is in use/],
      ["the root's id", (b) => b.placeholder(0), /id 0 is in use/],
      ["set text of an element", (b) => b.setText(1, "x"), /not text/],
      ["insert before a detached node", (b) => b.before(4, [2]), /not placed/],
      ["insert after a detached node", (b) => b.after(4, [2]), /not placed/],
      ["insert beside the root", (b) => b.after(0, [4]), /not placed/],
      ["remove of the root", (b) => b.remove(0), /root/],
      ["replace of the root", (b) => b.replace(0, [4]), /root/],
      ["append into its own child", (b) => b.append(2, [1]), /itself/],
      ["append to a text node", (b) => b.append(3, [4]), /not an element/],
      ["attribute of a text node", (b) => b.attr(3, "title", "x"), /not an element/],
      ["unknown id in a list", (b) => b.append(1, [4, 77]), /no node 77/],
      ["replace with itself", (b) => b.replace(2, [2]), /itself/],
      ["remove listener of an unknown id", (b) => b.unlisten(8, "click"), /no node 8/],
      // Lists longer than four are checked against the target's ancestors gathered once.
      ["a long append into its own child", (b) => b.append(2, loose(b, 1)), /itself/],
      ["a long insert beside itself", (b) => b.before(2, loose(b, 2)), /itself/],
      ["a long replace of its own child", (b) => b.replace(3, loose(b, 1)), /itself/],
    ];
    // Four new detached nodes and then `last`.
    const loose = (b, last) => {
      for (const id of [10, 11, 12, 13]) b.element(id, "i");
      return [10, 11, 12, 13, last];
    };
    for (const [what, bad, error] of rows) {
      const { interpreter, root } = t.page();
      t.equal(apply(t, interpreter, setup), null, what);
      const before = root.innerHTML;
      const nodes = [...interpreter.nodes];
      const failure = apply(t, interpreter, (b) => {
        bad(b);
        b.element(5, "b").append(0, [5]);
      });
      t.ok(failure && error.test(failure.message), `${what}: ${failure && failure.message}`);
      t.equal(root.innerHTML, before + "<b></b>", what);
      t.ok(root.isConnected, `${what}: the root stays in the document`);
      t.equal(interpreter.listening.has(9), false, what);
      t.equal(root.querySelector("div").data, undefined, what);
      for (const [id, node] of nodes) t.ok(interpreter.nodes.get(id) === node, `${what}: ${id}`);
    }
  });

  add("start_value is the default value of an HTML input and nothing elsewhere", (t) => {
    const { interpreter, root } = t.page();
    const svg = "http://www.w3.org/2000/svg";
    t.equal(
      apply(t, interpreter, (b) => {
        b.element(1, "textarea").text(2, "typed").append(1, [2]).attr(1, "start_value", "x");
        b.element(3, "output").text(4, "out").append(3, [4]).attr(3, "start_value", "y");
        b.element(5, "input").attr(5, "start_value", "z");
        b.element(6, "svg", 1).element(7, "input", 1).attr(7, "start_value", "w");
        b.append(6, [7]).append(0, [1, 3, 5, 6]);
      }),
      null,
    );
    t.equal(
      root.innerHTML,
      '<textarea>typed</textarea><output>out</output><input value="z">' +
        "<svg><input></input></svg>",
    );
    t.equal(root.querySelector("input").value, "z");
    t.equal(root.getElementsByTagNameNS(svg, "input").length, 1);
    t.equal(
      apply(t, interpreter, (b) => b.removeAttr(1, "start_value").removeAttr(5, "start_value")),
      null,
    );
    t.equal(root.querySelector("textarea").value, "typed");
    t.equal(root.querySelector("input").hasAttribute("value"), false);
    for (const id of [2, 4]) t.ok(interpreter.nodes.get(id).isConnected, `node ${id} in the page`);
  });

  // A fresh render of a control without a value shows its default value: the value attribute
  // that start_value gives an input, a textarea's text.
  add("a removed value shows the default value of an input or a textarea", (t) => {
    const { interpreter, root } = t.page();
    const failure = apply(t, interpreter, (b) => {
      b.element(1, "input").attr(1, "value", "x").attr(1, "start_value", "d");
      b.element(2, "textarea").text(3, "t").append(2, [3]).attr(2, "value", "x");
      b.element(4, "input").attr(4, "value", "x").append(0, [1, 2, 4]);
    });
    t.equal(failure, null);
    const [input, textarea, plain] = root.querySelectorAll("input, textarea");
    t.equal(input.value + textarea.value + plain.value, "xxx");
    t.equal(
      apply(t, interpreter, (b) => {
        b.removeAttr(1, "value").attr(1, "start_value", "d");
        b.removeAttr(2, "value").removeAttr(4, "value");
      }),
      null,
    );
    t.equal(input.value, "d", "the input's default");
    t.equal(input.getAttribute("value"), "d");
    t.equal(textarea.value, "t", "the textarea's text");
    t.equal(plain.value, "", "no default");
    // They follow their default from then on, as controls nobody edited, until the user edits.
    t.equal(
      apply(t, interpreter, (b) => b.attr(1, "start_value", "e").setText(3, "u")),
      null,
    );
    t.equal(input.value + textarea.value, "eu", "the new defaults");
    input.value = "typed";
    t.equal(
      apply(t, interpreter, (b) => b.attr(1, "start_value", "f").setText(3, "v")),
      null,
    );
    t.equal(input.value + textarea.value, "typedv", "an edited field keeps its text");
  });

  add("value is a live property only on input, textarea and select", (t) => {
    const { interpreter, root } = t.page();
    const tags = ["li", "progress", "meter", "option", "data", "button", "output"];
    const failure = apply(t, interpreter, (b) => {
      b.element(1, "ol");
      tags.forEach((tag, i) => b.element(10 + i, tag).attr(10 + i, "value", "abc"));
      b.append(1, [10]).append(0, [1, ...tags.slice(1).map((_, i) => 11 + i)]);
      b.element(30, "input").attr(30, "type", "file").attr(30, "value", "x");
      b.element(31, "textarea").attr(31, "value", "live").append(0, [30, 31]);
    });
    t.equal(failure, null);
    const attrs = tags.map((tag) => root.querySelector(tag).getAttribute("value"));
    t.equal(attrs.join(), tags.map(() => "abc").join());
    t.equal(root.querySelector("output").textContent, "");
    t.equal(root.querySelector("textarea").value, "live");
    t.equal(
      apply(t, interpreter, (b) => tags.forEach((_, i) => b.removeAttr(10 + i, "value"))),
      null,
    );
    for (const tag of tags) t.equal(root.querySelector(tag).hasAttribute("value"), false, tag);
    t.equal(root.querySelector("li").outerHTML, "<li></li>");
  });

  add("checked and selected false clear the live state", (t) => {
    const { interpreter, root } = t.page();
    apply(t, interpreter, (b) => {
      b.element(1, "input").attr(1, "type", "checkbox").attr(1, "checked");
      b.element(2, "select").element(3, "option").element(4, "option").attr(4, "selected");
      b.append(2, [3, 4]).append(0, [1, 2]);
    });
    const [box, select] = [root.querySelector("input"), root.querySelector("select")];
    t.equal(box.checked, true);
    t.equal(select.selectedIndex, 1);
    apply(t, interpreter, (b) => b.removeAttr(1, "checked").removeAttr(4, "selected"));
    t.equal(box.checked, false);
    t.equal(select.selectedIndex, 0);
  });

  add(
    "script elements, handler attributes, frame documents and javascript: URLs are refused",
    (t) => {
      const rows = [
        ["script", (b) => b.element(5, "script").append(1, [5]), /script element/],
        ["SVG script", (b) => b.element(5, "script", 1).append(1, [5]), /script element/],
        ["capital SCRIPT", (b) => b.element(5, "SCRIPT").append(1, [5]), /script element/],
        // createElementNS makes a script element of a prefixed name.
        [
          "prefixed SVG script",
          (b) =>
            b.element(5, "x:script", 1).text(7, "window.ran = 1").append(5, [7]).append(2, [5]),
          /script element/,
        ],
        [
          "svg:script with a data: address",
          (b) => {
            b.element(5, "svg:Script", 1).attr(5, "href", "data:text/javascript,window.ran=1");
            b.append(2, [5]);
          },
          /script element/,
        ],
        ["onclick", (b) => b.attr(1, "onclick", "window.ran = 1"), /handler attribute/],
        ["ONLOAD", (b) => b.attr(1, "ONLOAD", "window.ran = 1"), /handler attribute/],
        ["SVG onload", (b) => b.attr(2, "onload", "window.ran = 1"), /handler attribute/],
        // A frame runs the document it is given; a javascript: URL runs where it is loaded.
        ["srcdoc", (b) => b.attr(1, "srcdoc", "<script>parent.ran = 1</script>"), /"srcdoc"/],
        ["SrcDoc", (b) => b.attr(1, "SrcDoc", ""), /"SrcDoc"/],
        ["src", (b) => b.attr(1, "src", "javascript:parent.ran = 1"), /javascript: URL in "src"/],
        ["spaced HREF", (b) => b.attr(1, "HREF", " \u0001JavaScr\tipt:x()"), /URL in "HREF"/],
        ["action", (b) => b.attr(1, "action", "javascript:x()"), /URL in "action"/],
        ["formaction", (b) => b.attr(1, "formaction", "\njavascript:x()"), /URL in "formaction"/],
        ["data", (b) => b.attr(1, "data", "javascript:x()"), /URL in "data"/],
        ["SVG href", (b) => b.attr(2, "href", "javascript:x()"), /URL in "href"/],
      ];
      for (const [what, bad, error] of rows) {
        const { interpreter, root } = t.page();
        apply(t, interpreter, (b) => {
          b.element(1, "div").element(2, "svg", 1).append(1, [2]).append(0, [1]);
        });
        const failure = apply(t, interpreter, (b) => {
          bad(b);
          b.text(6, "after").append(1, [6]);
        });
        t.ok(failure && error.test(failure.message), `${what}: ${failure && failure.message}`);
        t.equal(root.innerHTML, "<div><svg></svg>after</div>", what);
        root.querySelector("div").click();
        t.equal(window.ran, undefined, what);
      }
      // Names and values that only look alike pass.
      const { interpreter, root } = t.page();
      const alike = [
        ["data-src", "javascript:"],
        ["href", "https://x/javascript:"],
        ["src", "java script:"],
        ["srcdocs", "x"],
      ];
      const alikeTags = [
        ["x:scripts", 1],
        ["script:x", 1],
        ["noscript", 0],
      ];
      const failure = apply(t, interpreter, (b) => {
        b.element(1, "a").append(0, [1]);
        for (const [name, value] of alike) b.attr(1, name, value);
        alikeTags.forEach(([tag, svg], i) => b.element(10 + i, tag, svg).append(1, [10 + i]));
      });
      t.equal(failure, null);
      for (const [name, value] of alike) t.equal(root.firstChild.getAttribute(name), value, name);
      t.equal(root.firstChild.children.length, alikeTags.length, "look-alike tags");
    },
  );

  // Hostile markup beside the script rules: each row makes element 5 and gives it one refused
  // attribute inside <div><svg><a href="#top"></a></svg></div>; the refusal names it, the rest
  // of the batch applies, and the element is there without it. Then markup that only looks
  // alike, kept as it was asked for.
  function refusesAndKeeps(t, refused, kept) {
    for (const [what, tag, svg, name, value, why] of refused) {
      const { interpreter, root } = t.page();
      apply(t, interpreter, (b) => {
        b.element(1, "div").element(2, "svg", 1).element(3, "a", 1).attr(3, "href", "#top");
        b.append(2, [3]).append(1, [2]).append(0, [1]);
      });
      const failure = apply(t, interpreter, (b) => {
        b.element(5, tag, svg ? 1 : 0)
          .attr(5, name, value)
          .append(svg ? 3 : 1, [5]);
        b.text(6, "after").append(1, [6]);
      });
      // An SVG element's local name drops the prefix; an HTML one is lower case.
      const local = svg ? tag.slice(tag.lastIndexOf(":") + 1) : tag.toLowerCase();
      const said = `the attribute "${name}" of <${local}>: ${why}`;
      t.ok(failure && failure.message.includes(said), `${what}: ${failure && failure.message}`);
      const made = svg ? root.querySelector("a").firstChild : root.firstChild.childNodes[1];
      t.equal(made.attributes.length, 0, what);
      t.equal(root.firstChild.lastChild.textContent, "after", what);
      t.equal(window.ran, undefined, what);
    }
    for (const [what, tag, svg, name, value] of kept) {
      const { interpreter, root } = t.page();
      const failure = apply(t, interpreter, (b) => {
        b.element(1, "svg", 1)
          .element(5, tag, svg ? 1 : 0)
          .attr(5, name, value);
        b.append(svg ? 1 : 0, [5]).append(0, [1]);
      });
      t.equal(failure, null, what);
      const made = svg ? root.firstChild.firstChild : root.firstChild;
      t.equal(made.getAttribute(name), value, what);
    }
  }

  add("animations set no address attribute and no script URL", (t) => {
    const url = "an animation of a URL";
    const script = "a javascript: URL in an animation";
    refusesAndKeeps(
      t,
      [
        ["set href", "set", true, "attributeName", "href", url],
        ["xlink:href", "animate", true, "attributeName", "xlink:href", url],
        ["spaced, cased", "animateTransform", true, "attributeName", " HREF\n", url],
        ["motion src", "animateMotion", true, "attributeName", "src", url],
        ["any prefix", "set", true, "attributeName", "x:action", url],
        ["to", "set", true, "to", "javascript:parent.ran=1", script],
        ["in values", "animate", true, "values", "#a; jAvA\tscript:parent.ran=1", script],
        ["from", "animate", true, "from", " javascript:parent.ran=1", script],
        ["by", "animate", true, "by", "javascript:", script],
        ["outside svg", "set", false, "attributeName", "href", url],
        ["prefixed set", "svg:set", true, "attributeName", "href", url],
        ["prefixed animate", "x:animate", true, "to", "javascript:parent.ran=1", script],
      ],
      [
        ["a colour", "animate", true, "attributeName", "fill"],
        ["a look-alike name", "set", true, "attributeName", "data-href"],
        ["an address as text", "animate", true, "values", "https://x/javascript:"],
        ["not an animation", "rect", true, "to", "javascript:"],
        ["a prefixed look-alike", "x:settle", true, "attributeName", "href"],
      ],
    );
  });

  add("frames load no data: URL", (t) => {
    const doc = "data:text/html,<script>parent.ran=1</script>";
    const why = "a data: URL in a frame";
    refusesAndKeeps(
      t,
      [
        ["iframe", "iframe", false, "src", doc, why],
        ["cased, spaced", "IFRAME", false, "SRC", " \tDaTa:text/html,x", why],
        ["frame", "frame", false, "src", doc, why],
        ["object", "object", false, "data", doc, why],
        ["embed", "embed", false, "src", "data:image/svg+xml,<svg/>", why],
      ],
      // The window shows its QR code as a data: image.
      [
        ["image", "img", false, "src", "data:image/png;base64,AAAA"],
        ["object's type", "object", false, "type", "data:x"],
        ["a frame's own address", "iframe", false, "src", "about:blank"],
      ],
    );
  });

  // A data: document that a link, a form or a submit button opens runs where it lands: in a
  // frame that the element's target, a form's target or a base's target names.
  add("links and forms open no data: URL", (t) => {
    const doc = "data:text/html,<script>parent.ran=1</script>";
    const why = "a data: URL to open";
    refusesAndKeeps(
      t,
      [
        ["link", "a", false, "href", doc, why],
        ["cased, spaced", "A", false, "HREF", "\n DATA:text/html,x", why],
        ["area", "area", false, "href", doc, why],
        ["base", "base", false, "href", doc, why],
        ["form", "form", false, "action", doc, why],
        ["button", "button", false, "formaction", doc, why],
        ["image input", "input", false, "formaction", doc, why],
        ["svg link", "a", true, "href", doc, why],
        ["svg xlink", "a", true, "xlink:href", doc, why],
        ["prefixed svg link", "svg:a", true, "href", doc, why],
        ["long prefix on an svg link", "a", true, "averylongprefix:href", doc, why],
      ],
      [
        ["a link's address", "a", false, "href", "https://x/data:"],
        ["a target", "a", false, "target", "f"],
        ["a frame's name", "iframe", false, "name", "f"],
        ["a look-alike name", "a", false, "data-href", "data:text/html,x"],
        ["a form's other field", "form", false, "target", "data:"],
        ["not a navigation", "link", false, "href", "data:text/css,p{}"],
        ["svg image", "image", true, "href", "data:image/png;base64,AAAA"],
        ["a long look-alike name", "a", true, "data-averylonghref", "data:text/html,x"],
      ],
    );
  });

  add("meta elements take no http-equiv", (t) => {
    const why = "a meta refresh";
    refusesAndKeeps(
      t,
      [
        ["refresh", "meta", false, "http-equiv", "0;url=data:text/html,x", why],
        ["cased", "META", false, "HTTP-EQUIV", "Refresh", why],
        ["a policy", "meta", false, "http-equiv", "content-security-policy", why],
      ],
      [
        ["a name", "meta", false, "name", "viewport"],
        ["elsewhere", "div", false, "http-equiv", "refresh"],
      ],
    );
  });

  // A link activation is stopped in the page and passed to the shell only for http, https and
  // mailto addresses; a middle click counts, a right click does not.
  add("link activations go to the shell through one rule", (t) => {
    const rows = [
      ["click", "https://example.org/x", 0, "https://example.org/x"],
      ["auxclick", "https://example.org/y", 1, "https://example.org/y"],
      ["auxclick", "https://example.org/z", 2, null],
      ["click", "mailto:a@example.org", 0, "mailto:a@example.org"],
      ["click", "javascript:window.ran=1", 0, null],
      ["auxclick", "javascript:window.ran=1", 1, null],
      ["click", "data:text/html,x", 0, null],
      ["click", "file:///etc/passwd", 0, null],
      ["click", "", 0, null],
    ];
    for (const [type, href, button, opened] of rows) {
      const { bridge, root, messages } = t.bridge();
      // Set by the page, as a script may: a batch gives no javascript: URL.
      apply(t, bridge, (b) => {
        b.element(1, "a").element(2, "b").text(3, "go");
        b.append(2, [3]).append(1, [2]).append(0, [1]);
      });
      root.querySelector("a").setAttribute("href", href);
      const event = new MouseEvent(type, { bubbles: true, cancelable: true, button });
      root.querySelector("b").dispatchEvent(event);
      const what = `${type} ${button} ${href}`;
      t.equal(event.defaultPrevented, true, what);
      t.equal(
        JSON.stringify(messages),
        JSON.stringify(opened ? [["browser_open", opened]] : []),
        what,
      );
    }
  });

  add("a link in SVG goes through the same rule", (t) => {
    const { bridge, root, messages } = t.bridge();
    apply(t, bridge, (b) => {
      b.element(1, "svg", 1).element(2, "a", 1).attr(2, "href", "https://example.org/s");
      b.element(3, "rect", 1).append(2, [3]).append(1, [2]).append(0, [1]);
    });
    const event = new MouseEvent("click", { bubbles: true, cancelable: true });
    root.querySelector("rect").dispatchEvent(event);
    t.equal(event.defaultPrevented, true);
    t.equal(JSON.stringify(messages), JSON.stringify([["browser_open", "https://example.org/s"]]));
  });

  // An image map's area is a link like any other: held in the page, opened by the shell only
  // for http, https and mailto addresses.
  add("an area of an image map goes through the same rule", (t) => {
    const rows = [
      ["https://example.org/m", "https://example.org/m"],
      ["data:text/html,<script>parent.ran=1</script>", null],
    ];
    for (const [href, opened] of rows) {
      const { bridge, root, messages } = t.bridge();
      apply(t, bridge, (b) => {
        b.element(1, "map").attr(1, "name", "m").element(2, "area").attr(2, "shape", "default");
        b.append(1, [2]).append(0, [1]);
      });
      // Set by the page, as a script may: a batch gives no data: URL to open.
      const area = root.querySelector("area");
      area.setAttribute("href", href);
      const event = new MouseEvent("click", { bubbles: true, cancelable: true });
      area.dispatchEvent(event);
      t.equal(event.defaultPrevented, true, href);
      t.equal(
        JSON.stringify(messages),
        JSON.stringify(opened ? [["browser_open", opened]] : []),
        href,
      );
    }
  });

  // In the real engines a document's named elements (img, form, embed and iframe by name, an
  // object by id too) stand in front of its own properties, methods and base address included.
  // jsdom has no such names: there the case puts the elements in front of them itself.
  add("elements named after the document's methods and base address shadow none of them", (t) => {
    // Made first: the test's own document calls meet the names too.
    const { interpreter, root } = t.page();
    const { bridge, root: links, messages } = t.bridge();
    const names = [
      ["img", "name", "createElement"],
      ["object", "id", "createTextNode"],
      ["form", "name", "createElementNS"],
      ["embed", "name", "createComment"],
      ["iframe", "name", "createDocumentFragment"],
      ["img", "name", "baseURI"],
    ];
    let failure = apply(t, interpreter, (b) => {
      names.forEach(([tag, attr, name], i) => b.element(i + 1, tag).attr(i + 1, attr, name));
      b.append(
        0,
        names.map((_, i) => i + 1),
      );
    });
    t.equal(failure, null);
    const shadows = (name) => Object.getOwnPropertyDescriptor(document, name) !== undefined;
    const byHand = names.filter(([, , name]) => !shadows(name));
    for (const [tag, , name] of byHand)
      Object.defineProperty(document, name, {
        value: root.querySelector(tag),
        configurable: true,
      });
    try {
      for (const [, , name] of names) t.ok(shadows(name), `${name} shadowed`);
      failure = apply(t, interpreter, (b) => {
        b.element(20, "p").text(21, "text").placeholder(22).element(23, "svg", 1);
        b.element(24, "circle", 1).append(23, [24]).append(20, [21, 22, 23]).append(0, [20]);
      });
      t.equal(failure, null, "edit by edit");
      t.equal(
        root.querySelector("p").outerHTML,
        "<p>text<!--placeholder--><svg><circle></circle></svg></p>",
      );

      let parsed = 0;
      const fromMarkup = interpreter.applyRunFromMarkup.bind(interpreter);
      interpreter.applyRunFromMarkup = (...args) => {
        const done = fromMarkup(...args);
        if (done) parsed += 1;
        return done;
      };
      failure = apply(t, interpreter, (b) => {
        const items = [];
        for (let i = 0; i < 80; ++i) {
          const id = 100 + 2 * i;
          b.element(id, "li")
            .text(id + 1, `item ${i}`)
            .append(id, [id + 1]);
          items.push(id);
        }
        b.element(30, "ul").append(30, items).append(0, [30]);
      });
      t.equal(failure, null, "through the parser");
      t.equal(parsed, 1, "runs built through the parser");
      t.equal(root.querySelectorAll("ul > li").length, 80);
      t.equal(root.querySelector("ul").lastChild.textContent, "item 79");

      apply(t, bridge, (b) => {
        b.element(1, "a").attr(1, "href", "https://example.org/n").element(2, "b").text(3, "go");
        b.append(2, [3]).append(1, [2]).append(0, [1]);
      });
      const event = new MouseEvent("click", { bubbles: true, cancelable: true });
      links.querySelector("b").dispatchEvent(event);
      t.equal(event.defaultPrevented, true);
      t.equal(
        JSON.stringify(messages),
        JSON.stringify([["browser_open", "https://example.org/n"]]),
      );
    } finally {
      for (const [, , name] of byHand) delete document[name];
    }
  });

  function check(condition, message) {
    if (!condition) throw new Error(message);
  }

  // Runs one case on a root element of its own in this page.
  function runPageCase(pageCase) {
    const roots = [];
    const t = {
      page() {
        const root = document.createElement("div");
        document.body.appendChild(root);
        roots.push(root);
        const interpreter = new window.dravik.EditInterpreter();
        interpreter.mount(root);
        return { interpreter, root };
      },
      bridge() {
        const root = document.createElement("div");
        document.body.appendChild(root);
        roots.push(root);
        const bridge = new window.ShellBridge("dravik://index.html", true);
        bridge.initialize(root);
        const messages = [];
        bridge.ipc = {
          postMessage: (text) => {
            const m = JSON.parse(text);
            messages.push([m.method, m.params.href]);
          },
        };
        bridge.postEventSync = () => ({ preventDefault: false });
        return { bridge, root, messages };
      },
      batch: (interpreter) => new window.DravikBatch(interpreter.lastSequence + 1),
      equal(actual, expected, what) {
        const show = (v) => (typeof v === "string" ? JSON.stringify(v) : String(v));
        check(
          actual === expected,
          `${what ? what + ": " : ""}${show(actual)} !== ${show(expected)}`,
        );
      },
      ok: (value, what) => check(!!value, what || "expected a true value"),
      throws(fn, pattern) {
        try {
          fn();
        } catch (e) {
          check(pattern.test(e.message), `the error "${e.message}" does not match ${pattern}`);
          return e;
        }
        throw new Error(`no error matching ${pattern}`);
      },
    };
    try {
      pageCase.run(t);
    } finally {
      for (const root of roots) root.remove();
    }
  }

  // Live state that markup does not show, after each batch of a golden scenario.
  const goldenLive = {
    form: [
      { select: "b", range: "150", box: true },
      { select: "a", range: "120", box: false },
    ],
  };

  // Applies a golden scenario's batches ({batch, html} each) on a root of its own and compares
  // the markup after each with TestDom's.
  // `expected(html)` may adjust TestDom's markup for a serialiser that differs.
  function runGoldenScenario(name, steps, expected = (html) => html) {
    const root = document.createElement("div");
    document.body.appendChild(root);
    try {
      const interpreter = new window.dravik.EditInterpreter();
      interpreter.mount(root);
      steps.forEach(({ batch, html: printed }, i) => {
        const html = expected(printed);
        const sequence = interpreter.applyBatch(batch);
        check(sequence === i + 1, `${name}: batch ${i} has the number ${sequence}`);
        check(
          root.innerHTML === html,
          `${name}: markup after batch ${i}:\n  page:    ${root.innerHTML}\n  TestDom: ${html}`,
        );
        const live = goldenLive[name] && goldenLive[name][i];
        if (!live) return;
        const seen = {
          select: root.querySelector("select").value,
          range: root.querySelector("input[type=range]").value,
          box: root.querySelector("input[type=checkbox]").checked,
        };
        check(
          JSON.stringify(seen) === JSON.stringify(live),
          `${name}: live values after batch ${i}: ${JSON.stringify(seen)}`,
        );
      });
    } finally {
      root.remove();
    }
  }

  // Where two page trees differ, or null: node kinds, names, attributes (in any order: a diffed
  // page may hold them in another order than a fresh one), texts, and the live value and state
  // of every control.
  function treeDifference(a, b, path) {
    if (a.nodeType !== b.nodeType) return `${path}: node type ${a.nodeType} / ${b.nodeType}`;
    if (a.nodeType !== 1)
      return a.data === b.data ? null : `${path}: text ${JSON.stringify([a.data, b.data])}`;
    const name = (n) => `${n.namespaceURI} ${n.localName}`;
    if (name(a) !== name(b)) return `${path}: element ${name(a)} / ${name(b)}`;
    const attrs = (n) => JSON.stringify(Array.from(n.attributes, (x) => [x.name, x.value]).sort());
    if (attrs(a) !== attrs(b)) return `${path}: attributes ${attrs(a)} / ${attrs(b)}`;
    for (const live of ["value", "checked", "selected"])
      if (live in a && a[live] !== b[live])
        return `${path}: ${live} ${JSON.stringify([a[live], b[live]])}`;
    if (a.childNodes.length !== b.childNodes.length)
      return `${path}: ${a.childNodes.length} / ${b.childNodes.length} children`;
    for (let i = 0; i < a.childNodes.length; ++i) {
      const found = treeDifference(a.childNodes[i], b.childNodes[i], `${path}/${i}`);
      if (found) return found;
    }
    return null;
  }

  // Applies a differential scenario's diffed batches ({batch, fresh, html} each) on a root of
  // its own; after each, the markup must be TestDom's, and the page must equal a page that took
  // only the fresh render of the same tree.
  function runDifferentialScenario(name, steps, expected = (html) => html) {
    const root = document.createElement("div");
    const fresh = document.createElement("div");
    document.body.append(root, fresh);
    try {
      const interpreter = new window.dravik.EditInterpreter();
      interpreter.mount(root);
      steps.forEach(({ batch, fresh: full, html }, i) => {
        interpreter.applyBatch(batch);
        check(
          root.innerHTML === expected(html),
          `${name}: markup after batch ${i}:\n  page:    ${root.innerHTML}\n  TestDom: ${html}`,
        );
        fresh.replaceChildren();
        const other = new window.dravik.EditInterpreter();
        other.mount(fresh);
        other.applyBatch(full);
        const difference = treeDifference(root, fresh, "root");
        check(!difference, `${name}: after batch ${i} the diffed page differs at ${difference}`);
      });
    } finally {
      root.remove();
      fresh.remove();
    }
  }

  window.pageCases = cases;
  window.runDifferentialScenario = runDifferentialScenario;
  window.runGoldenScenario = runGoldenScenario;
  window.runPageCase = runPageCase;
})();
