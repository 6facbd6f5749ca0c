// The page's side of pairing and sign-in: what it reads from the address, what it answers, and
// the keys it derives (the server derives them by the same rule; both HMACs meet RFC 4231).
import { test } from "node:test";
import assert from "node:assert/strict";
import { MemoryStorage } from "./memory_storage.mjs";
import { answerChallenge, deviceKey, deviceName, pairingKeyFrom, loadDevice, saveDevice, forgetDevice } from "../../../res/web/signin.js";
import { hmacSha256, toHex, utf8, fromHex } from "../../../res/web/sha256.js";

const KEY = "00112233445566778899aabbccddeeff";
const NONCE = "ab".repeat(32);

test("the pairing key comes from the fragment only in its own form", () => {
  assert.equal(toHex(pairingKeyFrom("#k=" + KEY)), KEY);
  assert.equal(toHex(pairingKeyFrom("#x=1&k=" + KEY.toUpperCase())), KEY);
  for (const bad of ["", "#", "#k=", "#k=" + KEY.slice(1), "#k=" + KEY + "0", "#kk=" + KEY, "#k=" + "g".repeat(32)])
    assert.equal(pairingKeyFrom(bad), null, bad);
});

test("a challenge is answered with the pairing key first, else the device key", () => {
  const pairing = fromHex(KEY);
  const device = { id: "0011223344556677", key: deviceKey(pairing, NONCE) };
  const pair = answerChallenge(NONCE, pairing, device, "Pixel");
  assert.deepEqual(pair, { t: "pair", mac: toHex(hmacSha256(pairing, utf8("pair:" + NONCE))), name: "Pixel" });
  const signIn = answerChallenge(NONCE, null, device, "Pixel");
  assert.deepEqual(signIn, { t: "signin", id: device.id, mac: toHex(hmacSha256(fromHex(device.key), utf8("signin:" + NONCE))) });
  assert.equal(answerChallenge(NONCE, null, null, "Pixel"), null);
});

test("the device key is kept, read back, and a damaged entry counts as none", () => {
  const storage = new MemoryStorage();
  assert.equal(loadDevice(storage), null);
  const device = { id: "aa", key: "cd".repeat(32) };
  saveDevice(storage, device);
  assert.deepEqual(loadDevice(storage), device);
  storage.setItem("tidewhisper.device", "{not json");
  assert.equal(loadDevice(storage), null);
  storage.setItem("tidewhisper.device", JSON.stringify({ id: "aa", key: "nothex" }));
  assert.equal(loadDevice(storage), null);
  saveDevice(storage, device);
  forgetDevice(storage);
  assert.equal(loadDevice(storage), null);
});

test("a device is named after the phone or tablet, not the engine", () => {
  const cases = [
    ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 Mobile/15E148 Safari/604.1", "iPhone"],
    ["Mozilla/5.0 (iPad; CPU OS 16_6 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.6 Mobile/15E148 Safari/604.1", "iPad"],
    ["Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Mobile Safari/537.36", "Pixel 8"],
    ["Mozilla/5.0 (Linux; Android 9; SM-G960F Build/PPR1.180610.011) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/74.0 Mobile Safari/537.36", "SM-G960F"],
    ["Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Mobile Safari/537.36", "Android phone"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36", "X11"],
    ["", "Web browser"],
  ];
  for (const [ua, name] of cases) assert.equal(deviceName(ua), name, ua);
});
