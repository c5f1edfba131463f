// @vitest-environment happy-dom
// A streaming answer must cost each frame only what changed: these count the
// blocks rendered while answers grow and finish.
import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MarkdownView } from "@/components/markdown/MarkdownView";
import { TooltipProvider } from "@/components/ui/tooltip";
import { mockShell, type MockContext, type ShellMock } from "@/shell/mock";
import { ChatPage } from "./ChatPage";
import type { AgentEvent } from "./types";

const parsed = vi.hoisted(() => [] as string[]);
vi.mock("@/components/markdown/render", async (original) => {
  const real = await original<typeof import("@/components/markdown/render")>();
  const renderNodes: typeof real.renderNodes = (block, ...rest) => {
    parsed.push(block.source);
    return real.renderNodes(block, ...rest);
  };
  return { ...real, renderNodes };
});

const HEAD = "### Heat\n\nFlux $q = h A \\Delta T$.\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n$$\nR = \\frac{L}{kA}\n$$";

// Each case draws the whole chat page and loads the renderer's code.
vi.setConfig({ testTimeout: 30_000 });

beforeEach(() => {
  parsed.length = 0;
});

describe("MarkdownView renders only what changed", () => {
  const before = `${HEAD}\n\nOne.`;
  it.each<[string, string, string[]]>([
    ["the open last block grows", `${HEAD}\n\nOne. Two.`, ["One. Two."]],
    // The block before the new one takes the blank lines that end it.
    ["a new block starts", `${before}\n\nnew`, ["One.\n\n", "new"]],
    ["the same text arrives as a new string", `${HEAD}\n\nOne.`, []],
  ])("%s", (_, after, reparsed) => {
    const { rerender, container } = render(<MarkdownView content={before} />);
    expect(parsed).toHaveLength(5);
    const table = container.querySelector("table");
    const math = container.querySelector('[data-math="display"]');
    parsed.length = 0;
    rerender(<MarkdownView content={after} />);
    expect(parsed).toEqual(reparsed);
    expect(container.querySelector("table")).toBe(table);
    expect(container.querySelector('[data-math="display"]')).toBe(math);
  });
});

describe("The chat page re-parses only the streaming answer", () => {
  let shell: ShellMock;
  afterEach(() => {
    shell.restore();
    vi.unstubAllGlobals();
  });

  it("leaves earlier answers alone and reuses the streamed blocks for the final message", async () => {
    // Stored answers render at once here, as they do in view.
    vi.stubGlobal("IntersectionObserver", undefined);
    let ctx!: MockContext;
    let channel: unknown;
    shell = mockShell({
      session_history: () => [
        { kind: "user", text: "Before", images: [] },
        { kind: "assistant", text: HEAD },
      ],
      chat_send: (args, c) => {
        ctx = c;
        channel = args.onEvent;
        return new Promise(() => {});
      },
    });
    render(
      <TooltipProvider>
        <ChatPage conversationId="conv-1" onNewChat={() => {}} onTurnFinished={() => {}} />
      </TooltipProvider>,
    );
    await screen.findByText("Before");
    // The renderer's code loads after the first paint; then the stored answer is parsed once.
    await waitFor(() => expect(parsed).toHaveLength(4));
    await userEvent.type(screen.getByRole("textbox", { name: "Message" }), "Go{Enter}");
    const emit = (...events: AgentEvent[]) =>
      act(async () => {
        events.forEach((e) => ctx.send(channel, e));
        await new Promise((r) => setTimeout(r, 150));
      });

    await emit({ type: "delta", content: "First part.\n\nSecond" });
    parsed.length = 0;
    await emit({ type: "delta", content: " part" });
    expect(parsed).toEqual(["Second part"]);
    parsed.length = 0;
    await emit({ type: "message", content: "First part.\n\nSecond part" });
    expect(parsed).toEqual([]);
    expect(screen.getByText("Second part")).toBeInTheDocument();
  });
});
