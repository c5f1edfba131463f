// What the page reads from an operation beyond its typed fields: the
// read-back checks the bridge reports and the long-running flag of a preview.

/** One read-back check as the bridge reports it; other keys are ignored. */
export interface Check {
  item?: unknown;
  ok?: unknown;
  actual?: unknown;
  expected?: unknown;
  note?: unknown;
}

/** Whether an operation's preview marks it as long running. */
export function isLongRunning(op: { preview: unknown } | undefined): boolean {
  const p = op?.preview;
  return p !== null && typeof p === "object" && (p as Record<string, unknown>).long_running === true;
}
