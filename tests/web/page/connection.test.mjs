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

test("a page that loses the PC says so once while it retries, and comes back", (t) => {
  t.mock.timers.enable({ apis: ["setTimeout"] });
  const storage = new MemoryStorage();
  saveDevice(storage, { id: "d1", key: deviceKey(KEY, NONCE) });
  const { states } = connect({ storage, pairingKey: null });
  FakeSocket.made[0].hear({ t: "challenge", nonce: NONCE });
  FakeSocket.made[0].hear({ t: "ready", id: "d1", paired: false });
  FakeSocket.made[0].onclose();
  for (let i = 1; i <= 3; i++) {
    t.mock.timers.tick(5000);
    assert.equal(FakeSocket.made.length, i + 1, "tried again");
    FakeSocket.made[i].onclose();
  }
  t.mock.timers.tick(5000);
  const last = FakeSocket.made.at(-1);
  last.hear({ t: "challenge", nonce: NONCE });
  last.hear({ t: "ready", id: "d1", paired: false });
  assert.deepEqual(states, ["connecting", "connected", "waiting", "connected"]);
});

test("a pairing key arriving later pairs at once, from unpaired or refused", (t) => {
  t.mock.timers.enable({ apis: ["setTimeout", "setInterval"] });
  for (const before of ["unpaired", "refused"]) {
    FakeSocket.made = [];
    const states = [];
    const storage = new MemoryStorage();
    const connection = new Connection({
      url: "ws://pc/ws", storage, pairingKey: before === "refused" ? Uint8Array.from({ length: 16 }, () => 7) : null,
      name: "phone", onState: (name) => states.push(name),
    });
    connection.start();
    if (before === "refused") {
      FakeSocket.made[0].hear({ t: "challenge", nonce: NONCE });
      FakeSocket.made[0].hear({ t: "refused", why: "wrong key", then: "pair" });
      FakeSocket.made[0].onclose();
    }
    assert.equal(states.at(-1), before);
    const made = FakeSocket.made.length;
    connection.pairWith(KEY);
    assert.equal(FakeSocket.made.length, made + 1, "a new attempt at once");
    const socket = FakeSocket.made.at(-1);
    socket.hear({ t: "challenge", nonce: NONCE });
    assert.equal(socket.sent[0].t, "pair");
    socket.hear({ t: "ready", id: "d2", paired: true });
    assert.deepEqual(states.slice(-2), ["connecting", "connected"]);
    assert.equal(JSON.parse(storage.getItem("tidewhisper.device")).id, "d2");
  }
});

test("a new key while connected drops the old connection and pairs with the new", () => {
  const { connection, states } = connect();
  const first = FakeSocket.made[0];
  first.hear({ t: "challenge", nonce: NONCE });
  first.hear({ t: "ready", id: "d1", paired: true });
  connection.pairWith(KEY);
  assert.equal(first.closed, true);
  assert.equal(first.onclose, null, "its closing is not a lost connection");
  assert.deepEqual(states, ["connecting", "connected", "connecting"]);
  assert.equal(connection.ready, false);
});

test("a PC that asks the page to wait says why, and the page tries again in a minute", (t) => {
  t.mock.timers.enable({ apis: ["setTimeout"] });
  for (const [why, text] of [
    ["too many attempts", "Too many attempts; trying again in a minute."],
    ["the device list cannot be read", "The PC asks to wait (the device list cannot be read); trying again in a minute."],
  ]) {
    FakeSocket.made = [];
    const texts = [];
    const storage = new MemoryStorage();
    saveDevice(storage, { id: "d1", key: deviceKey(KEY, NONCE) });
    const connection = new Connection({
      url: "ws://pc/ws", storage, pairingKey: null, name: "phone", onState: (name, said) => texts.push([name, said]),
    });
    connection.open();
    FakeSocket.made[0].hear({ t: "challenge", nonce: NONCE });
    FakeSocket.made[0].hear({ t: "refused", why, then: "wait" });
    FakeSocket.made[0].onclose();
    assert.deepEqual(texts.at(-1), ["waiting", text]);
    assert.notEqual(storage.getItem("tidewhisper.device"), null, "the key is kept");
    t.mock.timers.tick(59000);
    assert.equal(FakeSocket.made.length, 1);
    t.mock.timers.tick(1000);
    assert.equal(FakeSocket.made.length, 2, "tried again");
  }
});
