// The socket to the PC: signs in on every (re)connection and comes back by itself after Wi-Fi
// drops or the PC restarts, waiting a little longer after each failure. A connection that has
// heard nothing for a while (the PC went away without closing it) is given up and made again.
//
// The page is in one state at a time, told through onState: "connecting" (the first attempt, or
// one with a new pairing key), "unpaired" (no key at all), "refused", "waiting" (lost, or too
// many attempts: the attempts that follow stay "waiting" until one succeeds) and "connected".
import { answerChallenge, deviceKey, forgetDevice, loadDevice, saveDevice } from "./signin.js";
import { makeHalf, sharedKey } from "./pairing_code.js";
import { Refusal, toServer } from "./messages.js";

const PING_MS = 5000; // a signed-in page asks the PC this often whether it is there
const SILENCE_MS = 15000; // and gives the connection up after this long without a word

export const UNPAIRED = "Scan the code shown on the PC to pair this browser.";

/** What the page says when the PC refused a pairing code. */
export function codeRefusal(refusal) {
  if (refusal.why === "wrong pairing code") {
    const left = refusal.left;
    if (left > 0) return `Wrong pairing code; ${left} ${left === 1 ? "try" : "tries"} left.`;
  }
  if (refusal.why === "wrong pairing code" || refusal.why === "too many wrong pairing codes")
    return "Too many wrong pairing codes: this code no longer pairs. Make a new one on the PC, or scan its QR code.";
  if (refusal.why === "no pairing code is valid now")
    return "The PC has no pairing code now. Open Connect a phone's browser on the PC, or scan its QR code.";
  return "The PC refused the pairing code (" + refusal.why + ").";
}

export class Connection {
  constructor({ url, storage, pairingKey, name, onState, onReady = () => {}, onBinary = () => {},
                onText = () => {}, now = () => performance.now() }) {
    this.now = now;
    this.onReady = onReady;
    this.onBinary = onBinary;
    this.onText = onText;
    this.url = url;
    this.storage = storage;
    this.pairingKey = pairingKey;
    this.pairingCode = null;
    this.name = name;
    this.onState = onState;
    this.socket = null;
    this.ready = false;
    this.retry = 500;
    this.stopped = false;
    this.heard = 0;
    this.waiting = false; // a failure is being retried: the attempts say nothing new
    this.timer = 0;
  }

  start() {
    setInterval(() => this.check(), PING_MS);
    // Back from a locked screen: find out at once whether the PC is still there.
    document.addEventListener("visibilitychange", () => {
      if (!document.hidden) this.check();
    });
    if (!this.pairingKey && !loadDevice(this.storage)) {
      this.stopped = true;
      this.onState("unpaired", UNPAIRED);
      return;
    }
    this.open();
  }

  /** A new pairing key (a pairing address opened in this tab): pair with it at once, whatever
   *  the page was doing. */
  pairWith(key, code = null) {
    clearTimeout(this.timer);
    this.timer = 0;
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      socket.onclose = null;
      socket.onmessage = null;
      socket.close();
    }
    this.ready = false;
    this.refusal = null;
    this.pairingKey = key;
    this.pairingCode = code;
    this.stopped = false;
    this.waiting = false;
    this.retry = 500;
    this.open();
  }

  /** A pairing code typed in (normalized): an exchange over it, then pairing with its key. */
  pairWithCode(code) {
    this.pairWith(null, code);
  }

  later(ms) {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = 0;
      this.open();
    }, ms);
  }

  open() {
    if (!this.waiting) this.onState("connecting", "Connecting…");
    const socket = new WebSocket(this.url);
    socket.binaryType = "arraybuffer";
    this.socket = socket;
    this.heard = this.now();
    let nonce = null;
    let half = null; // the page's half of an exchange over a pairing code
    socket.onmessage = (event) => {
      this.heard = this.now();
      if (typeof event.data !== "string") {
        if (this.ready) this.onBinary(event.data);
        return;
      }
      const message = JSON.parse(event.data);
      if (message.t === "challenge") {
        nonce = message.nonce;
        if (this.pairingCode) {
          half = makeHalf(this.pairingCode);
          socket.send(JSON.stringify(toServer.code(half.shared)));
          return;
        }
        const answer = answerChallenge(nonce, this.pairingKey, loadDevice(this.storage), this.name);
        socket.send(JSON.stringify(answer));
      } else if (message.t === "code" && half) {
        // The exchange's key stands in for a pairing key from here on.
        const key = sharedKey(half, message.b, nonce);
        half = null;
        this.pairingCode = null;
        if (!key) {
          socket.close();
          return;
        }
        this.pairingKey = key;
        socket.send(JSON.stringify(answerChallenge(nonce, key, null, this.name)));
      } else if (message.t === "ready") {
        if (message.paired) {
          saveDevice(this.storage, { id: message.id, key: deviceKey(this.pairingKey, nonce) });
          this.pairingKey = null;
        }
        this.ready = true;
        this.waiting = false;
        this.retry = 500;
        this.onState("connected", "Connected to " + (message.host || "the PC"));
        this.onReady(message);
      } else if (message.t === "refused") {
        this.refusal = message;
      } else if (this.ready) {
        this.onText(message);
      }
    };
    socket.onclose = () => this.closed(socket);
  }

  /** A ping while connected; a connection silent for too long is given up. */
  check() {
    const socket = this.socket;
    if (!socket || this.stopped) return;
    if (this.now() - this.heard > SILENCE_MS) {
      socket.onclose = null;
      socket.onmessage = null;
      socket.close();
      this.closed(socket);
    } else if (this.ready) {
      this.send(toServer.ping());
    }
  }

  closed(socket) {
    if (socket !== this.socket) return;
    const wasReady = this.ready;
    this.ready = false;
    this.socket = null;
    const refusal = this.refusal;
    this.refusal = null;
    if (refusal && refusal.then === Refusal.wait) {
      this.waiting = true;
      // The PC says why: too many attempts, or its list of devices cannot be read just now.
      const why = refusal.why === "too many attempts" ? "Too many attempts" : "The PC asks to wait (" + refusal.why + ")";
      this.onState("waiting", why + "; trying again in a minute.");
      this.later(60000);
      return;
    }
    // An old pairing address opened by a browser that has paired already: its own key.
    if (refusal && refusal.then === Refusal.pair && this.pairingKey && loadDevice(this.storage)) {
      this.pairingKey = null;
      this.open();
      return;
    }
    if (refusal && refusal.then === Refusal.code) {
      this.stopped = true;
      this.waiting = false;
      this.pairingKey = null;
      this.pairingCode = null;
      this.onState("refused", codeRefusal(refusal));
      return;
    }
    if (refusal) {
      this.stopped = true;
      this.waiting = false;
      this.pairingKey = null;
      if (refusal.then === Refusal.forget) forgetDevice(this.storage);
      this.onState("refused", "The PC refused this browser (" + refusal.why + "). Scan the code on the PC to pair again.");
      return;
    }
    if (this.stopped) return;
    if (wasReady || !this.waiting)
      this.onState("waiting", wasReady ? "Connection lost; reconnecting…" : "The PC does not answer; trying again…");
    this.waiting = true;
    this.later(this.retry);
    this.retry = Math.min(this.retry * 2, 5000);
  }

  send(message) {
    if (this.ready && this.socket && this.socket.readyState === WebSocket.OPEN)
      this.socket.send(JSON.stringify(message));
  }
}
