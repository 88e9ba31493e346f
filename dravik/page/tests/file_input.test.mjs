// File inputs: a click asks the shell for the native dialog, and its answer becomes the input's
// files followed by "input" and "change".
import { test } from "node:test";
import assert from "node:assert/strict";
import { makePage } from "./page.mjs";

const base = "dravik://index.html/";
const plain = (x) => JSON.parse(JSON.stringify(x));
const settle = () => new Promise((r) => setTimeout(r, 10));

function pageWithInput(answer, { inForm = true } = {}) {
  const requests = [];
  const window = makePage({
    before(w) {
      w.fetch = (url, options) => {
        requests.push({ url, options });
        return Promise.resolve(answer);
      };
      // jsdom has neither; the page uses only these parts.
      w.DataTransfer = class {
        constructor() {
          this.list = [];
          this.items = { add: (f) => this.list.push(f) };
        }
        get files() {
          return this.list;
        }
      };
    },
  });
  const doc = window.document;
  const root = doc.getElementById("main");
  const bridge = new window.ShellBridge(base, true);
  bridge.postEventSync = () => undefined;
  bridge.initialize(root);
  const input = doc.createElement("input");
  input.type = "file";
  input.name = "take";
  input.setAttribute("accept", ".wav");
  input.setAttribute("multiple", "");
  Object.defineProperty(input, "files", { value: [], writable: true });
  if (inForm) {
    const form = doc.createElement("form");
    const note = doc.createElement("input");
    note.name = "note";
    note.value = "first";
    form.append(note, input);
    root.append(form);
  } else {
    root.append(input);
  }
  bridge.register(7, input);
  const heard = [];
  for (const type of ["input", "change"])
    root.addEventListener(type, (e) => heard.push([type, e.target.files.map((f) => f.name)]));
  return { window, bridge, input, requests, heard };
}

const chosen = {
  ok: true,
  json: () =>
    Promise.resolve({
      target_name: "take",
      values: [
        { key: "note", text: "first", file: null },
        {
          key: "take",
          text: null,
          file: { path: "/home/u/b.wav", size: 4, last_modified: 2900, content_type: "x/y" },
        },
        { key: "take", text: null, file: { path: "/home/u/a.wav", size: 4, last_modified: 0 } },
      ],
    }),
};

test("a click asks the shell with the input's attributes and its form's values", async () => {
  const { window, input, requests, heard } = pageWithInput(chosen);
  input.dispatchEvent(new window.MouseEvent("click", { bubbles: true, cancelable: true }));
  assert.equal(requests.length, 1);
  assert.equal(requests[0].url, base + "/__file_dialog");
  const header = requests[0].options.headers["x-dravik-data"];
  const request = JSON.parse(Buffer.from(header, "base64").toString("utf8"));
  const { values, ...attributes } = plain(request);
  assert.deepEqual(attributes, {
    accept: ".wav",
    multiple: true,
    directory: false,
    event: "change&input",
    target: 7,
    bubbles: true,
    target_name: "take",
  });
  // The form as it stands: the empty input is an empty file entry, which the shell replaces.
  assert.deepEqual(values[0], { key: "note", text: "first" });
  assert.deepEqual([values[1].key, values[1].file.path], ["take", ""]);
  await settle();
  assert.deepEqual(
    input.files.map((f) => [f.name, f.type, f.lastModified]),
    [
      ["/home/u/b.wav", "x/y", 2900],
      ["/home/u/a.wav", "", 0],
    ],
  );
  assert.deepEqual(heard, [
    ["input", ["/home/u/b.wav", "/home/u/a.wav"]],
    ["change", ["/home/u/b.wav", "/home/u/a.wav"]],
  ]);
});

test("outside a form the request carries no values", () => {
  const { window, input, requests } = pageWithInput(chosen, { inForm: false });
  input.dispatchEvent(new window.MouseEvent("click", { bubbles: true, cancelable: true }));
  const header = requests[0].options.headers["x-dravik-data"];
  assert.deepEqual(JSON.parse(Buffer.from(header, "base64").toString("utf8")).values, []);
});

test("a click the interface prevented opens nothing; a refused request changes nothing", async () => {
  const prevented = pageWithInput(chosen);
  prevented.input.addEventListener("click", (e) => e.preventDefault());
  prevented.input.dispatchEvent(
    new prevented.window.MouseEvent("click", { bubbles: true, cancelable: true }),
  );
  assert.equal(prevented.requests.length, 0);

  const refused = pageWithInput({ ok: false, json: () => Promise.reject(new Error("no")) });
  refused.input.dispatchEvent(
    new refused.window.MouseEvent("click", { bubbles: true, cancelable: true }),
  );
  await settle();
  assert.equal(refused.requests.length, 1);
  assert.deepEqual(refused.heard, []);
  assert.deepEqual(refused.input.files, []);
});
