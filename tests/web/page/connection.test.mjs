// The page's connection, over a stand-in WebSocket and clock: a connection that has heard nothing
// for 15 s is given up and made again, a live one is pinged, and a browser that paired already
// signs in with its own key when it opens an old pairing address.
import { test } from "node:test";
import assert from "node:assert/strict";
import { MemoryStorage } from "./memory_storage.mjs";

class FakeSocket {
  static made = [];
  constructor(url) {
    this.url = url;
    this.sent = [];
    this.closed = false;
    this.readyState = 1;
    FakeSocket.made.push(this);
  }
  send(text) {
    this.sent.push(JSON.parse(text));
  }
  close() {
    this.closed = true;
  }
  hear(message) {
    this.onmessage({ data: JSON.stringify(message) });
  }
}
FakeSocket.OPEN = 1;
globalThis.WebSocket = FakeSocket;
globalThis.document = { addEventListener() {}, hidden: false };
const { Connection } = await import("../../../res/web/connection.js");
const { deviceKey, saveDevice } = await import("../../../res/web/signin.js");

const KEY = Uint8Array.from({ length: 16 }, (_, i) => i);
const NONCE = "ab".repeat(32);

function connect({ storage = new MemoryStorage(), pairingKey = KEY } = {}) {
  FakeSocket.made = [];
  const clock = { t: 0 };
  const states = [];
  const connection = new Connection({
    url: "ws://pc/ws", storage, pairingKey, name: "phone", now: () => clock.t,
    onState: (name) => states.push(name),
  });
  connection.open();
  return { connection, clock, states, storage };
}

test("a silent connection is given up after 15 s; a live one is pinged", () => {
  const { connection, clock, states } = connect();
  const socket = FakeSocket.made[0];
  socket.hear({ t: "challenge", nonce: NONCE });
  socket.hear({ t: "ready", id: "d1", paired: true });
  assert.equal(states.at(-1), "connected");

  clock.t = 5000;
  connection.check();
  assert.deepEqual(socket.sent.at(-1), { t: "ping" });
  socket.hear({ t: "pong" });

  clock.t = 5000 + 14000;
  connection.check();
  assert.equal(socket.closed, false, "heard within 15 s");

  clock.t = 5000 + 16000;
  connection.check();
  assert.equal(socket.closed, true);
  assert.equal(states.at(-1), "waiting", "reconnecting");
  assert.equal(connection.ready, false);
});

test("an old pairing address in a browser that paired already signs in with its own key", () => {
  const storage = new MemoryStorage();
  saveDevice(storage, { id: "d1", key: deviceKey(KEY, NONCE) });
  const { states } = connect({ storage, pairingKey: Uint8Array.from({ length: 16 }, () => 7) });
  const first = FakeSocket.made[0];
  first.hear({ t: "challenge", nonce: NONCE });
  assert.equal(first.sent[0].t, "pair");
  first.hear({ t: "refused", why: "no pairing key", then: "pair" });
  first.onclose();
  assert.equal(FakeSocket.made.length, 2, "opened again at once");
  const second = FakeSocket.made[1];
  second.hear({ t: "challenge", nonce: NONCE });
  assert.equal(second.sent[0].t, "signin");
  assert.equal(second.sent[0].id, "d1");
  second.hear({ t: "ready", id: "d1", paired: false });
  assert.equal(states.at(-1), "connected");
});

test("a refused sign-in with nothing else to try stops and says so", () => {
  const storage = new MemoryStorage();
  saveDevice(storage, { id: "d1", key: deviceKey(KEY, NONCE) });
  const { states, storage: kept } = connect({ storage, pairingKey: null });
  const socket = FakeSocket.made[0];
  socket.hear({ t: "challenge", nonce: NONCE });
  socket.hear({ t: "refused", why: "forgotten", then: "forget" });
  socket.onclose();
  assert.equal(FakeSocket.made.length, 1);
  assert.equal(states.at(-1), "refused");
  assert.equal(kept.getItem("tidewhisper.device"), null, "its key is forgotten");
});
