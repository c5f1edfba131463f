import { describe, expect, it } from "vitest";
import type { BridgeState } from "@/lib/types";
import { canReconnect, describeBridge, offersRestart, openDocument } from "./statusText";

describe("status descriptions", () => {
  it.each<[BridgeState, string, string | null, string]>([
    [{ state: "starting" }, "Starting", null, "amber"],
    [{ state: "attached", version: null, document: null, project: null }, "Connected", null, "green"],
    [{ state: "attached", version: "2025.1", document: null, project: "" }, "Connected", "2025.1", "green"],
    [{ state: "attached", version: "2025.1", document: "C:\\m\\a.qrn", project: "Wing" }, "Connected", "2025.1 · Wing", "green"],
    [{ state: "busy", operation: "set_inlet_velocity" }, "Working", "set_inlet_velocity", "sky"],
    [{ state: "stuck", operation: "x", hint: "Close any open dialog" }, "Not responding", "Close any open dialog", "amber"],
    [{ state: "failed", message: "The bridge process exited." }, "Bridge failed", "The bridge process exited.", "red"],
    [{ state: "detached", reason: null }, "Not connected", null, "red"],
    [{ state: "detached", reason: "QUORIN is not running" }, "Not connected", "QUORIN is not running", "red"],
  ])("%j", (bridge, label, detail, tone) => {
    expect(describeBridge(bridge)).toMatchObject({ label, detail, tone });
  });

  it.each([
    ["starting", false, false],
    ["attached", true, false],
    ["detached", true, false],
    ["busy", false, false],
    ["stuck", false, true],
    ["failed", false, true],
  ] as const)("%s: reconnect %s, restart %s", (state, reconnect, restart) => {
    expect(canReconnect(state)).toBe(reconnect);
    expect(offersRestart(state)).toBe(restart);
  });

  it("names the open model only while attached with one", () => {
    expect(openDocument({ state: "attached", document: "/m/pipe.qrn" })).toBe("/m/pipe.qrn");
    expect(openDocument({ state: "attached", document: null })).toBeNull();
    expect(openDocument({ state: "busy", operation: "x" })).toBeNull();
  });
});
