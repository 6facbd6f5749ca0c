// Plays what the PC plays. Sound starts on the tap that turns Listen on, as browsers require;
// pieces are scheduled as AudioBufferSourceNodes on the audio clock through the playout clock.
import { PlayoutClock, parseSound } from "./jitter.js";
import { toServer } from "./messages.js";

const RATE = 44100;

export class Sound {
  constructor(send, onState) {
    this.send = send;
    this.onState = onState;
    this.on = false;
    this.context = null;
    this.gain = null;
    this.clock = new PlayoutClock();
    this.lastSequence = null;
    this.playing = false;
    document.addEventListener("visibilitychange", () => {
      // Back from a locked screen: the browser may have suspended the context meanwhile.
      if (!document.hidden && this.on && this.context && this.context.state !== "running") {
        this.context.resume();
        this.clock.reset();
      }
    });
    setInterval(() => this.report(), 250);
  }

  /** Called from the switch's own tap handler. */
  setOn(on) {
    this.on = on;
    if (on) {
      if (!this.context) {
        if (navigator.audioSession) navigator.audioSession.type = "playback";
        this.context = new AudioContext({ sampleRate: RATE, latencyHint: "interactive" });
        this.gain = this.context.createGain();
        this.gain.connect(this.context.destination);
        this.gain.gain.value = this.volume ?? 1;
      }
      this.context.resume();
      this.clock.reset();
      this.playing = false;
    }
    this.send(toServer.listen(on));
    this.report();
  }

  setVolume(value) {
    this.volume = value;
    if (this.gain) this.gain.gain.value = value;
  }

  /** The connection is back: ask for sound again. */
  resumed() {
    if (this.on) {
      this.clock.reset();
      this.send(toServer.listen(true));
    }
  }

  take(buffer) {
    if (!this.on || !this.context || buffer.byteLength <= 4) return;
    const { sequence, left, right } = parseSound(buffer);
    if (this.lastSequence !== null && sequence !== ((this.lastSequence + 1) >>> 0)) this.clock.reset();
    this.lastSequence = sequence;
    const piece = this.context.createBuffer(2, left.length, RATE);
    piece.copyToChannel(left, 0);
    piece.copyToChannel(right, 1);
    const start = this.clock.place(this.context.currentTime, piece.duration);
    if (start === null) return;
    const source = this.context.createBufferSource();
    source.buffer = piece;
    source.connect(this.gain);
    source.start(start);
    this.playing = true;
  }

  report() {
    if (!this.on) return this.onState("off", "");
    if (!this.playing || !this.context) return this.onState("buffering", "Buffering…");
    const ms = Math.round(1000 * (this.clock.ahead(this.context.currentTime) + (this.context.outputLatency || 0)));
    this.onState("live", `Live · ${ms} ms`);
  }
}
