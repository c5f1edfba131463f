import type { PointerEvent } from "react";
import type { ResizeDirection } from "../shell";
import type { WindowControls } from "@/lib/windowControls";

// Place, size and cursor of each band. The corners sit above the edges.
const BANDS: { direction: ResizeDirection; className: string }[] = [
  { direction: "North", className: "top-0 left-1 right-1 h-1 z-[100] cursor-ns-resize" },
  { direction: "South", className: "bottom-0 left-1 right-1 h-1 z-[100] cursor-ns-resize" },
  { direction: "West", className: "left-0 top-1 bottom-1 w-1 z-[100] cursor-ew-resize" },
  { direction: "East", className: "right-0 top-1 bottom-1 w-1 z-[100] cursor-ew-resize" },
  { direction: "NorthWest", className: "top-0 left-0 size-1.5 z-[101] cursor-nwse-resize" },
  { direction: "NorthEast", className: "top-0 right-0 size-1.5 z-[101] cursor-nesw-resize" },
  { direction: "SouthWest", className: "bottom-0 left-0 size-1.5 z-[101] cursor-nesw-resize" },
  { direction: "SouthEast", className: "bottom-0 right-0 size-1.5 z-[101] cursor-nwse-resize" },
];

/** Invisible bands along the window's edges that resize the frameless window. */
export function ResizeBands({ controls }: { controls: WindowControls }) {
  if (!controls.available || controls.maximized) return null;
  const press = (direction: ResizeDirection) => (e: PointerEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    controls.startResizeDragging(direction);
  };
  // Eight small bands, no layer over the whole window: a window-sized
  // overlay would cost the web view a window-sized compositing layer.
  return (
    <>
      {BANDS.map((b) => (
        <div
          key={b.direction}
          aria-hidden="true"
          data-window-resize-edge={b.direction}
          onPointerDown={press(b.direction)}
          className={`fixed ${b.className}`}
        />
      ))}
    </>
  );
}
