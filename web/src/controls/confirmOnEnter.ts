// Enter pressed in a field to confirm what it holds (add the model, send the
// message, save the entry). Not while an input method composes (that Enter
// picks its candidate) nor with Shift (a line break where there are lines).
// The key's default is prevented: a confirmation that closes its dialog gives
// the focus back to the button that opened it, and the same key press would
// go on to press that button and open the dialog again.
import type { KeyboardEvent } from "react";

function confirmingEnter(event: KeyboardEvent): boolean {
  return event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing && event.keyCode !== 229;
}

export function confirmOnEnter(confirm: () => void): (event: KeyboardEvent) => void {
  return (event) => {
    if (!confirmingEnter(event)) return;
    event.preventDefault();
    confirm();
  };
}
