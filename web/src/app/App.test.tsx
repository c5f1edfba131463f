// @vitest-environment happy-dom
import { act, configure, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { DEBUG_CODE_ARCHITECTURE, DEBUG_CODE_BOOKS } from "../config";
import { mockShell, type ShellMock } from "../shell/mock";
import { startAnalytics } from "@/lib/analytics";
import { storeDebugKey } from "@/lib/debugKey";
import { ThemeProvider } from "@/lib/theme";
import type { BridgeState } from "@/lib/types";
import { App, attachOutcome, connectedDescription } from "./App";

const SESSIONS = [
  { id: "a", title: "Mesh refinement near the inlet" },
  { id: "b", title: "Outlet pressure" },
];

let shell: ShellMock;

// Each case draws the whole window, and some load the code of pages off the
// first screen: more than the default times on a busy machine, for the case
// and for a page to show up.
vi.setConfig({ testTimeout: 30_000 });
beforeAll(() => configure({ asyncUtilTimeout: 15_000 }));

function start(bridge: BridgeState = { state: "detached", reason: null }) {
  shell = mockShell({
    bridge_status: () => bridge,
    session_list: () => SESSIONS,
    set_debug_key: () => ({ architecture: false, books: false }),
    chat_cancel: () => null,
    chat_reset: () => null,
  });
  render(
    <ThemeProvider>
      <App />
    </ThemeProvider>,
  );
}

const commands = () => shell.calls.map((c) => c.cmd);
const pageViews = () =>
  ((window as unknown as { dataLayer: { event?: string; page_title?: string }[] }).dataLayer ?? [])
    .filter((e) => e.event === "page_view")
    .map((e) => e.page_title);

async function openMenu(label: string) {
  await userEvent.click(screen.getByRole("menuitem", { name: label }));
  return screen.getByRole("menu");
}

const menuLabels = (menu: HTMLElement) => within(menu).getAllByRole("menuitem").map((i) => i.textContent);

beforeEach(() => {
  localStorage.clear();
  startAnalytics();
});
afterEach(() => {
  act(() => storeDebugKey(""));
  // A plain table case starts no page and has no mock of its own to remove.
  shell?.restore();
  shell = undefined!;
});

describe("start-up", () => {
  it("makes its calls in order and shows Chat with the recent conversations", async () => {
    const before = pageViews().length;
    start();
    await screen.findByRole("button", { name: "Outlet pressure" });
    // The chat page's own first calls come before the root's start.
    expect(commands().slice(0, 6)).toEqual([
      "session_history",
      "voice_typing",
      "window:is_maximized",
      "bridge_status",
      "session_list",
      "set_debug_key",
    ]);
    expect(shell.calls.find((c) => c.cmd === "set_debug_key")!.args).toEqual({ key: "" });
    expect(pageViews().slice(before)).toEqual(["chat"]);
    expect(screen.getByRole("heading", { name: "Chat" })).toBeInTheDocument();
    expect(await screen.findByText("Not connected")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Minimize" })).toBeInTheDocument();
  });
});

describe("menus", () => {
  it.each([
    ["", ["Using the app", "Check for updates…", "About Quorin Desk"]],
    [DEBUG_CODE_ARCHITECTURE, ["Using the app", "架构与实现", "Check for updates…", "About Quorin Desk"]],
  ])("Help with the key %j lists %j", async (key, labels) => {
    act(() => storeDebugKey(key));
    start();
    expect(menuLabels(await openMenu("Help"))).toEqual(labels);
  });

  it("File lists its entries with their shortcut texts", async () => {
    start();
    const menu = await openMenu("File");
    expect(menuLabels(menu)).toEqual([
      "New chatCtrl+N", "Open model…", "Save", "Save as…", "Close model", "Settings", "ExitAlt+F4",
    ]);
  });

  it.each<[BridgeState, boolean]>([
    [{ state: "starting" }, true],
    [{ state: "busy", operation: "x" }, true],
    [{ state: "stuck", operation: "x", hint: "h" }, true],
    [{ state: "failed", message: "m" }, true],
    [{ state: "detached" }, false],
    [{ state: "attached", version: "1", document: null, project: null }, false],
  ])("QUORIN › Reconnect in %j is disabled: %s", async (bridge, disabled) => {
    start(bridge);
    await waitFor(() => expect(commands()).toContain("bridge_status"));
    await act(async () => {});
    const menu = await openMenu("QUORIN");
    const reconnect = within(menu).getByRole("menuitem", { name: "Reconnect" });
    expect(reconnect.hasAttribute("data-disabled")).toBe(disabled);
    expect(within(menu).getByRole("menuitem", { name: "Restart bridge" }).hasAttribute("data-disabled")).toBe(false);
  });
});

describe("document actions", () => {
  it.each([
    ["Open model…", "document_open", null, "Model opened"],
    ["Save", "document_save", null, "Model saved"],
    ["Save as…", "document_save_as", { code: "cancelled", message: "Save cancelled." }, null],
    ["Save", "document_save", { code: "bridge_not_running", message: "The QUORIN bridge is not running." }, "Could not save the model"],
    ["Close model", "document_close", "Nothing is open.", "Could not close the model"],
  ])("%s through %s failing with %j toasts %s", async (entry, cmd, error, toast) => {
    start();
    shell.handle(cmd, () => {
      if (error !== null) throw error;
      return null;
    });
    const menu = await openMenu("File");
    // Toasts of earlier cases may still be leaving.
    const toastsBefore = document.querySelectorAll("[data-sonner-toast]").length;
    await userEvent.click(within(menu).getByRole("menuitem", { name: entry }));
    await waitFor(() => expect(commands()).toContain(cmd));
    await act(async () => {});
    if (toast === null) {
      await new Promise((r) => setTimeout(r, 50));
      expect(document.querySelectorAll("[data-sonner-toast]").length).toBeLessThanOrEqual(toastsBefore);
      expect(screen.queryByText("Save cancelled.")).toBeNull();
    } else {
      expect(await screen.findByText(toast)).toBeInTheDocument();
      if (error !== null) {
        const text = typeof error === "string" ? error : error.message;
        expect(screen.getByText(text)).toBeInTheDocument();
      }
    }
  });
});

describe("frame actions", () => {
  it("Reconnect shows the model's file name and project", async () => {
    start();
    shell.handle("bridge_attach", () => ({ connected: true, document: "C:\\models\\wing.qrn", active_project: "Wing" }));
    await userEvent.click(await screen.findByRole("button", { name: "Reconnect to QUORIN" }));
    expect(await screen.findByText("Connected to QUORIN")).toBeInTheDocument();
    expect(screen.getByText("wing.qrn · Wing")).toBeInTheDocument();
  });

  it("Reconnect that finds no QUORIN is a failure with the reason, as the status bar says", async () => {
    start();
    shell.handle("bridge_attach", () => ({
      connected: false,
      reason: { code: "no_process", message: "No QUORIN process with id 999 is running." },
    }));
    await userEvent.click(await screen.findByRole("button", { name: "Reconnect to QUORIN" }));
    expect(await screen.findByText("Could not connect to QUORIN")).toBeInTheDocument();
    expect(screen.getByText("No QUORIN process with id 999 is running.")).toBeInTheDocument();
    const toast = screen.getByText("Could not connect to QUORIN").closest("[data-sonner-toast]");
    expect(toast).toHaveAttribute("data-type", "error");
    expect(toast).not.toHaveTextContent("No model is open");
  });

  it.each([
    [{ connected: false, reason: { code: "not_installed", message: "No QUORIN installation." } }, { ok: false, error: "No QUORIN installation." }],
    [{ connected: false, reason: "Gone." }, { ok: false, error: "Gone." }],
    [{ connected: false }, { ok: false, error: "Not connected" }],
    [{ connected: true, document: null }, { ok: true, description: "No model is open" }],
    [{ connected: true, document: "/m/a.qrn", active_project: "P" }, { ok: true, description: "a.qrn · P" }],
    [null, { ok: true, description: "No model is open" }],
  ])("attachOutcome(%j)", (answer, outcome) => {
    expect(attachOutcome(answer)).toEqual(outcome);
  });

  it.each([
    [null, "No model is open"],
    [{ document: null, active_project: "P" }, "No model is open"],
    [{ document: "/m/pipe.qrn", active_project: null }, "pipe.qrn"],
  ])("connectedDescription(%j) = %s", (answer, text) => {
    expect(connectedDescription(answer)).toBe(text);
  });

  it("deleting the current conversation starts a fresh one; a failure toasts", async () => {
    start();
    await userEvent.click(await screen.findByRole("button", { name: "Mesh refinement near the inlet" }));
    expect(screen.getByRole("button", { name: "Mesh refinement near the inlet" })).toHaveAttribute("data-active", "true");
    shell.handle("session_delete", () => null);
    shell.handle("session_list", () => SESSIONS.slice(1));
    await userEvent.click(screen.getAllByRole("button", { name: "Delete conversation" })[0]);
    await waitFor(() => expect(screen.queryByRole("button", { name: "Mesh refinement near the inlet" })).toBeNull());
    expect(shell.calls.find((c) => c.cmd === "session_delete")!.args).toEqual({ conversationId: "a" });
    expect(screen.getByRole("button", { name: "Outlet pressure" })).toHaveAttribute("data-active", "false");

    shell.handle("session_delete", () => {
      throw "Database error: locked";
    });
    await userEvent.click(screen.getByRole("button", { name: "Delete conversation" }));
    expect(await screen.findByText("Could not delete the conversation")).toBeInTheDocument();
    expect(screen.getByText("Database error: locked")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Outlet pressure" })).toBeInTheDocument();
  });

  it("Ctrl+N starts a new chat after cancelling and resetting the current one; Ctrl+Shift+N does not", async () => {
    start();
    await userEvent.click(await screen.findByRole("button", { name: "Outlet pressure" }));
    fireEvent.keyDown(window, { key: "N", ctrlKey: true, shiftKey: true });
    expect(commands()).not.toContain("chat_cancel");
    const e = new KeyboardEvent("keydown", { key: "n", ctrlKey: true, cancelable: true });
    act(() => void window.dispatchEvent(e));
    expect(e.defaultPrevented).toBe(true);
    expect(shell.calls.filter((c) => c.cmd === "chat_cancel" || c.cmd === "chat_reset")).toEqual([
      { cmd: "chat_cancel", args: { conversationId: "b" } },
      { cmd: "chat_reset", args: { conversationId: "b" } },
    ]);
    expect(screen.getByRole("button", { name: "Outlet pressure" })).toHaveAttribute("data-active", "false");
  });

  it("Docs appears with the manuals code and is left when the code goes", async () => {
    start();
    await screen.findByRole("button", { name: "Outlet pressure" });
    expect(screen.queryByRole("button", { name: "Docs" })).toBeNull();
    act(() => storeDebugKey(DEBUG_CODE_BOOKS));
    await userEvent.click(screen.getByRole("button", { name: "Docs" }));
    // The page's code loads first, and its header may be drawn anew once the
    // manuals are listed: look it up each time rather than hold one element.
    await waitFor(() => expect(screen.getByRole("heading", { name: "Docs" })).toBeInTheDocument());
    act(() => storeDebugKey(""));
    expect(screen.queryByRole("heading", { name: "Docs" })).toBeNull();
    expect(screen.getByRole("heading", { name: "Chat" })).toBeVisible();
    expect(pageViews().slice(-2)).toEqual(["docs", "chat"]);
  });

  // The pages and dialogs off the first screen load their code when first
  // shown: each still opens at the first click, and the chat (its composer
  // and what was typed) stays mounted behind them.
  it("opens every page and dialog off the first screen at the first click, keeping the chat", async () => {
    start();
    shell.handle("get_settings", () => ({ settings: { ai: { proxy: "", use_proxy: false }, bridge: { progid: "", pid: 0, python: "" } } }));
    shell.handle("bridge_installations", () => []);
    await screen.findByRole("button", { name: "Outlet pressure" });
    const composer = screen.getByRole("textbox");
    await userEvent.type(composer, "half typed");
    const steps: [string, () => Promise<void>, () => Promise<HTMLElement>][] = [
      ["Changes", () => userEvent.click(screen.getByRole("button", { name: "Changes" })),
        () => screen.findByRole("heading", { name: "Changes" })],
      ["Settings", () => userEvent.click(screen.getByRole("button", { name: "Settings" })),
        () => screen.findByRole("heading", { name: "Settings" })],
      ["Help", async () => void (await userEvent.click(within(await openMenu("Help")).getByRole("menuitem", { name: "Using the app" }))),
        () => screen.findByRole("heading", { name: /^Help/ })],
      ["About", async () => void (await userEvent.click(within(await openMenu("Help")).getByRole("menuitem", { name: "About Quorin Desk" }))),
        () => screen.findByRole("dialog", { name: /Quorin Desk/ })],
    ];
    for (const [name, open, shown] of steps) {
      await open();
      expect(await shown(), name).toBeInTheDocument();
      expect(composer, name).toBeInTheDocument();
      await userEvent.keyboard("{Escape}");
    }
    await userEvent.click(screen.getByRole("button", { name: "Chat" }));
    expect(screen.getByRole("textbox")).toBe(composer);
    expect(composer).toBeVisible();
    expect(composer).toHaveValue("half typed");
  });

  it("keeps the context menu to editable fields", async () => {
    start();
    await screen.findByRole("button", { name: "Outlet pressure" });
    const onText = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    screen.getByText("Outlet pressure").dispatchEvent(onText);
    expect(onText.defaultPrevented).toBe(true);
    const input = document.createElement("textarea");
    document.body.appendChild(input);
    const onField = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    input.dispatchEvent(onField);
    expect(onField.defaultPrevented).toBe(false);
    input.remove();
  });
});
