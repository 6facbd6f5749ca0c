// The worklet path's audio-thread side, run under Node with the worklet scope's globals stood in
// for: pieces play back to back at the playout clock's frames, an underrun leaves silence and
// starts again further ahead, and a reset drops what was queued.
import { test } from "node:test";
import assert from "node:assert/strict";

const RATE = 44100;
const BLOCK = 128;
let registered = null;
globalThis.sampleRate = RATE;
globalThis.currentFrame = 0;
globalThis.AudioWorkletProcessor = class {
  constructor() {
    this.port = { posted: [], postMessage(m) { this.posted.push(m); } };
  }
};
globalThis.registerProcessor = (name, processor) => {
  registered = { name, processor };
};
await import("../../../res/web/playout_worklet.js");

// A piece of `frames` frames whose samples count up from `from` (left) and down (right).
function piece(from, frames) {
  const left = new Float32Array(frames);
  const right = new Float32Array(frames);
  for (let i = 0; i < frames; i++) {
    left[i] = from + i;
    right[i] = -(from + i);
  }
  return { left, right };
}

// Renders `blocks` blocks from the current frame on; returns the left and right output.
function render(player, blocks) {
  const left = [];
  const right = [];
  for (let b = 0; b < blocks; b++) {
    const out = [new Float32Array(BLOCK), new Float32Array(BLOCK)];
    assert.equal(player.process([], [out]), true);
    left.push(...out[0]);
    right.push(...out[1]);
    globalThis.currentFrame += BLOCK;
  }
  return { left, right };
}

function fresh() {
  globalThis.currentFrame = 1000 * BLOCK;
  return new registered.processor();
}

test("registers under the name the page asks for", () => {
  assert.equal(registered.name, "tidewhisper-playout");
});

test("pieces play back to back, the first one 60 ms after it arrived", () => {
  const player = fresh();
  const start = globalThis.currentFrame;
  const target = Math.round(0.06 * RATE);
  for (let i = 0; i < 4; i++) player.port.onmessage({ data: piece(i * 441, 441) });
  const { left, right } = render(player, Math.ceil((target + 4 * 441) / BLOCK) + 2);
  for (let f = 0; f < target; f++) assert.equal(left[f], 0, `silence before the target, frame ${f}`);
  for (let f = 0; f < 4 * 441; f++) {
    assert.equal(left[target + f], f, `left frame ${f}`);
    assert.equal(right[target + f], -f, `right frame ${f}`);
  }
  assert.equal(left[target + 4 * 441], 0, "silence once the sound runs out");
  assert.ok(start + target + 4 * 441 <= globalThis.currentFrame);
});

test("after an underrun the sound starts again further ahead", () => {
  const player = fresh();
  player.port.onmessage({ data: piece(1, 441) });
  render(player, 40); // 5120 frames: the piece is played and the queue has run dry
  player.port.onmessage({ data: piece(1, 441) });
  const { left } = render(player, 40);
  const first = left.findIndex((v) => v !== 0);
  assert.equal(first, Math.round(0.08 * RATE), "the target grew by 20 ms");
  assert.equal(player.clock.underruns, 1);
});

test("a reset drops what was queued", () => {
  const player = fresh();
  player.port.onmessage({ data: piece(1, 441) });
  player.port.onmessage({ data: { reset: true } });
  const { left } = render(player, 40);
  assert.ok(left.every((v) => v === 0));
});

test("tells the page how far ahead the sound is queued", () => {
  const player = fresh();
  player.port.onmessage({ data: piece(1, 4410) });
  render(player, 1);
  const report = player.port.posted.at(-1);
  const expected = (Math.round(0.06 * RATE) + 4410 - BLOCK) / RATE;
  assert.ok(Math.abs(report.ahead - expected) < 1e-9, `${report.ahead} vs ${expected}`);
});
