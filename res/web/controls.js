// Media keys, the media programs and power; power asks on the phone before it goes out. What came
// of a program or power action the PC carried out (or could not) is said in words, under them.
import { toServer, SystemCode } from "./messages.js";

export function attachControls(panel, send, confirmAction = (text) => window.confirm(text)) {
  panel.addEventListener("click", (event) => {
    const button = event.target.closest("button");
    if (!button) return;
    if (button.dataset.key) send(toServer.key(button.dataset.key));
    const program = button.dataset.program;
    if (program) send(toServer.system(SystemCode[program]));
    const power = button.dataset.power;
    if (power && confirmAction(button.dataset.confirm)) send(toServer.system(SystemCode[power]));
  });
}

const PROGRAMS = { mediaPlayer: "media player", mediaCenter: "media center" };
const POWER = {
  shutDown: ["The PC shuts down in 10 seconds.", "shut down"],
  suspend: ["The PC is going to sleep.", "suspend"],
  hibernate: ["The PC is hibernating.", "hibernate"],
};

/** What the person is told of the PC's "outcome" message for `action`; null for what it does not
 *  know (a newer PC's word). */
export function outcomeText(action, outcome) {
  if (outcome === "dropped") return "The PC did not take that; try again.";
  const program = PROGRAMS[action];
  if (program) {
    const words = {
      done: `The ${program} is starting.`,
      notOffered: `This PC has no ${program}.`,
      running: `The ${program} is already running.`,
      tooSoon: `The ${program} was started a moment ago.`,
      failed: `The ${program} could not be started.`,
    };
    return words[outcome] || null;
  }
  const power = POWER[action];
  if (!power) return null;
  if (outcome === "done") return power[0];
  if (outcome === "refused") return `The PC refused to ${power[1]}.`;
  return null;
}
