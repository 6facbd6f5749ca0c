// The socket to the PC: signs in on every (re)connection and comes back by itself after Wi-Fi
// drops or the PC restarts, waiting a little longer after each failure.
import { answerChallenge, deviceKey, forgetDevice, loadDevice, saveDevice } from "./signin.js";
import { Refusal } from "./messages.js";

export class Connection {
  constructor({ url, storage, pairingKey, name, onState, onReady = () => {}, onBinary = () => {},
                onText = () => {} }) {
    this.onReady = onReady;
    this.onBinary = onBinary;
    this.onText = onText;
    this.url = url;
    this.storage = storage;
    this.pairingKey = pairingKey;
    this.name = name;
    this.onState = onState;
    this.socket = null;
    this.ready = false;
    this.retry = 500;
    this.stopped = false;
  }

  start() {
    if (!this.pairingKey && !loadDevice(this.storage)) {
      this.onState("unpaired", "Scan the code shown on the PC to pair this browser.");
      return;
    }
    this.open();
  }

  open() {
    this.onState("connecting", "Connecting…");
    const socket = new WebSocket(this.url);
    socket.binaryType = "arraybuffer";
    this.socket = socket;
    let nonce = null;
    socket.onmessage = (event) => {
      if (typeof event.data !== "string") {
        if (this.ready) this.onBinary(event.data);
        return;
      }
      const message = JSON.parse(event.data);
      if (message.t === "challenge") {
        nonce = message.nonce;
        const answer = answerChallenge(nonce, this.pairingKey, loadDevice(this.storage), this.name);
        socket.send(JSON.stringify(answer));
      } else if (message.t === "ready") {
        if (message.paired) {
          saveDevice(this.storage, { id: message.id, key: deviceKey(this.pairingKey, nonce) });
          this.pairingKey = null;
          history.replaceState(null, "", location.pathname);
        }
        this.ready = true;
        this.retry = 500;
        this.onState("connected", "Connected to " + (message.host || "the PC"));
        this.onReady();
      } else if (message.t === "refused") {
        this.refusal = message;
      } else if (this.ready) {
        this.onText(message);
      }
    };
    socket.onclose = () => {
      this.ready = false;
      this.socket = null;
      const refusal = this.refusal;
      this.refusal = null;
      if (refusal && refusal.then === Refusal.wait) {
        this.onState("waiting", "Too many attempts; trying again in a minute.");
        setTimeout(() => this.open(), 60000);
        return;
      }
      if (refusal) {
        this.stopped = true;
        this.pairingKey = null;
        if (refusal.then === Refusal.forget) forgetDevice(this.storage);
        this.onState("refused", "The PC refused this browser (" + refusal.why + "). Scan the code on the PC to pair again.");
        return;
      }
      if (this.stopped) return;
      this.onState("waiting", "Connection lost; reconnecting…");
      setTimeout(() => this.open(), this.retry);
      this.retry = Math.min(this.retry * 2, 5000);
    };
  }

  send(message) {
    if (this.ready && this.socket && this.socket.readyState === WebSocket.OPEN)
      this.socket.send(JSON.stringify(message));
  }
}
