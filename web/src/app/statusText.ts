// What the status bar says for each bridge state.
import type { BridgeState, BridgeStateName } from "@/lib/types";

export type StatusTone = "amber" | "green" | "sky" | "red";
export type StatusIcon = "spinner" | "plug" | "warning" | "unplugged";

export interface StatusDescription {
  label: string;
  detail: string | null;
  tone: StatusTone;
  icon: StatusIcon;
}

const text = (v: unknown): string => (typeof v === "string" ? v : "");
const orNone = (v: string): string | null => (v === "" ? null : v);

export function describeBridge(bridge: BridgeState): StatusDescription {
  const b = bridge as Record<string, unknown>;
  switch (bridge.state) {
    case "starting":
      return { label: "Starting", detail: null, tone: "amber", icon: "spinner" };
    case "attached": {
      const detail = [text(b.version), text(b.project)].filter((s) => s !== "").join(" · ");
      return { label: "Connected", detail: orNone(detail), tone: "green", icon: "plug" };
    }
    case "busy":
      return { label: "Working", detail: orNone(text(b.operation)), tone: "sky", icon: "spinner" };
    case "stuck":
      return { label: "Not responding", detail: orNone(text(b.hint)), tone: "amber", icon: "warning" };
    case "failed":
      return { label: "Bridge failed", detail: orNone(text(b.message)), tone: "red", icon: "warning" };
    case "detached":
      return { label: "Not connected", detail: orNone(text(b.reason)), tone: "red", icon: "unplugged" };
    default:
      return { label: "Starting", detail: null, tone: "amber", icon: "spinner" };
  }
}

/** Reconnect is offered only while the bridge is idle. */
export function canReconnect(state: BridgeStateName): boolean {
  return state === "detached" || state === "attached";
}

/** The restart button shows while the bridge is stuck or failed. */
export function offersRestart(state: BridgeStateName): boolean {
  return state === "stuck" || state === "failed";
}

/** The open model's path while attached with one, else none. */
export function openDocument(bridge: BridgeState): string | null {
  if (bridge.state !== "attached") return null;
  return typeof bridge.document === "string" && bridge.document !== "" ? bridge.document : null;
}
