// The query channel that evaluated scripts use, driven the way the shell's wrapper drives it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { makePage } from "./page.mjs";

const plain = (x) => JSON.parse(JSON.stringify(x));

// The shell's wrapper around a component script (its body as a string literal), as the shell
// writes it for query `id` of page generation `gen`.
function wrapper(id, body, gen = 0) {
  return `(function(){let dravik = window.openQuery(${id}, ${gen});
    const post = (data) => window.ipc.postMessage(JSON.stringify({"method":"query","params":{"id":${id},"generation":${gen},"data":data}}));
    const post_error = (err) => { dravik.close(); post({"data":err,"method":"return_error"}); };
    try{const AsyncFunction = async function () {}.constructor;
      const promise = (new AsyncFunction("dravik", ${JSON.stringify(body)}))(dravik);
      promise.then((result) => { dravik.close(); post({"data":result,"method":"return"}); })
        .catch((err) => post_error(\`Error running JS: \${err}\`));
    }catch(error){post_error(\`Invalid JS: \${error}\`);}})();`;
}

const settle = () => new Promise((r) => setTimeout(r, 10));

test("a script talks with the shell through its query and ends with a result", async () => {
  const window = makePage();
  window.eval(
    wrapper(
      3,
      "let x = await dravik.recv(); let y = await dravik.recv(); dravik.send(x * y); return 'done';",
      2,
    ),
  );
  const query = window.findQuery(3);
  assert.ok(query);
  query.deliver(6);
  query.deliver(7);
  await settle();
  assert.deepEqual(plain(window.ipcMessages), [
    { method: "query", params: { id: 3, generation: 2, data: { method: "send", data: 42 } } },
    { method: "query", params: { id: 3, generation: 2, data: { data: "done", method: "return" } } },
  ]);
  assert.equal(window.findQuery(3), null, "closed after its result");
});

test("values reach recv in order whether they come before or after it waits", async () => {
  const window = makePage();
  const q = window.openQuery(0);
  q.deliver("a");
  const first = q.recv();
  const second = q.recv();
  q.deliver("b");
  assert.deepEqual([await first, await second], ["a", "b"]);
});

test("a script without a return, a failing script and invalid code", async () => {
  const window = makePage();
  window.eval(wrapper(1, "1 + 1;"));
  window.eval(wrapper(2, "throw new Error('boom');"));
  window.eval(wrapper(4, "return (;"));
  await settle();
  const byId = Object.fromEntries(
    plain(window.ipcMessages).map((m) => [m.params.id, m.params.data]),
  );
  assert.deepEqual(byId[1], { method: "return" }, "no data: the shell reads null");
  assert.deepEqual(byId[2], { data: "Error running JS: Error: boom", method: "return_error" });
  assert.equal(byId[4].method, "return_error");
  assert.match(byId[4].data, /^Invalid JS: SyntaxError/);
  assert.equal(window.findQuery(4), null);
  assert.equal(window.findQuery(2), null, "a rejected script lets its channel go too");
});

test("the globals are made once per page", () => {
  const window = makePage();
  const registry = window.finalizationRegistry;
  const slots = window.__query_slots;
  window.eval("window.openQuery(5)");
  assert.equal(window.finalizationRegistry, registry);
  assert.equal(window.__query_slots, slots);
  assert.equal(slots.length, 6);
});
