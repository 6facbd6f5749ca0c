// Pairing and sign-in. The pairing key arrives in the address's fragment (never sent to the PC);
// the page proves it holds it by answering the PC's challenge, and both sides then derive the
// device key, which this browser keeps. Later visits sign in with the device key.
import { hmacSha256, toHex, fromHex, utf8 } from "./sha256.js";
import { toServer } from "./messages.js";

const STORE = "tidewhisper.device";

/** The pairing key from a fragment "#k=<32 hex digits>", or null. */
export function pairingKeyFrom(fragment) {
  const match = /(?:^#|&)k=([0-9a-fA-F]{32})(?:&|$)/.exec(fragment || "");
  return match ? fromHex(match[1]) : null;
}

export function loadDevice(storage) {
  try {
    const device = JSON.parse(storage.getItem(STORE) || "null");
    if (device && typeof device.id === "string" && fromHex(device.key)) return device;
  } catch (e) {
    /* a damaged entry counts as none */
  }
  return null;
}

export function saveDevice(storage, device) {
  storage.setItem(STORE, JSON.stringify(device));
}

export function forgetDevice(storage) {
  storage.removeItem(STORE);
}

/** The answer to a challenge: a pairing message when a pairing key is at hand, else a sign-in. */
export function answerChallenge(nonce, pairingKey, device, name) {
  if (pairingKey) return toServer.pair(toHex(hmacSha256(pairingKey, utf8("pair:" + nonce))), name);
  if (device) return toServer.signIn(device.id, toHex(hmacSha256(fromHex(device.key), utf8("signin:" + nonce))));
  return null;
}

/** The device key both sides derive from a pairing. */
export function deviceKey(pairingKey, nonce) {
  return toHex(hmacSha256(pairingKey, utf8("device:" + nonce)));
}

/** A name for this browser in the PC's list of paired devices, from its user agent. */
export function deviceName(userAgent) {
  const ua = userAgent || "";
  for (const kind of ["iPad", "iPhone"]) if (ua.includes(kind)) return kind;
  const android = /Android[^;)]*;\s*([^;)]+)/.exec(ua);
  if (android) {
    // Reduced user agents name no model ("K").
    const model = android[1].replace(/\s+Build\/.*$/, "").trim();
    return model.length > 1 ? model.slice(0, 60) : "Android phone";
  }
  if (ua.includes("Android")) return "Android phone";
  const first = /\(([^;)]+)/.exec(ua);
  return first ? first[1].trim().slice(0, 60) : "Web browser";
}
