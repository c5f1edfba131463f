// A stand-in for the program's shell in page tests. It answers the page's
// messages over the same wire format as the real shell (PROTOCOL.md), so a
// test drives the real shell module and the code above it unchanged.

/** A reference to a page channel as it arrives in a command's arguments. */
export interface ChannelRef {
  __channel: number;
}

export interface MockCall {
  cmd: string;
  args: Record<string, unknown>;
  /** The raw body of a byte command, decoded. */
  bytes?: Uint8Array;
}

export interface MockContext {
  /** Sends one message on a channel that came in the arguments. */
  send(channel: unknown, payload: unknown): void;
}

/**
 * The body of a mocked command: its return value (or resolved promise) is
 * the result; a thrown value (or rejected promise) is the error value.
 */
export type MockHandler = (
  args: Record<string, unknown>,
  ctx: MockContext,
  bytes?: Uint8Array,
) => unknown;

export interface ShellMock {
  /** Every call the page made, in order. */
  readonly calls: MockCall[];
  /** Sets or replaces the body of a command. */
  handle(cmd: string, fn: MockHandler): void;
  /** Sends a global event (e.g. "bridge-state") to the page. */
  emit(event: string, payload: unknown): void;
  /** Removes the mock; the page is then outside the shell again. */
  restore(): void;
}

type Dispatcher = { dispatch(batch: [number | string, unknown][]): void };
type Root = typeof globalThis & {
  webkit?: { messageHandlers?: Record<string, unknown> };
  __qd?: Dispatcher;
};

function fromBase64(text: string): Uint8Array {
  const raw = atob(text);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

function dispatch(batch: [number | string, unknown][]): void {
  const qd = (globalThis as Root).__qd;
  if (!qd) throw new Error("the page's shell module is not loaded");
  qd.dispatch(batch);
}

/**
 * Installs the mock. Unknown commands fail with the text the program gives
 * for them. Window operations and the version answer by default as a fresh,
 * unmaximised window of version "0.6.0" would.
 */
export function mockShell(handlers: Record<string, MockHandler> = {}): ShellMock {
  const root = globalThis as Root;
  const previous = root.webkit;
  const table = new Map<string, MockHandler>();
  const calls: MockCall[] = [];
  let maximized = false;

  const defaults: Record<string, MockHandler> = {
    "app:version": () => "0.6.0",
    "window:minimize": () => null,
    "window:close": () => null,
    "window:start_dragging": () => null,
    "window:start_resize_dragging": () => null,
    "window:is_maximized": () => maximized,
    "window:toggle_maximize": () => {
      maximized = !maximized;
      dispatch([["event:window:resized", { width: 1440, height: 900 }]]);
      return null;
    },
  };
  for (const [k, v] of Object.entries({ ...defaults, ...handlers })) table.set(k, v);

  const ctx: MockContext = {
    send(channel, payload) {
      const id = (channel as ChannelRef | null)?.__channel;
      if (typeof id !== "number") throw new Error("not a channel reference");
      dispatch([[id, payload]]);
    },
  };

  const postMessage = async (message: unknown) => {
    const { cmd, args, bytes } = message as { cmd: string; args: Record<string, unknown>; bytes?: string };
    // The real shell receives a structured copy; so does the mock.
    const call: MockCall = { cmd, args: structuredClone(args) };
    if (bytes !== undefined) call.bytes = fromBase64(bytes);
    calls.push(call);
    const fn = table.get(cmd);
    // Answers are JSON text, as the real shell sends them.
    if (!fn) return JSON.stringify({ err: `Command ${cmd} not found` });
    let result: unknown;
    try {
      result = (await fn(call.args, ctx, call.bytes)) ?? null;
    } catch (e) {
      return JSON.stringify({ err: e });
    }
    return JSON.stringify({ ok: result });
  };

  root.webkit = { ...(previous ?? {}), messageHandlers: { ...(previous?.messageHandlers ?? {}), qd: { postMessage } } };

  return {
    calls,
    handle: (cmd, fn) => void table.set(cmd, fn),
    emit: (event, payload) => dispatch([[`event:${event}`, payload]]),
    restore: () => {
      if (previous === undefined) delete root.webkit;
      else root.webkit = previous;
    },
  };
}
