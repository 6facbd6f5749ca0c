// The touchpad: one finger moves, a tap clicks left, a two-finger tap clicks right, two fingers
// scroll, a long press then move drags. Motion is gathered and sent once per animation frame.
// A finger down shows where it is (the `finger` mark follows it) and a click flashes the pad, so
// a person sees that the pad took the touch. A pad marked aria-disabled takes no touch at all.
import { toServer, Button } from "./messages.js";

const TAP_MS = 250;
const TAP_SLOP = 8;
const LONG_PRESS_MS = 450;
const SCROLL_STEP = 24; // CSS pixels of two-finger travel per wheel notch

export function attachTouchpad(element, send, getSensitivity, finger = null) {
  let start = null; // { time, x, y, fingers }
  let last = null;
  let moved = false;
  let dragging = false;
  let longPress = null;
  let pendingX = 0;
  let pendingY = 0;
  let scrollRest = 0;
  let frame = 0;
  // Some fingers of a gesture have lifted: the rest is ignored until every finger is up, so a
  // finger left behind neither moves the pointer nor spoils a two-finger tap.
  let lifting = false;

  const flush = () => {
    frame = 0;
    const dx = Math.round(pendingX);
    const dy = Math.round(pendingY);
    if (dx === 0 && dy === 0) return;
    pendingX -= dx;
    pendingY -= dy;
    send(toServer.move(dx, dy));
  };
  const showFinger = (c) => {
    if (!finger) return;
    const box = element.getBoundingClientRect();
    finger.style.transform = `translate(${c.x - box.left}px, ${c.y - box.top}px)`;
    element.classList.add("touched");
  };
  const clicked = () => {
    // Restarted on every click: the class is taken off, the style read, the class put back.
    element.classList.remove("clicked");
    void element.offsetWidth;
    element.classList.add("clicked");
  };
  const centre = (touches) => {
    let x = 0;
    let y = 0;
    for (const t of touches) {
      x += t.clientX;
      y += t.clientY;
    }
    return { x: x / touches.length, y: y / touches.length };
  };

  element.addEventListener("touchstart", (event) => {
    event.preventDefault();
    if (element.getAttribute("aria-disabled") === "true") return;
    const c = centre(event.touches);
    showFinger(c);
    if (!start || event.touches.length > start.fingers) {
      start = { time: performance.now(), x: c.x, y: c.y, fingers: event.touches.length };
    }
    last = c;
    clearTimeout(longPress);
    if (event.touches.length === 1 && !dragging) {
      longPress = setTimeout(() => {
        if (!moved) {
          dragging = true;
          element.classList.add("dragging");
          send(toServer.button(Button.left, true));
        }
      }, LONG_PRESS_MS);
    }
  }, { passive: false });

  element.addEventListener("touchmove", (event) => {
    event.preventDefault();
    const c = centre(event.touches);
    if (start) showFinger(c);
    if (lifting || !start) {
      last = c;
      return;
    }
    if (Math.hypot(c.x - start.x, c.y - start.y) > TAP_SLOP) {
      moved = true;
      clearTimeout(longPress);
    }
    const dx = c.x - last.x;
    const dy = c.y - last.y;
    last = c;
    if (event.touches.length >= 2) {
      scrollRest += dy;
      const notches = Math.trunc(scrollRest / SCROLL_STEP);
      if (notches !== 0) {
        scrollRest -= notches * SCROLL_STEP;
        send(toServer.wheel(notches));
      }
      return;
    }
    const k = getSensitivity();
    pendingX += dx * k;
    pendingY += dy * k;
    if (!frame) frame = requestAnimationFrame(flush);
  }, { passive: false });

  const end = (event) => {
    event.preventDefault();
    if (!start) return;
    if (event.touches.length > 0) {
      last = centre(event.touches);
      if (!dragging) lifting = true;
      return;
    }
    clearTimeout(longPress);
    const quick = performance.now() - start.time < TAP_MS;
    if (dragging) {
      dragging = false;
      element.classList.remove("dragging");
      if (frame) {
        cancelAnimationFrame(frame);
        flush();
      }
      send(toServer.button(Button.left, false));
    } else if (!moved && quick) {
      const button = start.fingers >= 2 ? Button.right : Button.left;
      send(toServer.button(button, true));
      send(toServer.button(button, false));
      clicked();
    }
    element.classList.remove("touched");
    start = null;
    moved = false;
    lifting = false;
    scrollRest = 0;
  };
  element.addEventListener("touchend", end, { passive: false });
  element.addEventListener("touchcancel", end, { passive: false });
}
