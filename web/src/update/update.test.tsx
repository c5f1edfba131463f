// @vitest-environment happy-dom
import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { toast } from "sonner";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { mockShell, type ShellMock } from "../shell/mock";
import { Toaster } from "@/components/ui/sonner";
import { startAnalytics } from "@/lib/analytics";
import { ThemeProvider } from "@/lib/theme";
import type { UpdateInfo } from "@/lib/types";
import { AboutDialog, versionInfo } from "./AboutDialog";
import { UpdateDialog } from "./UpdateDialog";
import { useUpdateNotice } from "./useUpdateNotice";

const NEWER: UpdateInfo = {
  currentVersion: "0.6.0",
  latestVersion: "0.7.0",
  updateAvailable: true,
  upgradeRequired: false,
  notes: "Faster search.\nFixed the outline.",
  publishedAt: "2026-12-01T10:00:00Z",
  filename: "quorin-desk-0.7.0.zip",
  size: 15728640,
  sha256: "ab".repeat(32),
};
const CURRENT: UpdateInfo = { ...NEWER, latestVersion: "0.6.0", updateAvailable: false, notes: "", size: 0 };

let shell: ShellMock;
const settle = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));
const checks = () => shell.calls.filter((c) => c.cmd === "update_check").length;

function Root() {
  const [open, setOpen] = useState(false);
  useUpdateNotice(() => setOpen(true));
  return <UpdateDialog open={open} onOpenChange={setOpen} />;
}

function renderWithToasts(node: React.ReactNode) {
  return render(
    <ThemeProvider>
      {node}
      <Toaster />
    </ThemeProvider>,
  );
}

beforeEach(() => {
  vi.useFakeTimers();
  startAnalytics();
});
afterEach(() => {
  act(() => void toast.dismiss());
  vi.useRealTimers();
  shell?.restore();
  shell = undefined!;
});

describe("automatic check", () => {
  it("checks once after 8 s, announces the release for 15 s, and View opens the dialog with a new check", async () => {
    shell = mockShell({ update_check: () => ({ ...NEWER, upgradeRequired: true }) });
    renderWithToasts(<Root />);
    await settle(7999);
    expect(checks()).toBe(0);
    await settle(1);
    expect(checks()).toBe(1);
    await settle(100);
    expect(screen.getByText("Quorin Desk 0.7.0 is available")).toBeInTheDocument();
    expect(screen.getByText("This version is no longer supported; please update.")).toBeInTheDocument();
    const layer = (window as unknown as { dataLayer: Record<string, unknown>[] }).dataLayer;
    expect(layer.filter((e) => e.event === "update_available").at(-1)).toMatchObject({ version: "0.7.0" });

    fireEvent.click(screen.getByRole("button", { name: "View" }));
    await settle();
    expect(checks()).toBe(2);
    expect(screen.getByRole("dialog", { name: "Check for updates" })).toBeInTheDocument();
    expect(screen.getByText("Please update")).toBeInTheDocument();
    await settle(60000);
    expect(checks()).toBe(2);
  });

  it.each([
    ["no newer version", () => CURRENT],
    ["a failure", () => { throw "No release has been published yet."; }],
  ])("shows nothing for %s", async (_name, answer) => {
    shell = mockShell({ update_check: answer });
    renderWithToasts(<Root />);
    await settle(8000);
    expect(checks()).toBe(1);
    expect(screen.queryByText(/is available/)).toBeNull();
  });

  it("drops the timer when the root goes away first", async () => {
    shell = mockShell({ update_check: () => NEWER });
    const view = renderWithToasts(<Root />);
    view.unmount();
    await settle(10000);
    expect(checks()).toBe(0);
  });
});

describe("update dialog", () => {
  it("shows the release with its figures and opens the download", async () => {
    shell = mockShell({ update_check: () => NEWER, update_open_download: () => { throw "The download link is not on the release server."; } });
    renderWithToasts(<UpdateDialog open onOpenChange={() => {}} />);
    expect(screen.getByText("Checking…")).toBeInTheDocument();
    await settle();
    expect(screen.getByText("Version 0.7.0 is available")).toBeInTheDocument();
    expect(screen.getByText(/^Installed: 0\.6\.0 · Published .+ · quorin-desk-0\.7\.0\.zip \(15 MB\)$/)).toBeInTheDocument();
    expect(screen.getByText(/Faster search\.\s+Fixed the outline\./)).toBeInTheDocument();
    expect(screen.getByText(`SHA-256: ${"ab".repeat(32)}`)).toBeInTheDocument();
    expect(screen.queryByText("Please update")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Download" }));
    await settle(100);
    expect(screen.getByText("Could not open the download")).toBeInTheDocument();
    expect(screen.getByText("The download link is not on the release server.")).toBeInTheDocument();
  });

  it("says up to date without Download; an empty date and size show dashes", async () => {
    shell = mockShell({ update_check: () => CURRENT });
    renderWithToasts(<UpdateDialog open onOpenChange={() => {}} />);
    await settle();
    expect(screen.getByText("Quorin Desk 0.6.0 is up to date")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Download" })).toBeNull();

    shell.handle("update_check", () => ({ ...NEWER, publishedAt: "", size: 0 }));
    fireEvent.click(screen.getByRole("button", { name: "Check again" }));
    await settle();
    expect(screen.getByText("Installed: 0.6.0 · Published — · quorin-desk-0.7.0.zip (—)")).toBeInTheDocument();
  });

  it("keeps the old error while checking again, and drops an answer that comes after closing", async () => {
    let answer: (v: unknown) => void = () => {};
    let fail: (e: unknown) => void = () => {};
    shell = mockShell({ update_check: () => new Promise((_r, reject) => (fail = reject)) });
    const view = renderWithToasts(<UpdateDialog open onOpenChange={() => {}} />);
    fail("The release manifest is not genuine.");
    await settle();
    expect(screen.getByText("The release manifest is not genuine.")).toBeInTheDocument();

    shell.handle("update_check", () => new Promise((r) => (answer = r)));
    fireEvent.click(screen.getByRole("button", { name: "Check again" }));
    await settle();
    expect(screen.getByRole("button", { name: "Check again" })).toBeDisabled();
    expect(screen.getByText("Checking…")).toBeInTheDocument();
    expect(screen.getByText("The release manifest is not genuine.")).toBeInTheDocument();
    answer(CURRENT);
    await settle();
    expect(screen.queryByText("The release manifest is not genuine.")).toBeNull();

    shell.handle("update_check", () => new Promise((r) => (answer = r)));
    fireEvent.click(screen.getByRole("button", { name: "Check again" }));
    view.rerender(
      <ThemeProvider>
        <UpdateDialog open={false} onOpenChange={() => {}} />
      </ThemeProvider>,
    );
    answer(NEWER);
    await settle(1000);
    expect(screen.queryByText("Version 0.7.0 is available")).toBeNull();
  });
});

describe("about dialog", () => {
  it("shows the version and copies it", async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    shell = mockShell({ get_settings: () => ({ settings: {}, website: true }) });
    renderWithToasts(<AboutDialog open onOpenChange={() => {}} />);
    await settle();
    expect(screen.getByRole("dialog", { name: "Quorin Desk" })).toBeInTheDocument();
    expect(screen.getByText("Version 0.6.0")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Copy version info" }));
    await settle(100);
    expect(writeText).toHaveBeenCalledWith("Quorin Desk 0.6.0");
    expect(screen.getByText("Version info copied")).toBeInTheDocument();
  });

  it("shows a dash while the version is unknown, and titles a website failure with its text", async () => {
    shell = mockShell({
      "app:version": () => { throw "no version"; },
      get_settings: () => ({ settings: {}, website: true }),
      open_website: () => { throw "No browser is available."; },
    });
    renderWithToasts(<AboutDialog open onOpenChange={() => {}} />);
    await settle();
    expect(screen.getByText("Version —")).toBeInTheDocument();
    expect(versionInfo(null)).toBe("Quorin Desk");
    fireEvent.click(screen.getByRole("button", { name: "Visit website" }));
    await settle(100);
    expect(screen.getByText("No browser is available.")).toBeInTheDocument();
  });

  it("offers no website link when the build names no web site or the program does not say", async () => {
    for (const handler of [() => ({ settings: {}, website: false }), () => ({ settings: {} }), () => { throw "x"; }]) {
      shell = mockShell({ get_settings: handler });
      const view = renderWithToasts(<AboutDialog open onOpenChange={() => {}} />);
      await settle();
      expect(screen.getByText("Version 0.6.0")).toBeInTheDocument();
      expect(screen.getByRole("button", { name: "Copy version info" })).toBeInTheDocument();
      expect(screen.queryByRole("button", { name: "Visit website" })).toBeNull();
      expect(shell.calls.some((c) => c.cmd === "get_settings")).toBe(true);
      view.unmount();
    }
  });
});
