// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from "vitest";

afterEach(() => {
  vi.unstubAllEnvs();
  vi.unstubAllGlobals();
  vi.resetModules();
});

/** Runs the queued idle steps one at a time, as an idle window would. */
async function idleQueue() {
  const queue: (() => void)[] = [];
  vi.stubGlobal("requestIdleCallback", (step: () => void) => queue.push(step));
  vi.stubEnv("MODE", "production");
  const { warmUpMarkdown } = await import("./warmUp");
  // A step may wait for the renderer's code to load before it queues the
  // next, however long a busy machine takes; the last step leaves nothing
  // queued and takes the hidden host away.
  let hostSeen = false;
  const step = async () => {
    queue.shift()!();
    await vi.waitFor(
      () => {
        const host = document.body.querySelector("[aria-hidden=true]");
        hostSeen ||= host !== null;
        if (queue.length === 0 && !(hostSeen && host === null)) throw new Error("no next idle step yet");
      },
      { timeout: 60_000, interval: 10 },
    );
  };
  return { warmUpMarkdown, queue, step };
}

describe("warmUpMarkdown", () => {
  it("draws a table and math out of sight while idle, once, and leaves nothing behind", { timeout: 120_000 }, async () => {
    const { warmUpMarkdown, queue, step } = await idleQueue();
    warmUpMarkdown();
    warmUpMarkdown();
    expect(queue).toHaveLength(1);
    expect(document.body.childElementCount).toBe(0);

    const drawn = new Set<string>();
    while (queue.length > 0) {
      await step();
      const host = document.body.querySelector<HTMLElement>("[aria-hidden=true]");
      if (!host) continue;
      expect(host.style).toMatchObject({ visibility: "hidden", position: "fixed", pointerEvents: "none" });
      for (const what of ["table", '[data-math="display"] .katex-display', '[data-math="inline"] .katex']) {
        if (host.querySelector(what)) drawn.add(what);
      }
    }
    expect(drawn.size).toBe(3);
    expect(document.body.childElementCount).toBe(0);

    warmUpMarkdown();
    expect(queue).toHaveLength(0);
    // Loads and compiles the renderer and the typesetter.
  });

  it("does nothing in component tests", async () => {
    const queue: unknown[] = [];
    vi.stubGlobal("requestIdleCallback", (step: unknown) => queue.push(step));
    const { warmUpMarkdown } = await import("./warmUp");
    warmUpMarkdown();
    expect(queue).toHaveLength(0);
  });
});
