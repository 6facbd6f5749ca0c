// The touchpad's gestures from touch events on a stand-in element, with motion flushed at once
// instead of at the next animation frame: what the PC is sent for each.
import { test } from "node:test";
import assert from "node:assert/strict";

let clock = 0;
globalThis.performance = { now: () => clock };
globalThis.requestAnimationFrame = (flush) => {
  queueMicrotask(flush);
  return 1;
};
globalThis.cancelAnimationFrame = () => {};
const { attachTouchpad } = await import("../../../res/web/touchpad.js");

function pad({ disabled = false } = {}) {
  const handlers = {};
  const classes = new Set();
  const element = {
    addEventListener: (kind, handler) => (handlers[kind] = handler),
    classList: { add: (c) => classes.add(c), remove: (c) => classes.delete(c) },
    getAttribute: (name) => (name === "aria-disabled" ? String(disabled) : null),
    getBoundingClientRect: () => ({ left: 10, top: 20 }),
  };
  const finger = { style: {} };
  const sent = [];
  attachTouchpad(element, (m) => sent.push(m), () => 1, finger);
  const fire = (kind, points) =>
    handlers[kind]({
      preventDefault() {},
      touches: points.map(([x, y]) => ({ clientX: x, clientY: y })),
    });
  return { fire, sent, classes, finger };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const clicks = (sent) => sent.filter((m) => m.t === "button").map((m) => `${m.b}${m.down ? "+" : "-"}`);
const moves = (sent) => sent.filter((m) => m.t === "move");

test("one finger moves the pointer and a tap clicks left", async () => {
  const { fire, sent } = pad();
  clock = 0;
  fire("touchstart", [[100, 100]]);
  fire("touchmove", [[130, 110]]);
  fire("touchend", []);
  await settle();
  assert.deepEqual(moves(sent), [{ t: "move", dx: 30, dy: 10 }]);
  assert.deepEqual(clicks(sent), []);
  fire("touchstart", [[50, 50]]);
  clock = 100;
  fire("touchend", []);
  assert.deepEqual(clicks(sent), ["1+", "1-"]);
});

test("a two-finger tap clicks right even when the last finger drifts before it lifts", () => {
  const { fire, sent } = pad();
  clock = 0;
  fire("touchstart", [[100, 100]]);
  fire("touchstart", [[100, 100], [160, 100]]);
  clock = 80;
  fire("touchend", [[160, 100]]); // one finger up: the centre is now the other finger
  fire("touchmove", [[162, 101]]);
  clock = 120;
  fire("touchend", []);
  assert.deepEqual(clicks(sent), ["4+", "4-"]);
  assert.deepEqual(moves(sent), []);
});

test("two fingers scroll, and the finger left after them does not jump the pointer", async () => {
  const { fire, sent } = pad();
  clock = 0;
  fire("touchstart", [[100, 100], [160, 100]]);
  fire("touchmove", [[100, 150], [160, 150]]);
  assert.deepEqual(sent.filter((m) => m.t === "wheel"), [{ t: "wheel", n: 2 }]);
  fire("touchend", [[160, 150]]);
  fire("touchmove", [[170, 160]]);
  clock = 600;
  fire("touchend", []);
  await settle();
  assert.deepEqual(moves(sent), []);
  assert.deepEqual(clicks(sent), []);
});

test("a long press then a move drags, and lifting ends the drag", async () => {
  const { fire, sent } = pad();
  clock = 0;
  fire("touchstart", [[100, 100]]);
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.deepEqual(clicks(sent), ["1+"]);
  fire("touchmove", [[140, 100]]);
  fire("touchend", []);
  await settle();
  assert.deepEqual(moves(sent), [{ t: "move", dx: 40, dy: 0 }]);
  assert.deepEqual(clicks(sent), ["1+", "1-"]);
});

test("a finger down shows where it is, a tap flashes, and a disabled pad takes nothing", () => {
  const { fire, sent, classes, finger } = pad();
  clock = 0;
  fire("touchstart", [[50, 70]]);
  assert.ok(classes.has("touched"));
  assert.equal(finger.style.transform, "translate(40px, 50px)");
  clock = 100;
  fire("touchend", []);
  assert.ok(!classes.has("touched"), "the mark goes with the finger");
  assert.ok(classes.has("clicked"));

  const off = pad({ disabled: true });
  off.fire("touchstart", [[50, 50]]);
  off.fire("touchmove", [[90, 90]]);
  off.fire("touchend", []);
  assert.deepEqual(off.sent, []);
  assert.ok(!off.classes.has("touched"));
});
