// Puts the page together: the connection, the touchpad, the keyboard and the controls.
import { Connection } from "./connection.js";
import { deviceName, loadDevice, pairingKeyFrom } from "./signin.js";
import { normalizeCode } from "./pairing_code.js";
import { openStorage } from "./storage.js";
import { attachTouchpad } from "./touchpad.js";
import { attachKeyboard } from "./keyboard.js";
import { attachControls, outcomeText } from "./controls.js";
import { Sound } from "./sound.js";

const $ = (id) => document.getElementById(id);
const { storage, remembers } = openStorage();

// The pairing key leaves the address at once: it should stay in neither the history nor a
// bookmark, and a later visit signs in with this browser's own key.
const takeKey = () => {
  const key = pairingKeyFrom(location.hash);
  if (location.hash) history.replaceState(null, "", location.pathname + location.search);
  return key;
};
const pairingKey = takeKey();

const state = $("state");
const sensitivity = $("sensitivity");
sensitivity.value = storage.getItem("tidewhisper.sensitivity") || "1.5";
sensitivity.addEventListener("change", () => storage.setItem("tidewhisper.sensitivity", sensitivity.value));

const listen = $("listen");
const volume = $("volume");
const sound = new Sound(
  (message) => connection.send(message),
  (name, text) => {
    document.body.dataset.sound = name;
    $("sound-state").textContent = text;
  },
  (path) => {
    document.body.dataset.playout = path;
  },
);
listen.addEventListener("click", () => {
  const on = listen.getAttribute("aria-pressed") !== "true";
  listen.setAttribute("aria-pressed", String(on));
  sound.setOn(on);
});
volume.value = storage.getItem("tidewhisper.volume") || "1";
sound.setVolume(Number(volume.value));
volume.addEventListener("input", () => {
  sound.setVolume(Number(volume.value));
  storage.setItem("tidewhisper.volume", volume.value);
});

// Everything on the page acts on the PC, so nothing can be used before it is connected: the
// controls are disabled (and greyed) in every other state, and the sound waits with them.
// A device the PC lets do less (listen only, say) has the controls outside its rights disabled
// too; the PC says which at sign-in and again when they change.
const controls = document.querySelectorAll("main button, main input");
let rights = null; // null: not told, every right
const may = (right) => !rights || rights.includes(right);
const rightOf = (control) => {
  if (control === listen || control === volume) return "listen";
  if (control.dataset.program) return "media";
  if (control.dataset.power) return "power";
  return "input";
};
const enableControls = () => {
  const live = document.body.dataset.state === "connected";
  for (const control of controls)
    control.disabled = !live || !may(rightOf(control)) || (control === listen && !sound.possible);
  $("touchpad").setAttribute("aria-disabled", String(!live || !may("input")));
};
const showState = (name, text) => {
  const live = name === "connected";
  if (document.body.dataset.state !== name) $("notice").textContent = "";
  document.body.dataset.state = name;
  state.textContent = live && !remembers ? text + " (this browser will not remember it)" : text;
  enableControls();
  sound.setLinked(live);
  // Without a key (or refused one), the pairing code can be typed instead of scanning the QR code.
  $("pairing").hidden = !(name === "unpaired" || (name === "refused" && !loadDevice(storage)));
};

// The programs and power actions this PC offers, as it says at sign-in: the others are not
// shown (a PC that says nothing shows them all). A row left empty goes with them.
const showOffers = (offers) => {
  const panel = $("controls");
  for (const button of panel.querySelectorAll("[data-program], [data-power]")) {
    const name = button.dataset.program || button.dataset.power;
    button.hidden = Array.isArray(offers) && !offers.includes(name);
  }
  for (const row of panel.querySelectorAll(".row"))
    if (row.querySelector("button")) row.hidden = !row.querySelector("button:not([hidden])");
};

// The device's rights and what it is offered, at sign-in or changed since. Listening that the
// device may no longer do is stopped here too: the PC has stopped its sound.
const showRights = (told) => {
  rights = Array.isArray(told.rights) ? told.rights : null;
  showOffers(told.offers);
  if (!may("listen") && listen.getAttribute("aria-pressed") === "true") {
    listen.setAttribute("aria-pressed", "false");
    sound.setOn(false);
  }
  enableControls();
  const only = rights && rights.length === 1 && rights[0] === "listen";
  if (only) $("notice").textContent = "The PC lets this browser listen only.";
};

// What came of the last program or power action, until the next one or a change of state.
const notice = $("notice");
const tell = (text) => {
  if (text) notice.textContent = text;
};

const connection = new Connection({
  onReady: (ready) => {
    showRights(ready);
    sound.resumed();
  },
  onBinary: (data) => sound.take(data),
  onText: (message) => {
    if (message.t === "sound") sound.format(message);
    if (message.t === "rights") showRights(message);
    if (message.t === "outcome") tell(outcomeText(message.action, message.outcome));
  },
  url: "ws://" + location.host + "/ws",
  storage,
  pairingKey,
  name: deviceName(navigator.userAgent),
  onState: showState,
});
const send = (message) => connection.send(message);

// A pairing address opened in this tab again (a second scan, a link) pairs at once.
window.addEventListener("hashchange", () => {
  const key = takeKey();
  if (key) connection.pairWith(key);
});

$("pairing").addEventListener("submit", (event) => {
  event.preventDefault();
  const code = normalizeCode($("code").value);
  if (!code) {
    $("code-note").textContent = "A pairing code has 8 letters and digits, as in ABCD-EFGH.";
    return;
  }
  $("code-note").textContent = "";
  $("code").value = "";
  connection.pairWithCode(code);
});

attachTouchpad($("touchpad"), send, () => Number(sensitivity.value), $("finger"));
attachKeyboard($("line"), $("keys"), send);
attachControls($("controls"), send);
connection.start();
