// bench.mjs <engine> <data.json>: times the page interpreter in a real engine for bench_page.
// The data hold the batches (base64) and the markup; prints {benchmark name: [ms per iteration]}.
import { readFileSync } from "node:fs";
import { runInPage } from "./engine.mjs";

const [engine, dataFile] = process.argv.slice(2);
const data = JSON.parse(readFileSync(dataFile, "utf8"));

const body = `
const data = window.pageData;
const bytes = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
const [create, reverse, clear, create750] =
  [data.create, data.reverse, data.clear, data.create750].map(bytes);
const times = {
  BM_ApplyCreate3000Rows: [], BM_ApplyReverse3000Rows: [], BM_ApplyClear3000Rows: [],
  BM_ParseHtml3000Rows: [], BM_ParseHtmlTouched3000Rows: [], BM_DomCalls3000Rows: [],
  BM_ApplyCreate750Rows: [],
  BM_ApplyCreate3000RowsInARow: [], BM_ParseHtml3000RowsInARow: [],
};
const rows = (root, count) => {
  const list = document.createElement("ul");
  for (let k = 0; k < count; ++k) {
    const row = document.createElement("li");
    row.setAttribute("class", "row");
    const label = document.createElement("span");
    label.appendChild(document.createTextNode("row " + k));
    const button = document.createElement("button");
    button.setAttribute("title", "remove");
    row.appendChild(label);
    row.appendChild(button);
    list.appendChild(row);
  }
  root.appendChild(list);
};
// Reaches every node under the root from script once, as giving each its id does; their number.
const touch = (root) => {
  let count = 0;
  const open = [];
  for (let n = root.firstChild; ; ) {
    if (n === null) {
      if (open.length === 0) return count;
      n = open.pop().nextSibling;
      continue;
    }
    ++count;
    if (n.firstChild === null) n = n.nextSibling;
    else {
      open.push(n);
      n = n.firstChild;
    }
  }
};
const fresh = () => {
  const root = document.createElement("div");
  document.body.appendChild(root);
  return root;
};
// The first round warms the engine up and is not counted.
for (let i = 0; i <= data.iterations; ++i) {
  const keep = (name, ms) => { if (i > 0) times[name].push(ms); };
  let root = fresh();
  const interpreter = new window.dravik.EditInterpreter();
  interpreter.mount(root);
  let t = performance.now();
  interpreter.applyBatch(create);
  keep("BM_ApplyCreate3000Rows", performance.now() - t);
  t = performance.now();
  interpreter.applyBatch(reverse);
  keep("BM_ApplyReverse3000Rows", performance.now() - t);
  t = performance.now();
  interpreter.applyBatch(clear);
  keep("BM_ApplyClear3000Rows", performance.now() - t);
  root.remove();
  root = fresh();
  t = performance.now();
  root.innerHTML = data.markup;
  keep("BM_ParseHtml3000Rows", performance.now() - t);
  root.remove();
  root = fresh();
  t = performance.now();
  rows(root, 3000);
  keep("BM_DomCalls3000Rows", performance.now() - t);
  if (root.innerHTML !== data.markup) throw new Error("the DOM calls made other rows");
  root.remove();
  root = fresh();
  const small = new window.dravik.EditInterpreter();
  small.mount(root);
  t = performance.now();
  small.applyBatch(create750);
  keep("BM_ApplyCreate750Rows", performance.now() - t);
  root.remove();
  await new Promise((resolve) => setTimeout(resolve, 0));
}
// The parse with every node then reached, in a loop of its own: the script objects it leaves
// would otherwise be collected within the other figures.
for (let i = 0; i <= data.iterations; ++i) {
  const root = fresh();
  const t = performance.now();
  root.innerHTML = data.markup;
  const touched = touch(root);
  if (i > 0) times.BM_ParseHtmlTouched3000Rows.push(performance.now() - t);
  if (touched !== 12001) throw new Error(\`the walk reached \${touched} nodes\`);
  root.remove();
  await new Promise((resolve) => setTimeout(resolve, 0));
}
// Timed from outside the call: ten in a row on fresh roots, each let go, so the time includes
// collecting the garbage each leaves, as a page that renders again and again pays it.
const inARow = {
  BM_ApplyCreate3000RowsInARow: (root) => {
    const interpreter = new window.dravik.EditInterpreter();
    interpreter.mount(root);
    interpreter.applyBatch(create);
  },
  BM_ParseHtml3000RowsInARow: (root) => { root.innerHTML = data.markup; },
};
for (let i = 0; i <= data.iterations; ++i)
  for (const [name, make] of Object.entries(inARow)) {
    const t = performance.now();
    for (let n = 0; n < 10; ++n) {
      const root = fresh();
      make(root);
      root.remove();
    }
    if (i > 0) times[name].push((performance.now() - t) / 10);
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
return JSON.stringify(times);
`;

process.stdout.write(await runInPage(engine, body, data));
