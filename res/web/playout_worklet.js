// The audio thread's side of the worklet path: pieces posted by the page are placed on the
// playout clock, counted in sample frames, and copied into the output as the audio thread asks
// for it. Runs where the page is a secure context; elsewhere pieces are scheduled as buffer
// sources instead. Every ~250 ms it tells the page how much sound waits ahead of the output.
import { PlayoutClock } from "./jitter.js";

export class Playout extends AudioWorkletProcessor {
  constructor() {
    super();
    const s = sampleRate;
    this.clock = new PlayoutClock({
      minTarget: Math.round(0.06 * s),
      maxTarget: Math.round(0.12 * s),
      step: Math.round(0.02 * s),
      calm: 10 * s,
      slack: Math.round(0.03 * s),
    });
    this.pieces = []; // { frame, left, right }, in playing order
    this.untilReport = 0;
    this.port.onmessage = (event) => this.take(event.data);
  }

  take({ left, right, reset }) {
    if (reset) {
      this.clock.reset();
      this.pieces = [];
      return;
    }
    const frame = this.clock.place(currentFrame, left.length);
    if (frame !== null) this.pieces.push({ frame, left, right });
  }

  process(inputs, outputs) {
    const out = outputs[0];
    const left = out[0];
    const right = out[1] || out[0];
    const first = currentFrame;
    const end = first + left.length;
    left.fill(0);
    right.fill(0);
    while (this.pieces.length > 0) {
      const piece = this.pieces[0];
      const pieceEnd = piece.frame + piece.left.length;
      if (piece.frame >= end) break;
      const from = Math.max(piece.frame, first);
      const to = Math.min(pieceEnd, end);
      for (let f = from; f < to; f++) {
        left[f - first] = piece.left[f - piece.frame];
        right[f - first] = piece.right[f - piece.frame];
      }
      if (pieceEnd > end) break;
      this.pieces.shift();
    }
    this.untilReport -= left.length;
    if (this.untilReport <= 0) {
      this.untilReport = Math.round(0.25 * sampleRate);
      this.port.postMessage({
        ahead: this.clock.ahead(end) / sampleRate,
        underruns: this.clock.underruns,
        dropped: this.clock.dropped,
      });
    }
    return true;
  }
}

registerProcessor("tidewhisper-playout", Playout);
