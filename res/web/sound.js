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
    this.volume = 1;
    this.path = null;
    this.node = null;
    this.sources = new Set(); // scheduled pieces not yet played
    this.ahead = 0; // the worklet's last report, in seconds
    this.rate = RATE; // of the sound the PC sends; it says so in a "sound" message
    this.resampler = null;
    this.clock = new PlayoutClock();
    this.lastSequence = null;
    this.playing = false;
    this.linked = false; // signed in to the PC: sound can come
    this.Context = window.AudioContext || window.webkitAudioContext || null;
    document.addEventListener("visibilitychange", () => {
      if (!document.hidden) this.wake();
    });
    // A context the system stopped (a call, a locked screen) may only start again inside a tap.
    for (const kind of ["touchend", "click", "keydown"])
      document.addEventListener(kind, () => this.wake(), true);
    setInterval(() => this.report(), 250);
  }

  /** False where the browser cannot play sound at all. */
  get possible() {
    return this.Context !== null;
  }

  /** The connection is up (true) or not: while it is not, nothing plays and the sound's state
   *  says nothing of its own (the page's state tells why); what was queued is dropped. */
  setLinked(linked) {
    if (linked === this.linked) return;
    this.linked = linked;
    if (!linked) {
      this.restart();
      this.playing = false;
    }
    this.report();
  }

  /** Called from the switch's own tap handler. */
  setOn(on) {
    this.on = on && this.possible;
    if (this.on) {
      if (!this.context) this.open();
      this.context.resume();
      this.restart();
      this.playing = false;
    } else if (this.context) {
      // Nothing plays while Listen is off: the phone may give the sound back to other apps.
      this.restart();
      this.context.suspend();
    }
    this.send(toServer.listen(this.on));
    this.report();
  }

  open() {
    if (navigator.audioSession) navigator.audioSession.type = "playback";
    try {
      this.context = new this.Context({ sampleRate: RATE, latencyHint: "interactive" });
    } catch (error) {
      this.context = new this.Context(); // older engines take no options
    }
    this.context.onstatechange = () => this.report();
    this.gain = this.context.createGain();
    this.gain.connect(this.context.destination);
    this.gain.gain.value = this.volume;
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

  get running() {
    return this.context !== null && this.context.state === "running";
  }

  /** Back from a locked screen or a call, or a tap: sound that should play but does not is
   *  started again, from a fresh buffer. */
  wake() {
    if (!this.on || !this.context || this.running) return;
    this.context.resume().then(() => this.restart(), () => {});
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

  /** Sound starts afresh: what was queued is dropped and the buffer fills again. */
  restart() {
    this.clock.reset();
    this.resampler = null;
    this.lastSequence = null;
    for (const source of this.sources) {
      try {
        source.stop();
      } catch (error) {
        /* already over */
      }
    }
    this.sources.clear();
    if (this.node) this.node.port.postMessage({ reset: true });
  }

  take(buffer) {
    if (!this.on || !this.linked || !this.running || buffer.byteLength <= 4) return;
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
    piece.getChannelData(0).set(left);
    piece.getChannelData(1).set(right);
    const start = this.clock.place(this.context.currentTime, piece.duration);
    if (start === null) return;
    const source = this.context.createBufferSource();
    source.buffer = piece;
    source.connect(this.gain);
    source.onended = () => this.sources.delete(source);
    this.sources.add(source);
    source.start(start);
  }

  report() {
    if (!this.possible) return this.onState("impossible", "This browser cannot play sound.");
    if (!this.on) return this.onState("off", "");
    if (!this.linked) return this.onState("idle", "");
    if (this.context && !this.running) return this.onState("paused", "Tap to resume the sound");
    if (!this.playing || !this.context) return this.onState("buffering", "Buffering…");
    const ahead = this.path === "worklet" ? this.ahead : this.clock.ahead(this.context.currentTime);
    // What is queued, then the browser's own way out: its processing (baseLatency) and the
    // system's output (outputLatency).
    const context = this.context;
    const ms = Math.round(1000 * (ahead + (context.baseLatency || 0) + (context.outputLatency || 0)));
    this.onState("live", `Live · ${ms} ms`);
  }
}
