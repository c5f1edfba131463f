// A press on a drag region of the title bar moves the window; a double press
// toggles maximised and restored.

/** Elements inside a drag region that take their own presses. */
export const NO_DRAG_SELECTOR =
  'button, a, input, select, textarea, [role="button"], [role="menuitem"], [data-no-drag], [data-drag-region="false"]';

export type DragAction = "move" | "toggle-maximize" | null;

/** What a press does: `detail` is the click count of the press. */
export function dragActionFor(press: { button: number; detail: number; target: EventTarget | null }): DragAction {
  if (press.button !== 0) return null;
  const target = press.target as Element | null;
  if (target && typeof target.closest === "function" && target.closest(NO_DRAG_SELECTOR)) return null;
  return press.detail === 2 ? "toggle-maximize" : "move";
}
