// When each piece of sound should play: a buffer ahead of the audio clock that adapts between
// its bounds. It grows after each underrun (the network was late) and shrinks slowly while the
// sound flows, and a piece that arrives when the buffer is already well above its target (a
// burst after a stall) is dropped, so the delay comes back down.

export class PlayoutClock {
  constructor({ minTarget = 0.06, maxTarget = 0.12, step = 0.02, calm = 10, slack = 0.03 } = {}) {
    this.slack = slack;
    this.minTarget = minTarget;
    this.maxTarget = maxTarget;
    this.step = step;
    this.calm = calm;
    this.target = minTarget;
    this.next = null;
    this.calmSince = 0;
    this.underruns = 0;
    this.dropped = 0;
  }

  /** The start time (in the clock's seconds) for a piece of `duration` s that arrives at `now`;
   *  null when it should be dropped. */
  place(now, duration) {
    if (this.next === null || this.next < now) {
      if (this.next !== null) {
        this.underruns++;
        this.target = Math.min(this.maxTarget, this.target + this.step);
      }
      this.next = now + this.target;
      this.calmSince = now;
    } else if (this.next - now > this.target + this.slack) {
      this.dropped++;
      return null;
    } else if (now - this.calmSince > this.calm && this.target > this.minTarget) {
      this.target = Math.max(this.minTarget, this.target - this.step / 2);
      this.calmSince = now;
      // Shrinking: this piece is left out, the next one plays that much sooner.
      if (this.next - now > this.target + duration) {
        this.dropped++;
        return null;
      }
    }
    const start = this.next;
    this.next += duration;
    return start;
  }

  /** How far ahead of `now` the sound is queued, in seconds. */
  ahead(now) {
    return this.next === null ? 0 : Math.max(0, this.next - now);
  }

  reset() {
    this.next = null;
  }
}

/** The sequence number and the samples of a sound message: u32 LE, then 16-bit stereo. */
export function parseSound(buffer) {
  const view = new DataView(buffer);
  const sequence = view.getUint32(0, true);
  const frames = (buffer.byteLength - 4) >> 2;
  const left = new Float32Array(frames);
  const right = new Float32Array(frames);
  for (let i = 0; i < frames; i++) {
    left[i] = view.getInt16(4 + 4 * i, true) / 32768;
    right[i] = view.getInt16(6 + 4 * i, true) / 32768;
  }
  return { sequence, left, right };
}
