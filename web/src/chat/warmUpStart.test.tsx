// @vitest-environment happy-dom
import { act, render } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import { TooltipProvider } from "@/components/ui/tooltip";
import { mockShell } from "@/shell/mock";

const warmUp = vi.hoisted(() => vi.fn());
vi.mock("@/components/markdown/warmUp", () => ({ warmUpMarkdown: warmUp }));

const { ChatPage } = await import("./ChatPage");

afterEach(() => vi.unstubAllGlobals());

it("starts the renderer's warm-up only after a frame of the first screen, and not at all when gone before", async () => {
  const frames: FrameRequestCallback[] = [];
  vi.stubGlobal("requestAnimationFrame", (f: FrameRequestCallback) => frames.push(f));
  vi.stubGlobal("cancelAnimationFrame", (id: number) => {
    frames[id - 1] = () => {};
  });
  const shell = mockShell({ session_history: () => [] });
  const page = () => (
    <TooltipProvider>
      <ChatPage conversationId="conv-1" onNewChat={() => {}} onTurnFinished={() => {}} />
    </TooltipProvider>
  );
  try {
    const gone = render(page());
    gone.unmount();
    for (const f of frames.splice(0)) f(0);
    await act(() => new Promise((r) => setTimeout(r, 10)));
    expect(warmUp).not.toHaveBeenCalled();

    render(page());
    await act(() => new Promise((r) => setTimeout(r, 10)));
    expect(warmUp).not.toHaveBeenCalled();
    act(() => frames.splice(0).forEach((f) => f(0)));
    expect(warmUp).not.toHaveBeenCalled();
    await act(() => new Promise((r) => setTimeout(r, 10)));
    expect(warmUp).toHaveBeenCalledTimes(1);
  } finally {
    shell.restore();
  }
});
