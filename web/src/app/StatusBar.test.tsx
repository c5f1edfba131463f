// @vitest-environment happy-dom
import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { TooltipProvider } from "@/components/ui/tooltip";
import type { BridgeState } from "@/lib/types";
import { NO_MODEL, RECONNECT_BUSY_LABEL, RECONNECT_LABEL, RESTART_LABEL, StatusBar } from "./StatusBar";

function show(bridge: BridgeState, onReconnect = vi.fn(async () => {}), onRestart = vi.fn()) {
  render(
    <TooltipProvider>
      <StatusBar bridge={bridge} onReconnect={onReconnect} onRestart={onRestart} />
    </TooltipProvider>,
  );
  return { onReconnect, onRestart };
}

describe("StatusBar", () => {
  it.each<[BridgeState, string, string | null, boolean, boolean, string]>([
    [{ state: "starting" }, "Starting", null, false, false, NO_MODEL],
    [{ state: "attached", version: "2025.1", document: "C:\\models\\wing.qrn", project: "Wing" }, "Connected", "2025.1 · Wing", true, false, "C:\\models\\wing.qrn"],
    [{ state: "attached", version: null, document: null, project: null }, "Connected", null, true, false, NO_MODEL],
    [{ state: "busy", operation: "session_status" }, "Working", "session_status", false, false, NO_MODEL],
    [{ state: "stuck", operation: "x", hint: "Close any open dialog in QUORIN" }, "Not responding", "Close any open dialog in QUORIN", false, true, NO_MODEL],
    [{ state: "failed", message: "The bridge process exited." }, "Bridge failed", "The bridge process exited.", false, true, NO_MODEL],
    [{ state: "detached" }, "Not connected", null, true, false, NO_MODEL],
  ])("%j", (bridge, label, detail, reconnect, restart, model) => {
    show(bridge);
    expect(screen.getByText(label)).toBeInTheDocument();
    if (detail) expect(screen.getByTestId("bridge-detail")).toHaveTextContent(detail);
    else expect(screen.queryByTestId("bridge-detail")).toBeNull();
    const button = screen.getByRole("button", { name: reconnect ? RECONNECT_LABEL : RECONNECT_BUSY_LABEL });
    expect(button).toHaveProperty("disabled", !reconnect);
    expect(screen.queryByRole("button", { name: RESTART_LABEL }) !== null).toBe(restart);
    expect(screen.getByTestId("open-model")).toHaveTextContent(model);
  });

  it("disables reconnect until the action has completed", async () => {
    let finish!: () => void;
    const onReconnect = vi.fn(() => new Promise<void>((r) => (finish = r)));
    show({ state: "detached" }, onReconnect);
    const button = screen.getByRole("button", { name: RECONNECT_LABEL });
    await userEvent.click(button);
    expect(onReconnect).toHaveBeenCalledTimes(1);
    expect(button).toBeDisabled();
    await userEvent.click(button);
    expect(onReconnect).toHaveBeenCalledTimes(1);
    finish();
    await vi.waitFor(() => expect(button).toBeEnabled());
  });

  it("restarts the bridge from the failed state", async () => {
    const { onRestart } = show({ state: "failed", message: "gone" });
    await userEvent.click(screen.getByRole("button", { name: RESTART_LABEL }));
    expect(onRestart).toHaveBeenCalledTimes(1);
  });
});
