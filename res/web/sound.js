// Plays what the PC plays. Sound starts on the tap that turns Listen on, as browsers require.
// Two ways to play it, both on the same playout clock:
// - "worklet": where the page is a secure context, an AudioWorklet on the audio thread takes
//   the pieces and plays them out of its own queue;
// - "scheduled": elsewhere (a plain LAN page has no AudioWorklet), each piece is an
//   AudioBufferSourceNode started at its time on the audio clock.
import { PlayoutClock, parseSound } from "./jitter.js";
import { LinearResampler } from "./resample.js";
import { toServer } from "./messages.js";

const RATE = 44100;

export class Sound {
  constructor(send, onState, onPath = () => {}) {
    this.send = send;
    this.onState = onState;
    this.onPath = onPath;
    this.on = false;
    this.context = null;
    this.gain = null;
    this.path = null;
    this.node = null;
    this.ahead = 0; // the worklet's last report, in seconds
    this.rate = RATE; // of the sound the PC sends; it says so in a "sound" message
    this.resampler = null;
    this.clock = new PlayoutClock();
    this.lastSequence = null;
    this.playing = false;
    document.addEventListener("visibilitychange", () => {
      // Back from a locked screen: the browser may have suspended the context meanwhile.
      if (!document.hidden && this.on && this.context && this.context.state !== "running") {
        this.context.resume();
        this.restart();
      }
    });
    setInterval(() => this.report(), 250);
  }

  /** Called from the switch's own tap handler. */
  setOn(on) {
    this.on = on;
    if (on) {
      if (!this.context) this.open();
      this.context.resume();
      this.restart();
      this.playing = false;
    }
    this.send(toServer.listen(on));
    this.report();
  }

  open() {
    if (navigator.audioSession) navigator.audioSession.type = "playback";
    this.context = new AudioContext({ sampleRate: RATE, latencyHint: "interactive" });
    this.gain = this.context.createGain();
    this.gain.connect(this.context.destination);
    this.gain.gain.value = this.volume ?? 1;
    if (window.isSecureContext && this.context.audioWorklet) this.loadWorklet();
    else this.usePath("scheduled");
  }

  async loadWorklet() {
    this.usePath("loading");
    try {
      await this.context.audioWorklet.addModule("playout_worklet.js");
      this.node = new AudioWorkletNode(this.context, "tidewhisper-playout", {
        numberOfInputs: 0,
        outputChannelCount: [2],
      });
      this.node.port.onmessage = (event) => {
        this.ahead = event.data.ahead;
      };
      this.node.connect(this.gain);
      this.usePath("worklet");
    } catch (error) {
      console.warn("AudioWorklet unavailable, scheduling buffers instead:", error);
      this.usePath("scheduled");
    }
  }

  usePath(path) {
    this.path = path;
    this.onPath(path);
  }

  setVolume(value) {
    this.volume = value;
    if (this.gain) this.gain.gain.value = value;
  }

  /** The PC's "sound" message: the rate of what follows (the loopback's 44100 Hz, or a
   *  capture device's own). */
  format(message) {
    if (message.rate > 0 && message.rate !== this.rate) {
      this.rate = message.rate;
      this.restart();
    }
  }

  /** The connection is back: ask for sound again. */
  resumed() {
    if (this.on) {
      this.restart();
      this.send(toServer.listen(true));
    }
  }

  /** Sound starts afresh: the buffer fills again from the next piece. */
  restart() {
    this.clock.reset();
    this.resampler = null;
    this.lastSequence = null;
    if (this.node) this.node.port.postMessage({ reset: true });
  }

  take(buffer) {
    if (!this.on || !this.context || buffer.byteLength <= 4) return;
    const { sequence, left, right } = parseSound(buffer);
    if (this.lastSequence !== null && sequence !== ((this.lastSequence + 1) >>> 0)) this.restart();
    this.lastSequence = sequence;
    if (this.path === "worklet") this.toWorklet(left, right);
    else if (this.path === "scheduled") this.schedule(left, right);
    else return; // the worklet is still loading
    this.playing = true;
  }

  toWorklet(left, right) {
    const rate = this.context.sampleRate;
    if (this.rate !== rate) {
      if (!this.resampler) this.resampler = new LinearResampler(this.rate, rate);
      [left, right] = this.resampler.run(left, right);
    }
    this.node.port.postMessage({ left, right }, [left.buffer, right.buffer]);
  }

  schedule(left, right) {
    const piece = this.context.createBuffer(2, left.length, this.rate);
    piece.copyToChannel(left, 0);
    piece.copyToChannel(right, 1);
    const start = this.clock.place(this.context.currentTime, piece.duration);
    if (start === null) return;
    const source = this.context.createBufferSource();
    source.buffer = piece;
    source.connect(this.gain);
    source.start(start);
  }

  report() {
    if (!this.on) return this.onState("off", "");
    if (!this.playing || !this.context) return this.onState("buffering", "Buffering…");
    const ahead = this.path === "worklet" ? this.ahead : this.clock.ahead(this.context.currentTime);
    const ms = Math.round(1000 * (ahead + (this.context.outputLatency || 0)));
    this.onState("live", `Live · ${ms} ms`);
  }
}
