// Linear resampling of a stream cut into pieces, for the worklet path, whose output runs at the
// audio context's rate: sound from a capture device at another rate is brought to it here. Each
// piece continues exactly where the last one ended, so piece edges make no clicks.
export class LinearResampler {
  constructor(from, to) {
    this.from = from;
    this.to = to;
    this.step = from / to;
    // Where the next output sample falls, in input frames from the start of the next piece;
    // -1 is the last frame of the piece before.
    this.position = 0;
    this.lastLeft = 0;
    this.lastRight = 0;
  }

  /** The piece at the output rate: [left, right]. */
  run(left, right) {
    const frames = left.length;
    const count = Math.max(0, Math.ceil((frames - 1 - this.position) / this.step));
    const outLeft = new Float32Array(count);
    const outRight = new Float32Array(count);
    for (let k = 0; k < count; k++) {
      const at = this.position + k * this.step;
      const i = Math.floor(at);
      const f = at - i;
      const l0 = i < 0 ? this.lastLeft : left[i];
      const r0 = i < 0 ? this.lastRight : right[i];
      outLeft[k] = l0 + (left[i + 1] - l0) * f;
      outRight[k] = r0 + (right[i + 1] - r0) * f;
    }
    this.position += count * this.step - frames;
    if (frames > 0) {
      this.lastLeft = left[frames - 1];
      this.lastRight = right[frames - 1];
    }
    return [outLeft, outRight];
  }
}
