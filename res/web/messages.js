// The messages between this page and the PC, defined once. Text messages are JSON objects whose
// "t" names the kind. The PC answers a "ping" with a "pong".

export const toServer = {
  pair: (mac, name) => ({ t: "pair", mac, name }),
  signIn: (id, mac) => ({ t: "signin", id, mac }),
  code: (a) => ({ t: "code", a }),
  move: (dx, dy) => ({ t: "move", dx, dy }),
  button: (b, down) => ({ t: "button", b, down }),
  wheel: (n) => ({ t: "wheel", n }),
  key: (k, mods = []) => ({ t: "key", k, mods }),
  text: (s) => ({ t: "text", s }),
  system: (code) => ({ t: "system", code }),
  listen: (on) => ({ t: "listen", on }),
  ping: () => ({ t: "ping" }),
};

// Pointer buttons, as the PC counts them.
export const Button = { left: 1, middle: 2, right: 4 };

// The PC's codes for the media programs and power.
export const SystemCode = {
  mediaPlayer: 129,
  mediaCenter: 130,
  shutDown: 144,
  suspend: 145,
  hibernate: 146,
};

// What a "refused" message from the PC asks of the page: pair again (the key was wrong or
// unknown), wait a minute before the next attempt, forget its device key (Forget on the PC), or
// type a pairing code again (a wrong one: "left" says how many tries the code has left).
export const Refusal = { pair: "pair", wait: "wait", forget: "forget", code: "code" };
