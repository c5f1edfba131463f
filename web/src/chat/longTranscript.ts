// What keeps a conversation of thousands of messages as quick to open and
// scroll as a short one: it opens with its last screens and the items above
// arrive in slices between frames, and what the reader looks at stays where
// it is while items above it change height.
import { startTransition, useCallback, useEffect, useRef, useState, type RefObject } from "react";

// Enough items for the last few screens at any window height.
export const FIRST_ITEMS = 40;
// One slice of the items above: small enough to leave frames between slices.
export const MORE_ITEMS = 100;

// The index of the first item to render. A newly loaded history of `stored`
// items starts with its last FIRST_ITEMS; the rest is added from the bottom
// up, one slice per task, until every item is in the page (then selection,
// copy and search find the whole conversation).
export function useRenderedFrom(stored: number): number {
  const [seen, setSeen] = useState(stored);
  const [from, setFrom] = useState(() => Math.max(0, stored - FIRST_ITEMS));
  let start = from;
  if (stored !== seen) {
    // Adjusted while rendering, so the whole history never renders once.
    start = Math.max(0, stored - FIRST_ITEMS);
    setSeen(stored);
    setFrom(start);
  }
  useEffect(() => {
    if (from === 0) return;
    // A timer, not a frame: a hidden window may hold back its frames.
    const timer = setTimeout(() => startTransition(() => setFrom((f) => Math.max(0, f - MORE_ITEMS))));
    return () => clearTimeout(timer);
  }, [from]);
  return start;
}

// Keeps the item at the top of the view in place when anything in the list
// changes height: slices added above, an item drawn for the first time as it
// comes near the view, a stored answer formatted. The window's engine has no
// scroll anchoring of its own. A view at the end of the list stays at the end.
// Returns `pin`, to call after the page scrolls the list itself.
export function useScrollAnchor(box: RefObject<HTMLElement | null>, list: RefObject<HTMLElement | null>): () => void {
  const pinRef = useRef<() => void>(() => {});
  useEffect(() => {
    const scroller = box.current;
    const column = list.current;
    if (!scroller || !column || typeof ResizeObserver === "undefined") return;
    let anchor: Element | null = null;
    let offset = 0;
    let atEnd = true;
    let pinnedAt = -1;
    const pin = () => {
      const frame = scroller.getBoundingClientRect();
      const view = frame.top;
      atEnd = scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 2;
      anchor = anchorIn(column, view, frame.bottom);
      offset = anchor ? anchor.getBoundingClientRect().top - view : 0;
      pinnedAt = scroller.scrollTop;
    };
    const keep = () => {
      if (atEnd) {
        scroller.scrollTop = scroller.scrollHeight;
      } else if (anchor && anchor.isConnected) {
        const moved = anchor.getBoundingClientRect().top - scroller.getBoundingClientRect().top - offset;
        if (Math.abs(moved) >= 1) scroller.scrollTop += moved;
      }
      pin();
    };
    // A scroll takes the anchor anew, except the event of a position already
    // pinned (our correction, the page's own scroll): it arrives a frame
    // later, when more may have changed above the anchor, and taking the
    // anchor then would forget that change.
    const onScroll = () => {
      if (scroller.scrollTop !== pinnedAt) pin();
    };
    scroller.addEventListener("scroll", onScroll, { passive: true });
    const resized = new ResizeObserver(keep);
    resized.observe(column);
    pin();
    pinRef.current = pin;
    return () => {
      scroller.removeEventListener("scroll", onScroll);
      resized.disconnect();
      pinRef.current = () => {};
    };
  }, [box, list]);
  return useCallback(() => pinRef.current(), []);
}

// The item to hold in place: the first that starts inside the view (so the
// growth of a partly shown item above it is corrected too), else the one
// that fills the view. A binary search: the items are laid out top to bottom.
function anchorIn(column: Element, top: number, bottom: number): Element | null {
  const kids = column.children;
  let lo = 0;
  let hi = kids.length - 1;
  let first = kids.length;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (kids[mid].getBoundingClientRect().top >= top) {
      first = mid;
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  if (first < kids.length && kids[first].getBoundingClientRect().top < bottom) return kids[first];
  return first > 0 ? kids[first - 1] : null;
}
