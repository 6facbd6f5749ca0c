// The keyboard: a text line whose typing reaches the PC as it is typed, and a row of keys with
// Ctrl, Alt, Shift and Super as sticky modifiers (they apply to the next key, then let go).
import { toServer } from "./messages.js";

export function attachKeyboard(line, row, send) {
  const sticky = new Set();
  const modifierButtons = row.querySelectorAll("[data-modifier]");
  const clearSticky = () => {
    sticky.clear();
    modifierButtons.forEach((b) => b.setAttribute("aria-pressed", "false"));
  };

  // The line keeps one character so Backspace always has something to delete and is seen.
  const KEEP = " ";
  line.value = KEEP;
  line.addEventListener("beforeinput", (event) => {
    if (event.inputType === "deleteContentBackward") {
      send(toServer.key("Backspace", [...sticky]));
      clearSticky();
    } else if (event.inputType === "insertLineBreak" || event.inputType === "insertParagraph") {
      send(toServer.key("Enter", [...sticky]));
      clearSticky();
    } else if (event.data) {
      send(toServer.text(event.data));
    }
    event.preventDefault();
    line.value = KEEP;
  });
  line.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      send(toServer.key("Enter", [...sticky]));
      clearSticky();
      event.preventDefault();
    }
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
    if (button.dataset.key) {
      send(toServer.key(button.dataset.key, [...sticky]));
      clearSticky();
    }
  });
}
