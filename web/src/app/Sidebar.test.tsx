// @vitest-environment happy-dom
import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { TooltipProvider } from "@/components/ui/tooltip";
import { DEBUG_CODE_ARCHITECTURE, DEBUG_CODE_BOOKS } from "../config";
import { storeDebugKey } from "@/lib/debugKey";
import type { PageId } from "@/lib/analytics";
import type { SessionSummary } from "@/lib/types";
import { DELETE_CONVERSATION, RECENT_CHATS, Sidebar } from "./Sidebar";

const SESSIONS: SessionSummary[] = [
  { id: "a", title: "Inlet velocity for the pipe model" },
  { id: "b", title: "" },
];

function show(page: PageId, sessions: SessionSummary[], active = "a") {
  const props = {
    onNavigate: vi.fn(),
    onOpenConversation: vi.fn(),
    onDeleteConversation: vi.fn(),
  };
  const view = render(
    <TooltipProvider>
      <Sidebar page={page} sessions={sessions} activeConversation={active} {...props} />
    </TooltipProvider>,
  );
  return { ...props, view };
}

const navLabels = () =>
  within(screen.getByRole("navigation")).getAllByRole("button").map((b) => b.textContent).filter((t) => t && ["Chat", "Changes", "Docs", "Settings"].includes(t));

describe("Sidebar", () => {
  afterEach(() => act(() => storeDebugKey("")));

  it("shows only the page entries without stored conversations", () => {
    show("chat", []);
    expect(navLabels()).toEqual(["Chat", "Changes", "Settings"]);
    expect(screen.queryByText(RECENT_CHATS)).toBeNull();
    expect(screen.queryByRole("separator")).toBeNull();
  });

  it.each([
    [DEBUG_CODE_BOOKS, ["Chat", "Changes", "Docs", "Settings"]],
    [DEBUG_CODE_ARCHITECTURE, ["Chat", "Changes", "Settings"]],
    ["", ["Chat", "Changes", "Settings"]],
  ])("with the key %j lists %j", (key, labels) => {
    act(() => storeDebugKey(key));
    show("chat", []);
    expect(navLabels()).toEqual(labels);
  });

  it("lists conversations, names untitled ones and highlights the current one only on Chat", () => {
    const { view } = show("chat", SESSIONS);
    expect(screen.getByText(RECENT_CHATS)).toBeInTheDocument();
    const current = screen.getByRole("button", { name: "Inlet velocity for the pipe model" });
    expect(current).toHaveAttribute("data-active", "true");
    expect(screen.getByRole("button", { name: "Untitled chat" })).toHaveAttribute("data-active", "false");
    view.rerender(
      <TooltipProvider>
        <Sidebar page="changes" sessions={SESSIONS} activeConversation="a" onNavigate={vi.fn()} onOpenConversation={vi.fn()} onDeleteConversation={vi.fn()} />
      </TooltipProvider>,
    );
    expect(screen.getByRole("button", { name: "Inlet velocity for the pipe model" })).toHaveAttribute("data-active", "false");
    expect(screen.getByRole("button", { name: "Changes" })).toHaveAttribute("data-active", "true");
  });

  it("navigates, opens and deletes through its actions", async () => {
    const { onNavigate, onOpenConversation, onDeleteConversation } = show("chat", SESSIONS);
    await userEvent.click(screen.getByRole("button", { name: "Settings" }));
    await userEvent.click(screen.getByRole("button", { name: "Untitled chat" }));
    await userEvent.click(screen.getAllByRole("button", { name: DELETE_CONVERSATION })[0]);
    expect(onNavigate).toHaveBeenCalledWith("settings");
    expect(onOpenConversation).toHaveBeenCalledWith("b");
    expect(onDeleteConversation).toHaveBeenCalledWith("a");
  });

  it("folds the recent chats and opens them again after the list was empty", async () => {
    const { view } = show("chat", SESSIONS);
    await userEvent.click(screen.getByText(RECENT_CHATS));
    expect(screen.queryByRole("button", { name: "Untitled chat" })).toBeNull();
    const again = (sessions: SessionSummary[]) =>
      view.rerender(
        <TooltipProvider>
          <Sidebar page="chat" sessions={sessions} activeConversation="a" onNavigate={vi.fn()} onOpenConversation={vi.fn()} onDeleteConversation={vi.fn()} />
        </TooltipProvider>,
      );
    again([]);
    again(SESSIONS);
    expect(screen.getByRole("button", { name: "Untitled chat" })).toBeInTheDocument();
  });
});
