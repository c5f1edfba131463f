// @vitest-environment happy-dom
import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { TooltipProvider } from "@/components/ui/tooltip";
import type { WindowControls as Controls } from "@/lib/windowControls";
import { dragActionFor } from "./dragRegion";
import { ResizeBands } from "./ResizeBands";
import { WindowControls } from "./WindowControls";

function element(html: string, selector: string): Element {
  const host = document.createElement("div");
  host.innerHTML = html;
  return host.querySelector(selector)!;
}

describe("drag regions", () => {
  it.each([
    ["a primary press on the title", 0, 1, "<div data-drag-region><span id=t>Quorin Desk</span></div>", "move"],
    ["a double press on the title", 0, 2, "<div data-drag-region><span id=t>Quorin Desk</span></div>", "toggle-maximize"],
    ["a secondary press", 2, 1, "<div data-drag-region><span id=t>x</span></div>", null],
    ["a press on a button inside", 0, 1, "<div data-drag-region><button><svg id=t></svg></button></div>", null],
    ["a press inside the menus", 0, 1, "<div data-no-drag><span id=t>File</span></div>", null],
    ["a press on a no-drag element", 0, 2, "<div data-drag-region='false'><i id=t></i></div>", null],
  ])("%s → %s", (_name, button, detail, html, action) => {
    expect(dragActionFor({ button, detail, target: element(html, "#t") })).toBe(action);
  });
});

function controls(over: Partial<Controls>): Controls {
  return {
    available: true, maximized: false,
    minimize: vi.fn(), toggleMaximize: vi.fn(), close: vi.fn(), startDragging: vi.fn(), startResizeDragging: vi.fn(),
    ...over,
  };
}

describe("window frame", () => {
  it("offers Maximize and eight resize bands while restored, Restore and no bands while maximised", async () => {
    const restored = controls({});
    const { rerender } = render(
      <TooltipProvider>
        <WindowControls controls={restored} />
        <ResizeBands controls={restored} />
      </TooltipProvider>,
    );
    expect(document.querySelectorAll("[data-window-resize-edge]")).toHaveLength(8);
    await userEvent.click(screen.getByRole("button", { name: "Maximize" }));
    await userEvent.click(screen.getByRole("button", { name: "Minimize" }));
    await userEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(restored.toggleMaximize).toHaveBeenCalledTimes(1);
    expect(restored.minimize).toHaveBeenCalledTimes(1);
    expect(restored.close).toHaveBeenCalledTimes(1);

    const edge = document.querySelector('[data-window-resize-edge="SouthEast"]')!;
    edge.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0 }));
    expect(restored.startResizeDragging).toHaveBeenCalledWith("SouthEast");

    const maximized = controls({ maximized: true });
    rerender(
      <TooltipProvider>
        <WindowControls controls={maximized} />
        <ResizeBands controls={maximized} />
      </TooltipProvider>,
    );
    expect(screen.getByRole("button", { name: "Restore" })).toBeInTheDocument();
    expect(document.querySelectorAll("[data-window-resize-edge]")).toHaveLength(0);
  });

  it("shows no window buttons or bands outside the shell", () => {
    const browser = controls({ available: false });
    render(
      <TooltipProvider>
        <WindowControls controls={browser} />
        <ResizeBands controls={browser} />
      </TooltipProvider>,
    );
    expect(screen.queryByRole("button", { name: "Minimize" })).toBeNull();
    expect(document.querySelectorAll("[data-window-resize-edge]")).toHaveLength(0);
  });
});
