// Toasts stand at the bottom right, where the chat composer keeps its Send
// and voice buttons. The composer reports how far its top lies above the
// window's bottom edge, and the toast area stays above that line, so a toast
// never covers a control the user is about to press. While the composer is
// not shown (another page), the toasts keep their usual place.
import { useLayoutEffect, type RefObject } from "react";

/** The root style property that holds the composer's height above the window's bottom edge. */
export const COMPOSER_CLEARANCE = "--composer-clearance";
/** The toast area's distance from the bottom edge when nothing needs clearing: above the status bar. */
export const TOAST_BOTTOM_PX = 40;
/** The toast area's bottom offset: the usual place, or above the composer when that is higher. */
export const TOAST_BOTTOM = `max(${TOAST_BOTTOM_PX}px, var(${COMPOSER_CLEARANCE}, 0px))`;

/** Keeps `COMPOSER_CLEARANCE` at the distance from the element's top to the window's bottom edge. */
export function useToastClearance(ref: RefObject<HTMLElement | null>): void {
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const root = document.documentElement;
    const update = () => {
      const box = el.getBoundingClientRect();
      if (box.height === 0) root.style.removeProperty(COMPOSER_CLEARANCE);
      else root.style.setProperty(COMPOSER_CLEARANCE, `${Math.ceil(window.innerHeight - box.top)}px`);
    };
    update();
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(update) : null;
    observer?.observe(el);
    window.addEventListener("resize", update);
    return () => {
      observer?.disconnect();
      window.removeEventListener("resize", update);
      root.style.removeProperty(COMPOSER_CLEARANCE);
    };
  }, [ref]);
}
