// The page's playout clock and sound message parsing, with a clock of the test's own.
import { test } from "node:test";
import assert from "node:assert/strict";
import { PlayoutClock, parseSound } from "../../../res/web/jitter.js";

const PIECE = 0.01; // 10 ms pieces

test("pieces that arrive on time play back to back, the first one target ahead", () => {
  const clock = new PlayoutClock();
  const starts = [];
  for (let i = 0; i < 5; i++) starts.push(clock.place(1 + i * PIECE, PIECE));
  assert.ok(Math.abs(starts[0] - 1.06) < 1e-9);
  for (let i = 1; i < 5; i++) assert.ok(Math.abs(starts[i] - starts[i - 1] - PIECE) < 1e-9);
  assert.equal(clock.underruns, 0);
});

test("an underrun grows the target up to its bound", () => {
  const clock = new PlayoutClock();
  let now = 0;
  clock.place(now, PIECE);
  for (let i = 0; i < 6; i++) {
    now += 1; // far later than the queued sound: an underrun each time
    const start = clock.place(now, PIECE);
    assert.ok(Math.abs(start - now - clock.target) < 1e-9);
  }
  assert.equal(clock.underruns, 6);
  assert.equal(clock.target, 0.12);
});

test("a burst far ahead of the buffer is dropped, so the delay comes back down", () => {
  const clock = new PlayoutClock();
  const now = 5;
  let placed = 0;
  for (let i = 0; i < 100; i++) if (clock.place(now, PIECE) !== null) placed++;
  assert.ok(clock.ahead(now) <= clock.target + clock.slack + PIECE + 1e-9);
  assert.ok(clock.dropped > 0);
  assert.equal(placed + clock.dropped, 100);
});

test("the target shrinks back while the sound flows calmly", () => {
  const clock = new PlayoutClock();
  clock.target = clock.maxTarget;
  let now = 0;
  for (let i = 0; i < 6000; i++, now += PIECE) clock.place(now, PIECE);
  assert.ok(clock.target < clock.maxTarget, String(clock.target));
  assert.ok(clock.target >= clock.minTarget);
});

test("a sound message is the sequence then 16-bit stereo frames", () => {
  const buffer = new ArrayBuffer(4 + 8);
  const view = new DataView(buffer);
  view.setUint32(0, 0xfffffffe, true);
  view.setInt16(4, -32768, true);
  view.setInt16(6, 16384, true);
  view.setInt16(8, 32767, true);
  view.setInt16(10, 0, true);
  const { sequence, left, right } = parseSound(buffer);
  assert.equal(sequence, 0xfffffffe);
  assert.deepEqual(Array.from(left), [-1, 32767 / 32768]);
  assert.deepEqual(Array.from(right), [0.5, 0]);
});
