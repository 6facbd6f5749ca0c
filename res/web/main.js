// Puts the page together: the connection, the touchpad, the keyboard and the controls.
import { Connection } from "./connection.js";
import { pairingKeyFrom } from "./signin.js";
import { attachTouchpad } from "./touchpad.js";
import { attachKeyboard } from "./keyboard.js";
import { attachControls } from "./controls.js";

const $ = (id) => document.getElementById(id);
const state = $("state");
const sensitivity = $("sensitivity");
sensitivity.value = localStorage.getItem("tidewhisper.sensitivity") || "1.5";
sensitivity.addEventListener("change", () => localStorage.setItem("tidewhisper.sensitivity", sensitivity.value));

const connection = new Connection({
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
