// The shell's own page glue, run right after the page bridge is made. Events that fire once a
// frame, and elements' mounted events, go to the shell without waiting, page errors are reported
// to the shell, and the load handler mounts the interface and opens the edit socket. The index
// page declares `shellPage` ({ rootId, editsUrl, serverKey }) just before this script, in the
// same module.
"use strict";
(() => {
  const bridge = window.pageBridge;

  // A synchronous request blocks the page until the shell answers. Three events fire every
  // frame, and "mounted" once for each new element that listens for it: a batch that draws a
  // long list holds hundreds, and the page would stay blank while it waited for an answer to
  // each. They travel as IPC messages, and their handlers cannot prevent a default action (a
  // new element has none).
  const unanswered = new Set(["resize", "scroll", "mousemove", "mounted"]);
  const postEventSync = bridge.postEventSync.bind(bridge);
  bridge.postEventSync = (body) => {
    if (body && unanswered.has(body.name)) {
      bridge.postShellMessage("user_event", body);
      return undefined;
    }
    return postEventSync(body);
  };

  // The first `limit` UTF-16 code units, one fewer when the cut would split a surrogate pair:
  // half a pair makes the report unreadable on the native side.
  const cut = (text, limit) => {
    if (text.length <= limit) return text;
    const last = text.charCodeAt(limit - 1);
    return text.slice(0, last >= 0xd800 && last <= 0xdbff ? limit - 1 : limit);
  };

  // Each distinct report at most three times, and at most 50 distinct ones. Straight through
  // window.ipc: the bridge takes its IPC handle only at load, and the errors before that are
  // the ones that leave a blank page.
  const reports = new Map();
  const report = (message, location) => {
    try {
      const msg = cut(String(message), 2000);
      const at = cut(location === undefined || location === null ? "" : String(location), 200);
      const key = msg + "@" + at;
      const repeat = (reports.get(key) || 0) + 1;
      if (repeat > 3 || (repeat === 1 && reports.size >= 50)) return;
      reports.set(key, repeat);
      window.ipc.postMessage(JSON.stringify({ method: "js_error", params: { msg, at, repeat } }));
    } catch (e) {
      // A failing reporter must not raise errors of its own.
    }
  };
  window.addEventListener("error", (event) => {
    report(event.message, `${event.filename}:${event.lineno}:${event.colno}`);
  });
  window.addEventListener("unhandledrejection", (event) => {
    const reason = event.reason;
    const stack = reason && reason.stack ? reason.stack : "";
    report(`${reason} ${stack}`, "promise");
  });

  window.onload = () => {
    const root = document.getElementById(shellPage.rootId);
    if (root) {
      bridge.initialize(root);
      bridge.postShellMessage("initialize", {});
    }
    bridge.connectEdits(shellPage.editsUrl, shellPage.serverKey);
  };
})();
