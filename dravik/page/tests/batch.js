// Writes edit batches in the page tests, for cases the C++ writer never produces. A plain
// script, loaded into jsdom and into the real engines' pages alike: it adds `window.DravikBatch`.
"use strict";
(() => {
  const encoder = new TextEncoder();

  class Batch {
    constructor(sequence = 1) {
      this.out = [0x44, 1, sequence & 0xff, (sequence >> 8) & 0xff, (sequence >> 16) & 0xff, 0];
    }
    varint(v) {
      while (v >= 0x80) {
        this.out.push((v % 0x80) | 0x80);
        v = Math.floor(v / 0x80);
      }
      this.out.push(v);
      return this;
    }
    str(s) {
      const b = encoder.encode(s);
      this.varint(b.length);
      this.out.push(...b);
      return this;
    }
    list(ids) {
      this.varint(ids.length);
      for (const id of ids) this.varint(id);
      return this;
    }
    op(code, id) {
      this.out.push(code);
      return id === undefined ? this : this.varint(id);
    }
    reset() {
      return this.op(0x01);
    }
    element(id, tag, ns = 0) {
      this.op(0x02, id).str(tag);
      this.out.push(ns);
      return this;
    }
    text(id, s) {
      return this.op(0x03, id).str(s);
    }
    placeholder(id) {
      return this.op(0x04, id);
    }
    attr(id, name, value = "") {
      return this.op(0x05, id).str(name).str(value);
    }
    removeAttr(id, name) {
      return this.op(0x06, id).str(name);
    }
    setText(id, s) {
      return this.op(0x07, id).str(s);
    }
    append(parent, ids) {
      return this.op(0x08, parent).list(ids);
    }
    before(anchor, ids) {
      return this.op(0x09, anchor).list(ids);
    }
    after(anchor, ids) {
      return this.op(0x0a, anchor).list(ids);
    }
    replace(old, ids) {
      return this.op(0x0b, old).list(ids);
    }
    remove(id) {
      return this.op(0x0c, id);
    }
    listen(id, name) {
      return this.op(0x0d, id).str(name);
    }
    unlisten(id, name) {
      return this.op(0x0e, id).str(name);
    }
    bytes() {
      return new Uint8Array(this.out);
    }
  }
  window.DravikBatch = Batch;
})();
