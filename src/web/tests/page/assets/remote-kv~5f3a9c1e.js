// The smallest page that speaks with the remote: every line it receives is kept in
// window.received, a text ping is answered with a pong line, and window.sendLine sends one line.
window.received = [];
window.socketState = "connecting";
const socket = new WebSocket(`ws://${location.host}/ws`);
socket.onopen = () => {
  window.socketState = "open";
};
socket.onclose = () => {
  window.socketState = "closed";
};
socket.onmessage = (event) => {
  window.received.push(event.data);
  if (event.data === "ping") socket.send("pong 1 2 3");
};
window.sendLine = (text) => socket.send(text);
