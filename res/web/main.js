// Puts the page together: the connection, the touchpad, the keyboard and the controls.
import { Connection } from "./connection.js";
import { pairingKeyFrom } from "./signin.js";
import { attachTouchpad } from "./touchpad.js";
import { attachKeyboard } from "./keyboard.js";
import { attachControls } from "./controls.js";
import { Sound } from "./sound.js";

const $ = (id) => document.getElementById(id);
const state = $("state");
const sensitivity = $("sensitivity");
sensitivity.value = localStorage.getItem("tidewhisper.sensitivity") || "1.5";
sensitivity.addEventListener("change", () => localStorage.setItem("tidewhisper.sensitivity", sensitivity.value));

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
listen.addEventListener("change", () => sound.setOn(listen.checked));
volume.value = localStorage.getItem("tidewhisper.volume") || "1";
sound.setVolume(Number(volume.value));
volume.addEventListener("input", () => {
  sound.setVolume(Number(volume.value));
  localStorage.setItem("tidewhisper.volume", volume.value);
});

const connection = new Connection({
  onReady: () => sound.resumed(),
  onBinary: (data) => sound.take(data),
  onText: (message) => {
    if (message.t === "sound") sound.format(message);
  },
  url: "ws://" + location.host + "/ws",
  storage: localStorage,
  pairingKey: pairingKeyFrom(location.hash),
  name: navigator.userAgent.replace(/^.*\(([^;)]*).*$/, "$1").slice(0, 60),
  onState: (name, text) => {
    document.body.dataset.state = name;
    state.textContent = text;
  },
});
const send = (message) => connection.send(message);

attachTouchpad($("touchpad"), send, () => Number(sensitivity.value));
attachKeyboard($("line"), $("keys"), send);
attachControls($("controls"), send);
connection.start();
