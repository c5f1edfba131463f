// @vitest-environment happy-dom
import { act, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DEBUG_CODE_ARCHITECTURE, DEBUG_CODE_BOOKS } from "../config";
import { mockShell, type ShellMock } from "../shell/mock";
import { storeDebugKey } from "@/lib/debugKey";
import type { HelpPageId } from "@/lib/helpPages";
import { ThemeProvider } from "@/lib/theme";
import { diagrams } from "./diagrams";
import { HelpPage, USAGE_TEXT } from "./HelpPage";

let shell: ShellMock;

// Each case draws the whole Help page.
vi.setConfig({ testTimeout: 30_000 });
let show: (id: HelpPageId) => void = () => {};
const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
const asks = () => shell.calls.filter((c) => c.cmd === "help_architecture").map((c) => c.args.debugKey);

function Root({ initial }: { initial: HelpPageId }) {
  const [page, setPage] = useState(initial);
  show = setPage;
  return <HelpPage page={page} onOpenHelp={setPage} />;
}

function start(initial: HelpPageId, answer: (args: Record<string, unknown>) => unknown) {
  shell = mockShell({ help_architecture: answer, set_debug_key: () => null });
  render(
    <ThemeProvider>
      <Root initial={initial} />
    </ThemeProvider>,
  );
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
});
afterEach(() => {
  act(() => storeDebugKey(""));
  vi.useRealTimers();
  shell?.restore();
  shell = undefined!;
});

describe("help page", () => {
  it("shows the user help for the developer document without the code", async () => {
    start("architecture", () => "# Secret");
    await settle();
    expect(screen.getByRole("heading", { name: "Help · Using the app" })).toBeInTheDocument();
    expect(screen.getByRole("heading", { level: 1, name: "Quorin Desk" })).toBeInTheDocument();
    expect(asks()).toEqual([]);
  });

  it("asks with the key as typed, shows an empty column first, and maps the diagrams", async () => {
    act(() => storeDebugKey(` ${DEBUG_CODE_ARCHITECTURE} `));
    let answer: (text: string) => void = () => {};
    start("architecture", () => new Promise((r) => (answer = r)));
    await settle();
    expect(screen.getByRole("heading", { name: "Help · 架构与实现" })).toBeInTheDocument();
    expect(asks()).toEqual([` ${DEBUG_CODE_ARCHITECTURE} `]);
    expect(screen.getAllByRole("heading")).toHaveLength(1); // the header alone
    answer("# Architecture\n\n![Turn](assets/turn-flow.svg)\n\n![Other](assets/other.svg)");
    await settle();
    expect(screen.getByRole("heading", { level: 1, name: "Architecture" })).toBeInTheDocument();
    expect(screen.getByRole("img", { name: "Turn" })).toHaveAttribute("src", diagrams["assets/turn-flow.svg"]);
    expect(screen.getByRole("img", { name: "Other" })).toHaveAttribute("src", "assets/other.svg");
  });

  it("shows a refusal as the document, and drops an answer that comes after the key changed", async () => {
    act(() => storeDebugKey(DEBUG_CODE_ARCHITECTURE));
    const pending: Array<(v: unknown) => void> = [];
    start("architecture", () => new Promise((r) => pending.push(r)));
    await settle();
    act(() => storeDebugKey(`${DEBUG_CODE_ARCHITECTURE} `));
    await settle();
    expect(asks()).toHaveLength(2);
    pending[1]("# Newer");
    await settle();
    pending[0]("# Older");
    await settle();
    expect(screen.getByRole("heading", { level: 1, name: "Newer" })).toBeInTheDocument();

    shell.handle("help_architecture", () => Promise.reject("A valid debug key is required (Settings › Debug)."));
    act(() => show("usage"));
    act(() => show("architecture"));
    await settle();
    expect(screen.getByText("A valid debug key is required (Settings › Debug).")).toBeInTheDocument();
  });

  it("removing the code turns the page into the user help at once, for good", async () => {
    act(() => storeDebugKey(DEBUG_CODE_ARCHITECTURE));
    start("architecture", () => "# Architecture");
    await settle();
    expect(screen.getByRole("heading", { level: 1, name: "Architecture" })).toBeInTheDocument();
    act(() => storeDebugKey(DEBUG_CODE_BOOKS));
    await settle();
    expect(screen.getByRole("heading", { name: "Help · Using the app" })).toBeInTheDocument();
    act(() => storeDebugKey(DEBUG_CODE_ARCHITECTURE));
    await settle();
    expect(screen.getByRole("heading", { name: "Help · Using the app" })).toBeInTheDocument();
  });

  it("the user help has its sections and the real logs folder", () => {
    const headings = USAGE_TEXT.split("\n").filter((l) => l.startsWith("#"));
    expect(headings).toEqual([
      "# Quorin Desk",
      "## Getting started",
      "## What you can ask",
      "## Changing the model",
      "## If something goes wrong",
    ]);
    for (const text of ["File → Settings → Test connection", "QUORIN → Restart bridge", "Help → About Quorin Desk", "Apply all", "Recent chats", "Quorin-Desk/logs"]) {
      expect(USAGE_TEXT).toContain(text);
    }
  });
});
