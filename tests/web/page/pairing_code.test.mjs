// The pairing code as typed, and the page's side of the exchange over it against values worked
// out apart from this code (the PC's tests hold the same ones).
import { test } from "node:test";
import assert from "node:assert/strict";
import { makeHalf, normalizeCode, sharedKey } from "../../../res/web/pairing_code.js";
import { toHex } from "../../../res/web/sha256.js";

test("a code is taken in any case, with or without separators", () => {
  const cases = [
    ["K7QM-3TXA", "K7QM3TXA"],
    ["k7qm3txa", "K7QM3TXA"],
    [" k7qm 3txa ", "K7QM3TXA"],
    ["K7QM–3TXA", "K7QM3TXA"], // the dash a phone's keyboard makes of "-"
    ["K7QM-3TX", null], // too short
    ["K7QM-3TXAB", null], // too long
    ["K7QM-3TX0", null], // no 0, 1, I or O in a code
    ["K7QM-3TXI", null],
    ["", null],
  ];
  for (const [typed, code] of cases) assert.equal(normalizeCode(typed), code, typed);
});

test("the exchange gives the key worked out apart", () => {
  const bytes = (from) => Uint8Array.from({ length: 32 }, (_, i) => from + i);
  const page = makeHalf("K7QM3TXA", bytes(1));
  const door = makeHalf("K7QM3TXA", bytes(33));
  assert.equal(page.shared.slice(0, 16), "93e32f4e60a57554");
  assert.equal(door.shared.slice(0, 16), "6982ce12700e7ac4");
  const nonce = "ab".repeat(32);
  assert.equal(toHex(sharedKey(page, door.shared, nonce)),
               "294320375a694a66a82b97da353128be7e94ea21f89aa91550ed483f33f0ac6e");
  // Numbers the PC may not send.
  for (const bad of ["0".repeat(511) + "1", "0".repeat(512), "f".repeat(512), "12", null])
    assert.equal(sharedKey(page, bad, nonce), null, String(bad).slice(0, 8));
});
