// Linear resampling of a stream in pieces: the pitch is kept, and cutting the stream into pieces
// of any size gives the same output as one piece.
import { test } from "node:test";
import assert from "node:assert/strict";
import { LinearResampler } from "../../../res/web/resample.js";

function tone(hz, rate, frames) {
  const left = new Float32Array(frames);
  for (let i = 0; i < frames; i++) left[i] = Math.sin((2 * Math.PI * hz * i) / rate);
  return left;
}

function run(resampler, samples, pieceFrames) {
  const out = [];
  for (let at = 0; at < samples.length; at += pieceFrames) {
    const part = samples.subarray(at, at + pieceFrames);
    const [left, right] = resampler.run(part, part.map((v) => -v));
    assert.deepEqual(right, left.map((v) => -v));
    out.push(...left);
  }
  return out;
}

function pitch(samples, rate) {
  const ups = [];
  for (let i = 1; i < samples.length; i++) if (samples[i - 1] < 0 && samples[i] >= 0) ups.push(i);
  return ((ups.length - 1) * rate) / (ups.at(-1) - ups[0]);
}

for (const [from, to] of [[48000, 44100], [32000, 44100], [96000, 44100], [44100, 48000]]) {
  test(`${from} Hz to ${to} Hz keeps the pitch and the length`, () => {
    const input = tone(997, from, from);
    const whole = run(new LinearResampler(from, to), input, input.length);
    assert.ok(Math.abs(whole.length - to) <= 1, `${whole.length} frames`);
    assert.ok(Math.abs(pitch(whole, to) - 997) < 0.5, `${pitch(whole, to)} Hz`);
  });
}

test("pieces of any size give what one piece gives", () => {
  const input = tone(440, 48000, 4800);
  const whole = run(new LinearResampler(48000, 44100), input, input.length);
  for (const size of [1, 7, 128, 441, 1024]) {
    const pieces = run(new LinearResampler(48000, 44100), input, size);
    assert.equal(pieces.length, whole.length, `pieces of ${size}`);
    for (let i = 0; i < whole.length; i++)
      assert.ok(Math.abs(pieces[i] - whole[i]) < 1e-6, `pieces of ${size}, frame ${i}`);
  }
});
