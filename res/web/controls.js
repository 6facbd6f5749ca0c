// Media keys, the media programs and power; power asks on the phone before it goes out.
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
