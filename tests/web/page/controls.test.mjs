// What the page says of the PC's word on a program or power action.
import { test } from "node:test";
import assert from "node:assert/strict";
import { outcomeText } from "../../../res/web/controls.js";

test("each outcome of each action is said in words", () => {
  const cases = [
    // action, outcome, text
    ["mediaCenter", "notOffered", "This PC has no media center."],
    ["mediaPlayer", "done", "The media player is starting."],
    ["mediaPlayer", "running", "The media player is already running."],
    ["mediaPlayer", "tooSoon", "The media player was started a moment ago."],
    ["mediaCenter", "failed", "The media center could not be started."],
    ["shutDown", "done", "The PC shuts down in 10 seconds."],
    ["shutDown", "refused", "The PC refused to shut down."],
    ["suspend", "refused", "The PC refused to suspend."],
    ["hibernate", "refused", "The PC refused to hibernate."],
    ["suspend", "dropped", "The PC did not take that; try again."],
    // Words the page does not know say nothing rather than something wrong.
    ["suspend", "notOffered", null],
    ["mediaPlayer", "somethingNew", null],
    ["eject", "done", null],
  ];
  for (const [action, outcome, text] of cases)
    assert.equal(outcomeText(action, outcome), text, `${action} ${outcome}`);
});
