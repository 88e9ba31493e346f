// dravik query channel: the page side of script evaluation. The shell opens a query per
// evaluated script; the script talks to the shell through it ("dravik.send", "await
// dravik.recv()"), and the shell delivers values into it. Every message names the query's id
// and the page generation the shell opened it for: ids start again on a page loaded after a
// crash, and the generation keeps an old page's answers from a new query. A plain script. The shell calls it
// through fixed names on `window`: `openQuery`, `findQuery`, `__query_slots` and
// `finalizationRegistry`; nothing else leaves it.
"use strict";
(() => {
  // Values in order of arrival; a receiver that finds none waits for the next.
  class Channel {
    constructor() {
      this.pending = [];
      this.waiting = [];
    }
    send(data) {
      if (this.waiting.length) this.waiting.shift()(data);
      else this.pending.push(data);
    }
    recv() {
      if (this.pending.length) return Promise.resolve(this.pending.shift());
      return new Promise((resolve) => this.waiting.push(resolve));
    }
  }

  class QueryParams {
    constructor(id, generation, data) {
      this.id = id;
      this.generation = generation;
      this.data = data;
    }
  }

  class PageQueryChannel {
    constructor(id, generation) {
      this.id = id;
      this.generation = generation;
      this.channel = new Channel();
    }
    send(data) {}
    recv() {
      return this.channel.recv();
    }
    deliver(data) {
      this.channel.send(data);
    }
    close() {
      if (window.__query_slots[this.id] === this) window.__query_slots[this.id] = null;
    }
    shellRecv() {}
  }

  class ShellQueryChannel extends PageQueryChannel {
    send(data) {
      window.ipc.postMessage(
        JSON.stringify({
          method: "query",
          params: new QueryParams(this.id, this.generation, { method: "send", data }),
        }),
      );
    }
  }

  if (!window.__query_slots) window.__query_slots = [];
  if (!window.finalizationRegistry)
    window.finalizationRegistry = new FinalizationRegistry((token) => {
      window.ipc.postMessage(
        JSON.stringify({
          method: "query",
          params: new QueryParams(token.id, token.generation, { method: "drop" }),
        }),
      );
    });

  window.openQuery = (id, generation = 0) => {
    const query = new ShellQueryChannel(id, generation);
    window.__query_slots[id] = query;
    window.finalizationRegistry.register(query, { id, generation });
    return query;
  };
  window.findQuery = (id) => window.__query_slots[id];
})();
