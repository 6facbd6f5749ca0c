// The keyboard: a text line whose typing reaches the PC as it is typed, and a row of keys with
// Ctrl, Alt, Shift and Super as sticky modifiers (they apply to the next key, then let go).
//
// The line is left to the phone's own keyboard, with its word suggestions, autocorrect and input
// methods: after every change the PC is sent the difference from what it was last told, as
// Backspaces and new text. A word composed letter by letter then reaches the PC letter by letter,
// and a word the keyboard corrects is erased back to where it differs and typed again.
import { toServer } from "./messages.js";

// The line starts with one character so that Backspace on an "empty" line still changes it.
const KEEP = " ";
// Past this length (and at Enter) the line starts afresh, once no word is being composed.
const LONGEST = 200;

/** What turns `told` into `now`: how many characters to erase, then the text to type. Counted
 *  in code points, as the PC erases a character with each Backspace. */
export function lineChange(told, now) {
  const a = Array.from(told);
  const b = Array.from(now);
  let same = 0;
  while (same < a.length && same < b.length && a[same] === b[same]) same++;
  return { erase: a.length - same, type: b.slice(same).join("") };
}

export function attachKeyboard(line, row, send) {
  const sticky = new Set();
  const modifierButtons = row.querySelectorAll("[data-modifier]");
  const clearSticky = () => {
    sticky.clear();
    modifierButtons.forEach((b) => b.setAttribute("aria-pressed", "false"));
  };
  const key = (name) => {
    send(toServer.key(name, [...sticky]));
    clearSticky();
  };

  let told = KEEP;
  let composing = false;
  line.value = KEEP;
  const restart = () => {
    line.value = KEEP;
    told = KEEP;
  };

  const sync = () => {
    const now = line.value;
    const { erase, type } = lineChange(told, now);
    told = now;
    for (let i = 0; i < erase; i++) key("Backspace");
    if (!type) return;
    // Under a sticky modifier a single letter or digit is a key chord (Ctrl+C), not text.
    if (sticky.size > 0 && /^[a-zA-Z0-9]$/.test(type)) key(type.toLowerCase());
    else send(toServer.text(type));
  };

  line.addEventListener("compositionstart", () => {
    composing = true;
  });
  line.addEventListener("compositionend", () => {
    composing = false;
    sync();
  });
  line.addEventListener("input", () => {
    sync();
    // The kept character was erased, or the line has grown long: start afresh.
    if (!composing && (!line.value.startsWith(KEEP) || line.value.length > LONGEST)) restart();
  });
  line.addEventListener("keydown", (event) => {
    // Enter that confirms a composed word belongs to the input method.
    if (event.key !== "Enter" || event.isComposing || event.keyCode === 229) return;
    event.preventDefault();
    sync();
    key("Enter");
    restart();
  });

  // The row's buttons must not take the focus from the line: that would close the phone's
  // keyboard between a modifier and the key it applies to.
  row.addEventListener("pointerdown", (event) => {
    if (event.target.closest("button")) event.preventDefault();
  });
  row.addEventListener("click", (event) => {
    const button = event.target.closest("button");
    if (!button) return;
    const modifier = button.dataset.modifier;
    if (modifier) {
      if (sticky.has(modifier)) sticky.delete(modifier);
      else sticky.add(modifier);
      button.setAttribute("aria-pressed", String(sticky.has(modifier)));
      return;
    }
    if (button.dataset.key) key(button.dataset.key);
  });
}
