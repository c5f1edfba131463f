// @vitest-environment happy-dom
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DEBUG_CODE_ARCHITECTURE, DEBUG_CODE_BOOKS } from "../config";
import { mockShell, type ShellMock } from "../shell/mock";
import { Toaster } from "@/components/ui/sonner";
import { debugKeyFlags, storeDebugKey } from "@/lib/debugKey";
import { ThemeProvider } from "@/lib/theme";
import type { Settings } from "@/lib/types";
import { debugKeyStatus } from "./DebugCard";
import { SettingsPage } from "./SettingsPage";

const STORED: Settings & { extra?: unknown } = {
  ai: { proxy: "", use_proxy: false },
  bridge: { progid: "", pid: 0, python: "" },
};

let shell: ShellMock;
let stored: Settings;

// Each case draws the whole Settings page.
vi.setConfig({ testTimeout: 30_000 });

function start(overrides: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  stored = structuredClone(STORED);
  shell = mockShell({
    get_settings: () => ({ settings: stored }),
    save_settings: (args) => {
      stored = args.settings as Settings;
      return null;
    },
    bridge_installations: () => [{ progid: "Quorin.Application.2025", label: "Quorin 2025" }],
    set_debug_key: () => null,
    ...overrides,
  });
  return render(
    <ThemeProvider>
      <SettingsPage />
      <Toaster />
    </ThemeProvider>,
  );
}

/** Lets the mock's answers (promises and timers) run. */
const settle = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));
const saves = () => shell.calls.filter((c) => c.cmd === "save_settings").map((c) => c.args.settings as Settings);

beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: false });
  localStorage.clear();
});
afterEach(() => {
  act(() => storeDebugKey(""));
  vi.useRealTimers();
  // A plain table case starts no page and has no mock of its own to remove.
  shell?.restore();
  shell = undefined!;
});

describe("loading", () => {
  it("shows nothing until the settings arrive, and only the automatic item without installations", async () => {
    let answer: (v: unknown) => void = () => {};
    start({ get_settings: () => new Promise((r) => (answer = r)), bridge_installations: () => { throw "bridge not running"; } });
    await settle();
    expect(screen.queryByRole("heading", { name: "Settings" })).toBeNull();
    answer({ settings: structuredClone(STORED) });
    await settle();
    expect(screen.getByRole("heading", { name: "Settings" })).toBeInTheDocument();
    expect(screen.getByRole("combobox", { name: "Installation" })).toHaveTextContent("Automatic (standalone installation)");
  });

  it("reports a failed load and stays empty", async () => {
    start({ get_settings: () => { throw "settings.json is unreadable"; } });
    await settle();
    expect(screen.queryByRole("heading", { name: "Settings" })).toBeNull();
    await settle(100);
    expect(screen.getByText("Could not load settings")).toBeInTheDocument();
    expect(screen.getByText("settings.json is unreadable")).toBeInTheDocument();
  });
});

describe("save timing", () => {
  it("saves the switch at once and keeps the proxy address when turned off", async () => {
    stored = structuredClone(STORED);
    start({ get_settings: () => ({ settings: { ai: { proxy: "http://p:3128", use_proxy: true }, bridge: STORED.bridge } }) });
    await settle();
    const field = screen.getByRole("textbox", { name: "Proxy" });
    fireEvent.click(screen.getByRole("switch", { name: "Use a proxy" }));
    await settle();
    expect(saves()).toEqual([{ ai: { proxy: "http://p:3128", use_proxy: false }, bridge: STORED.bridge }]);
    expect(field).toBeDisabled();
    expect(field).toHaveValue("http://p:3128");
    expect(screen.getByText("Off")).toBeInTheDocument();
    // The save is followed by a re-read.
    const cmds = shell.calls.map((c) => c.cmd);
    expect(cmds.slice(cmds.indexOf("save_settings"))).toEqual(["save_settings", "get_settings"]);
  });

  it("saves the chosen installation at once; the automatic item stores the empty text", async () => {
    start();
    await settle();
    const choose = async (name: string) => {
      fireEvent.keyDown(screen.getByRole("combobox", { name: "Installation" }), { key: "Enter" });
      await settle();
      fireEvent.keyDown(screen.getByRole("option", { name }), { key: "Enter" });
      await settle();
    };
    await choose("Quorin 2025 — Quorin.Application.2025");
    await choose("Automatic (standalone installation)");
    expect(saves().map((s) => s.bridge.progid)).toEqual(["Quorin.Application.2025", ""]);
  });

  it("saves Process ID and Python on focus loss, even when unchanged", async () => {
    start();
    await settle();
    const pid = screen.getByRole("textbox", { name: "Process ID" });
    const python = screen.getByRole("textbox", { name: "Python interpreter" });
    fireEvent.focus(pid);
    fireEvent.blur(pid);
    fireEvent.focus(python);
    fireEvent.blur(python);
    await settle();
    expect(saves()).toHaveLength(2);

    fireEvent.change(pid, { target: { value: "4312abc" } });
    expect(pid).toHaveValue("4312");
    fireEvent.change(python, { target: { value: "/usr/bin/python3" } });
    await settle();
    expect(saves()).toHaveLength(2); // keystrokes alone save nothing
    fireEvent.blur(python);
    await settle();
    expect(saves()[2].bridge).toEqual({ progid: "", pid: 4312, python: "/usr/bin/python3" });

    fireEvent.change(pid, { target: { value: "" } });
    expect(pid).toHaveValue("0");
  });

  it("saves the proxy address 700 ms after the last keystroke, once", async () => {
    start({ get_settings: () => ({ settings: { ...stored, ai: { ...stored.ai, use_proxy: true } } }) });
    await settle();
    const field = screen.getByRole("textbox", { name: "Proxy" });
    fireEvent.change(field, { target: { value: "http://a" } });
    await settle(500);
    fireEvent.change(field, { target: { value: "http://ab:8080" } });
    await settle(699);
    expect(saves()).toHaveLength(0);
    await settle(1);
    expect(saves().map((s) => s.ai.proxy)).toEqual(["http://ab:8080"]);
  });

  it("an earlier save takes the pending address with it and cancels the delayed one", async () => {
    start({ get_settings: () => ({ settings: { ...stored, ai: { ...stored.ai, use_proxy: true } } }) });
    await settle();
    fireEvent.change(screen.getByRole("textbox", { name: "Proxy" }), { target: { value: "http://x" } });
    fireEvent.blur(screen.getByRole("textbox", { name: "Python interpreter" }));
    await settle(2000);
    expect(saves().map((s) => s.ai.proxy)).toEqual(["http://x"]);
  });

  it("leaving the page within the delay saves at once, and reports a failure", async () => {
    const view = start({
      get_settings: () => ({ settings: { ...stored, ai: { ...stored.ai, use_proxy: true } } }),
      save_settings: () => { throw "disk full"; },
    });
    await settle();
    fireEvent.change(screen.getByRole("textbox", { name: "Proxy" }), { target: { value: "http://leave" } });
    view.rerender(
      <ThemeProvider>
        <Toaster />
      </ThemeProvider>,
    );
    await settle();
    expect(saves().map((s) => s.ai.proxy)).toEqual(["http://leave"]);
    expect(shell.calls.at(-1)!.cmd).toBe("save_settings"); // no re-read after leaving
    await settle(100);
    expect(screen.getByText("Could not save settings")).toBeInTheDocument();
    expect(screen.getByText("disk full")).toBeInTheDocument();
    await settle(2000);
    expect(saves()).toHaveLength(1);
  });

  it("Save settings confirms with a toast and shows Saving… meanwhile", async () => {
    let finish: () => void = () => {};
    start();
    await settle();
    shell.handle("save_settings", () => new Promise<null>((r) => (finish = () => r(null))));
    fireEvent.click(screen.getByRole("button", { name: "Save settings" }));
    await settle();
    expect(screen.getByRole("button", { name: "Saving…" })).toBeDisabled();
    finish();
    await settle();
    await settle(100);
    expect(screen.getByText("Settings saved")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Save settings" })).toBeEnabled();
  });
});

describe("connection test", () => {
  it("tests the typed address before it is saved, then the delayed save follows", async () => {
    start({
      get_settings: () => ({ settings: { ...stored, ai: { ...stored.ai, use_proxy: true } } }),
      test_connection: () => [
        { name: "Proxy", ok: true, detail: "http://typed:8080" },
        { name: "AI service", ok: false, detail: "HTTP 502" },
      ],
    });
    await settle();
    fireEvent.change(screen.getByRole("textbox", { name: "Proxy" }), { target: { value: "http://typed:8080" } });
    fireEvent.click(screen.getByRole("button", { name: "Test connection" }));
    await settle();
    const test = shell.calls.find((c) => c.cmd === "test_connection")!;
    expect((test.args.settings as Settings).ai.proxy).toBe("http://typed:8080");
    expect(saves()).toHaveLength(0);
    const rows = within(screen.getByRole("list", { name: "Connection checks" })).getAllByRole("listitem");
    expect(rows.map((r) => r.textContent)).toEqual(["Proxy: http://typed:8080", "AI service: HTTP 502"]);
    await settle(700);
    expect(saves().map((s) => s.ai.proxy)).toEqual(["http://typed:8080"]);
  });

  it("a failed test is one Connection row; Testing… while it runs", async () => {
    let fail: () => void = () => {};
    start({ test_connection: () => new Promise((_r, reject) => (fail = () => reject("pid out of range"))) });
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Test connection" }));
    await settle();
    expect(screen.getByRole("button", { name: "Testing…" })).toBeDisabled();
    fail();
    await settle();
    expect(within(screen.getByRole("list", { name: "Connection checks" })).getByRole("listitem")).toHaveTextContent("Connection: pid out of range");
    expect(screen.getByRole("button", { name: "Test connection" })).toBeEnabled();
  });

  it("Restart bridge reports a failure titled with the error text", async () => {
    start({ bridge_restart: () => { throw "The bridge program is missing."; } });
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Restart bridge" }));
    await settle(100);
    expect(screen.getByText("The bridge program is missing.")).toBeInTheDocument();
  });
});

describe("debug key", () => {
  it.each([
    ["", null],
    ["   ", "Not a valid key."],
    ["1234x", "Not a valid key."],
    [` ${DEBUG_CODE_BOOKS} `, "Docs enabled."],
    [DEBUG_CODE_ARCHITECTURE, "Developer pages enabled."],
  ])("the key %j shows %j", (key, text) => {
    expect(debugKeyStatus(debugKeyFlags(key))?.text ?? null).toBe(text);
  });

  it("stores every keystroke as typed and removes the key when emptied", async () => {
    start();
    await settle();
    const field = screen.getByLabelText("Debug key");
    expect(field).toHaveAttribute("type", "password");
    fireEvent.change(field, { target: { value: ` ${DEBUG_CODE_BOOKS}` } });
    expect(localStorage.getItem("quorin-desk.debug-key")).toBe(` ${DEBUG_CODE_BOOKS}`);
    expect(screen.getByText("Docs enabled.")).toBeInTheDocument();
    fireEvent.change(field, { target: { value: "" } });
    expect(localStorage.getItem("quorin-desk.debug-key")).toBeNull();
    expect(screen.queryByText(/enabled\.|Not a valid/)).toBeNull();
    await settle();
    const sent = shell.calls.filter((c) => c.cmd === "set_debug_key").map((c) => c.args.key);
    expect(sent).toEqual([` ${DEBUG_CODE_BOOKS}`, ""]);
    expect(saves()).toHaveLength(0);
  });
});
