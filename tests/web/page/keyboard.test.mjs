// The text line's typing as the PC receives it: the difference between what the PC was told and
// what the line holds now, for letters typed one by one, a composed word, a correction, Backspace
// on the kept character, and characters outside the basic plane.
import { test } from "node:test";
import assert from "node:assert/strict";
import { lineChange } from "../../../res/web/keyboard.js";

test("each change of the line is erased back to where it differs, then typed", () => {
  const cases = [
    // told, now, erase, type
    [" ", " h", 0, "h"],
    [" h", " he", 0, "e"],
    [" hello", " hello ", 0, " "],
    [" teh", " the", 2, "he"], // a correction
    [" hel", " he", 1, ""], // Backspace inside a word
    [" ", "", 1, ""], // Backspace on an empty line
    [" abcdef", " abcXdef", 3, "Xdef"], // typed in the middle: the PC's caret is at the end
    [" caf", " café", 0, "é"],
    [" 😀", " ", 1, ""], // one character, two UTF-16 units
    [" a😀", " a😃", 1, "😃"],
    [" same", " same", 0, ""],
  ];
  for (const [told, now, erase, type] of cases)
    assert.deepEqual(lineChange(told, now), { erase, type }, `${JSON.stringify(told)} -> ${JSON.stringify(now)}`);
});

test("a word composed letter by letter reaches the PC once", () => {
  let told = " ";
  let typed = "";
  for (const now of [" h", " he", " hel", " hell", " hello", " hello"]) {
    const { erase, type } = lineChange(told, now);
    typed = typed.slice(0, typed.length - erase) + type;
    told = now;
  }
  assert.equal(typed, "hello");
});
