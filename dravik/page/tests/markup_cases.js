// Cases of the page interpreter building new subtrees through the page's own HTML parser, run in
// jsdom and in every real engine beside page_cases.js (which it follows: it adds its cases to
// `window.pageCases`). Each case applies its batches twice, through the parser and edit by edit,
// and the two pages must agree in every node, id, attribute, live value, listener and refusal.
"use strict";
(() => {
  const cases = window.pageCases;
  const add = (name, run) => cases.push({ name, run });

  // What a page holds: its markup, each node of the table with its place, attributes or text
  // and live values, the listeners, and the events it sent.
  function pageState(interpreter, root, sent, failure) {
    const ids = Array.from(interpreter.nodes, ([id]) => id).sort((a, b) => a - b);
    const nodes = ids.map((id) => {
      const n = interpreter.nodes.get(id);
      // The root's own place is each page's.
      const parent = id === 0 ? null : n.parentNode;
      const shape = [
        id,
        n.nodeType,
        n.nodeName,
        n.namespaceURI,
        parent ? interpreter.idOf(parent) : null,
        parent ? Array.prototype.indexOf.call(parent.childNodes, n) : -1,
      ];
      if (n.nodeType !== 1) shape.push(n.data);
      else {
        shape.push(Array.from(n.attributes, (a) => [a.namespaceURI, a.name, a.value]));
        if (n.localName === "input" || n.localName === "select" || n.localName === "option")
          shape.push(n.value, n.checked, n.selected);
      }
      return shape;
    });
    const listening = Array.from(interpreter.listening, ([id, names]) => [id, [...names].sort()]);
    return JSON.stringify({ html: root.innerHTML, nodes, listening, sent, failure });
  }

  // Applies each batch that `steps` build, once through the parser and once edit by edit, and
  // checks the pages agree after each. Returns how many runs the parser built.
  function bothWays(t, steps) {
    const pages = [true, false].map((parser) => {
      const { interpreter, root } = t.page();
      const sent = [];
      interpreter.postEventSync = (body) => {
        sent.push(JSON.stringify(body));
      };
      let built = 0;
      const fromMarkup = interpreter.applyRunFromMarkup.bind(interpreter);
      interpreter.applyRunFromMarkup = (...args) => {
        const done = parser && fromMarkup(...args);
        if (done) built += 1;
        return done;
      };
      const states = steps.map((build) => {
        const b = t.batch(interpreter);
        build(b);
        let failure = null;
        try {
          interpreter.applyBatch(b.bytes());
        } catch (e) {
          failure = e.message;
        }
        return pageState(interpreter, root, sent, failure);
      });
      return { states, built, root, interpreter };
    });
    pages[0].states.forEach((state, i) => {
      const other = pages[1].states[i];
      let at = 0;
      while (at < state.length && state[at] === other[at]) ++at;
      const near = (text) => text.slice(Math.max(0, at - 60), at + 60);
      t.equal(near(state), near(other), `batch ${i}: through the parser, then edit by edit`);
    });
    return pages[0];
  }

  // `count` rows as the window's lists make them (li.row > span > text, button[title]) from id
  // `first`; returns the rows' ids.
  function rows(b, first, count, label = "row") {
    const out = [];
    for (let k = 0, id = first; k < count; ++k, id += 4) {
      b.element(id, "li").attr(id, "class", "row");
      b.element(id + 1, "span")
        .text(id + 2, `${label} ${k}`)
        .append(id + 1, [id + 2]);
      b.element(id + 3, "button")
        .attr(id + 3, "title", "remove")
        .append(id, [id + 1, id + 3]);
      out.push(id);
    }
    return out;
  }

  add("a large new list is built through the parser and then edited like any other", (t) => {
    const page = bothWays(t, [
      (b) =>
        b
          .element(1, "ul")
          .append(1, rows(b, 2, 30))
          .append(0, [1]),
      (b) => {
        b.setText(4, "renamed").remove(6).before(10, [14]).attr(9, "title", "gone");
        b.attr(1, "class", "list").listen(18, "click");
      },
      (b) => b.append(1, rows(b, 200, 20, "more")),
      (b) => b.remove(1),
    ]);
    t.equal(page.built, 2, "the list and the rows added to it");
    t.equal(page.interpreter.nodes.size, 1, "only the root is left");
  });

  const hostileTexts = [
    '<img src=x onerror="window.ran=1">',
    "</span><script>window.ran=1</script>",
    "&amp; &lt; &#13; &",
    "a\r\nb\rc",
    "nul\0here",
    "",
    "next to",
    "another text",
    "\uFEFFbyte order mark",
    "é ✓ 🎛",
    "<!-- ]]> -->",
  ];
  const hostileValues = [
    '" onmouseover="window.ran=1',
    "'><script>window.ran=1</script>",
    "&quot; &amp;",
    "a\rb\r\nc\td",
    "nul\0",
    "\uFEFFv",
  ];

  add("text and values that read as markup stay text, and handlers stay refused", (t) => {
    const page = bothWays(t, [
      (b) => {
        b.element(1, "div").listen(1, "mounted").listen(1, "resize");
        const kids = [];
        hostileTexts.forEach((text, i) => {
          b.element(10 + i, "span")
            .listen(10 + i, "click")
            .text(30 + i, text);
          kids.push(10 + i);
        });
        // Texts side by side, and one beside a placeholder.
        b.text(50, "left").text(51, "right").placeholder(52).text(53, "after");
        kids.push(50, 51, 52, 53);
        hostileValues.forEach((value, i) => {
          b.element(60 + i, "b")
            .attr(60 + i, "title", value)
            .attr(60 + i, "data-v", value);
          kids.push(60 + i);
        });
        b.element(70, "a").attr(70, "href", "javascript:window.ran=1").attr(70, "class", "l");
        b.element(71, "i").attr(71, "tabIndex", "1").attr(71, "tabindex", "2").attr(71, "x:y", "z");
        b.attr(71, "title", "first").attr(71, "title", "second").attr(71, "style", "color: red");
        b.element(72, "u").attr(72, "onclick", "window.ran=1").attr(72, "class", "after");
        b.element(73, "input").attr(73, "type", "text").attr(73, "start_value", "default");
        b.attr(73, "value", "typed");
        b.element(74, "input").attr(74, "type", "checkbox").attr(74, "checked");
        b.element(75, "select").attr(75, "value", "b");
        b.element(76, "option").attr(76, "value", "a").element(77, "option").attr(77, "value", "b");
        b.append(75, [76, 77]);
        kids.push(70, 71, 72, 73, 74, 75);
        b.append(1, kids);
        b.element(100, "ul")
          .append(100, rows(b, 101, 12))
          .append(0, [1, 100]);
      },
    ]);
    t.equal(page.built, 1);
    for (const span of page.root.querySelectorAll("span")) span.click();
    t.equal(page.root.querySelectorAll("script, img").length, 0, "no element from a text");
    t.equal(window.ran, undefined, "nothing ran");
  });

  add("a large run with more attribute names than a name table has slots keeps them apart", (t) => {
    const page = bothWays(t, [
      (b) => {
        const items = rows(b, 2, 80);
        // More names than the table has slots, so many share one, each given twice in turn.
        for (let i = 0; i < 1100; ++i) {
          b.attr(items[i % 80] + 3, `data-n${i}`, `v${i}`);
          b.attr(items[(i + 7) % 80], `data-n${i}`, `w${i}`);
        }
        b.element(1, "ul").append(1, items).append(0, [1]);
      },
    ]);
    t.equal(page.built, 1);
  });

  add("an SVG subtree is built through the parser with its names as written", (t) => {
    const page = bothWays(t, [
      (b) => {
        b.element(1, "svg", 1).attr(1, "viewBox", "0 0 10 10").attr(1, "class", "plot");
        b.element(2, "defs", 1).element(3, "clipPath", 1).attr(3, "id", "c");
        b.element(4, "rect", 1).attr(4, "width", "5").attr(4, "height", "5").append(3, [4]);
        b.append(2, [3]);
        b.element(5, "g", 1).attr(5, "clip-path", "url(#c)").attr(5, "viewbox", "lower");
        const paths = [];
        for (let i = 0; i < 70; ++i) {
          b.element(10 + i, "path", 1).attr(10 + i, "d", `M0 ${i}L10 ${i}`);
          paths.push(10 + i);
        }
        b.append(5, paths);
        b.element(6, "use", 1).attr(6, "href", "#c").element(7, "a", 1);
        b.attr(7, "xlink:href", "https://example.org/").element(8, "text", 1).text(9, "1 kHz");
        b.append(8, [9]).append(7, [8]).append(1, [2, 5, 6, 7]).append(0, [1]);
      },
    ]);
    t.equal(page.built, 1);
  });

  // What the parser reads into another tree goes edit by edit, rows and all: the parse is
  // thrown away.
  const readOtherwise = [
    ["a div in a p", (b) => b.element(1, "p").element(2, "div").append(1, [2])],
    ["a link in a link", (b) => b.element(1, "a").element(2, "a").append(1, [2])],
    ["an item in an item", (b) => b.element(1, "li").element(2, "li").append(1, [2])],
    ["a row straight in a table", (b) => b.element(1, "table").element(2, "tr").append(1, [2])],
    ["text in a table", (b) => b.element(1, "table").text(2, "loose").append(1, [2])],
    ["a heading in a heading", (b) => b.element(1, "h1").element(2, "h2").append(1, [2])],
    ["an SVG element outside SVG", (b) => b.element(1, "circle", 1)],
    ["an HTML element in SVG", (b) => b.element(1, "svg", 1).element(2, "label").append(1, [2])],
  ];
  // Elements the markup leaves out, and what only the DOM calls can make, go edit by edit; a
  // large run after them is still built.
  const leftOut = [
    ["preformatted text", (b) => b.element(1, "pre").text(2, "\nfirst line").append(1, [2])],
    ["a text area", (b) => b.element(1, "textarea").text(2, "a &amp; b").append(1, [2])],
    ["a style sheet", (b) => b.element(1, "style").text(2, "p{}</style>").append(1, [2])],
    ["a form in a form", (b) => b.element(1, "form").element(2, "form").append(1, [2])],
    ["a template", (b) => b.element(1, "template").element(2, "i").append(1, [2])],
    ["a script", (b) => b.element(1, "script").text(2, "window.ran=1").append(1, [2])],
    ["a child of an input", (b) => b.element(1, "input").text(2, "inside").append(1, [2])],
  ];
  for (const [group, built] of [
    [readOtherwise, 0],
    [leftOut, 1],
  ])
    for (const [what, build] of group)
      add(`${what} goes edit by edit and ends as the edits say`, (t) => {
        const page = bothWays(t, [
          (b) => {
            build(b);
            b.element(500, "ul")
              .append(500, rows(b, 501, 20))
              .append(0, [1, 500]);
          },
        ]);
        t.equal(page.built, built, what);
        t.equal(window.ran, undefined, what);
      });

  // A parser that reads the rows' markup into another tree than the edits make (as an engine's
  // parser with rules of its own would): each parse is thrown away and every batch ends as its
  // edits say, whether the rows are parsed into an empty list, after rows or into a holder.
  const readDifferently = [
    ["a child in an element the edits leave empty", [/<button title="remove">/, "$&<i></i>"]],
    ["an element where the edits put a text", [/row 3/, "<i>$&</i>"]],
    ["a node after the last child the edits give", [/<\/li>/, "<i></i>$&"]],
    ["a node after the last of the run", [/$/, "<i></i>"]],
    ["a node missing", [/<button title="remove"><\/button>/, ""]],
    ["another element than the edits make", [/<span>(row 4)<\/span>/, "<b>$1</b>"]],
    ["a text where the edits put an element", [/<span>(row 5)<\/span>/, "$1"]],
  ];
  for (const [what, [pattern, replacement]] of readDifferently)
    add(`a parse with ${what} is thrown away`, (t) => {
      let changed = 0;
      const alter = (markup) => {
        const other = markup.replace(pattern, replacement);
        if (other !== markup) ++changed;
        return other;
      };
      let owner = Element.prototype;
      while (!Object.getOwnPropertyDescriptor(owner, "innerHTML"))
        owner = Object.getPrototypeOf(owner);
      const innerHTML = Object.getOwnPropertyDescriptor(owner, "innerHTML");
      const insert = Element.prototype.insertAdjacentHTML;
      Object.defineProperty(owner, "innerHTML", {
        ...innerHTML,
        set(markup) {
          innerHTML.set.call(this, alter(markup));
        },
      });
      Element.prototype.insertAdjacentHTML = function (where, markup) {
        insert.call(this, where, alter(markup));
      };
      try {
        const page = bothWays(t, [
          (b) =>
            b
              .element(1, "ul")
              .append(1, rows(b, 2, 30))
              .append(0, [1]),
          (b) => b.append(1, rows(b, 200, 20)),
          (b) => b.before(2, rows(b, 300, 20)),
        ]);
        t.equal(changed, 3, "every parse read differently");
        t.equal(page.built, 0, what);
      } finally {
        Object.defineProperty(owner, "innerHTML", innerHTML);
        Element.prototype.insertAdjacentHTML = insert;
      }
    });

  add("a tree deeper than the parsers keep goes edit by edit", (t) => {
    const page = bothWays(t, [
      (b) => {
        for (let i = 1; i <= 300; ++i) b.element(i, "div");
        for (let i = 299; i >= 1; --i) b.append(i, [i + 1]);
        b.append(0, [1]);
      },
    ]);
    t.equal(page.built, 0);
  });

  add("new nodes in any order of edits, with ids that do not follow one another", (t) => {
    const page = bothWays(t, [
      (b) => {
        // Children made before their parent, and the parent's attribute after their append.
        const spans = [];
        for (let i = 0; i < 70; ++i) {
          b.element(1000 + 3 * i, "span").text(1001 + 3 * i, `s${i}`);
          b.append(1000 + 3 * i, [1001 + 3 * i]);
          spans.push(1000 + 3 * i);
        }
        b.element(5, "div").append(5, spans.reverse()).attr(5, "class", "late").append(0, [5]);
      },
      (b) => b.remove(1000).setText(1004, "kept").after(1006, [1009]),
    ]);
    t.equal(page.built, 1);
  });

  add("new rows go into a list that has rows, before a row and in place of one", (t) => {
    const page = bothWays(t, [
      (b) =>
        b
          .element(1, "ul")
          .append(1, rows(b, 2, 2, "old"))
          .append(0, [1]),
      (b) => b.append(1, rows(b, 100, 20, "end")),
      (b) => b.before(2, rows(b, 300, 20, "start")),
      (b) => b.replace(6, rows(b, 500, 20, "instead")),
      (b) =>
        b
          .reset()
          .element(1, "ul")
          .append(1, rows(b, 2, 20, "rebuilt"))
          .append(0, [1]),
    ]);
    t.equal(page.built, 4, "every large run after the first batch");
  });
})();
