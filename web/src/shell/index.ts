// The page's only road to the program: named commands, ordered event
// channels, global events, the current window and the application version.
// The wire format between this module and the program's shell is described
// in PROTOCOL.md next to this file.

/** Arguments of a command: a JSON object, or a raw byte body. */
export type InvokeArgs = Record<string, unknown> | Uint8Array | ArrayBuffer;

type Reply = { ok?: unknown; err?: unknown };
type Delivery = [target: number | string, payload: unknown];

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

interface Registry {
  channels: Map<number, (payload: unknown) => void>;
  listeners: Map<string, Set<(payload: unknown) => void>>;
  nextChannel: number;
  dispatch(batch: Delivery[]): void;
}

type ShellGlobal = typeof globalThis & {
  webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  __qd?: Registry;
};

const root = globalThis as ShellGlobal;
const EVENT_PREFIX = "event:";

// Installed when the module loads, so the dispatcher exists before the
// shell delivers anything. A second copy of the module (a reload of the
// script into the same window) takes over the existing registry.
const registry: Registry = root.__qd ?? {
  channels: new Map(),
  listeners: new Map(),
  nextChannel: 1,
  dispatch(batch: Delivery[]) {
    for (const [target, payload] of batch) deliver(this, target, payload);
  },
};
root.__qd = registry;

function deliver(reg: Registry, target: number | string, payload: unknown): void {
  // One failing handler must not cost the rest of the batch its events.
  try {
    if (typeof target === "number") {
      reg.channels.get(target)?.(payload);
    } else if (target.startsWith(EVENT_PREFIX)) {
      const handlers = reg.listeners.get(target.slice(EVENT_PREFIX.length));
      if (handlers) for (const h of [...handlers]) h(payload);
    }
  } catch (e) {
    console.error("[shell] event handler failed:", e);
  }
}

function handler(): MessageHandler | undefined {
  return root.webkit?.messageHandlers?.qd;
}

/** True when the page runs inside the program's shell, not an ordinary browser. */
export function isInShell(): boolean {
  return typeof handler()?.postMessage === "function";
}

/**
 * An ordered stream of messages from one command. Pass it as a command
 * argument (e.g. `onEvent`); the shell hands the messages to `onmessage` in
 * the order the program sent them. One channel serves one call.
 */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;

  constructor(onmessage: (message: T) => void = () => {}) {
    this.id = registry.nextChannel++;
    this.onmessage = onmessage;
    registry.channels.set(this.id, (payload) => this.onmessage(payload as T));
  }

  /** What travels to the program in place of the channel. */
  toJSON(): { __channel: number } {
    return { __channel: this.id };
  }
}

function toBase64(bytes: Uint8Array): string {
  let text = "";
  const step = 0x8000;  // keeps the argument list of fromCharCode short
  for (let i = 0; i < bytes.length; i += step) {
    text += String.fromCharCode(...bytes.subarray(i, i + step));
  }
  return btoa(text);
}

// The shell answers with JSON text rather than a value: only text keeps the
// members of an object in the order the program wrote them.
function parseReply(raw: unknown): Reply | null {
  if (typeof raw !== "string") return null;
  try {
    const reply: unknown = JSON.parse(raw);
    return reply && typeof reply === "object" && !Array.isArray(reply) ? (reply as Reply) : null;
  } catch {
    return null;
  }
}

/**
 * Sends the command `cmd`; resolves with its JSON result (null when it has
 * none) or rejects with its error value (a text or an object with `code`
 * and `message`).
 */
export async function invoke<T = unknown>(cmd: string, args: InvokeArgs = {}): Promise<T> {
  const target = handler();
  if (!target) throw "Quorin Desk's shell is not available";

  let message: { cmd: string; args: unknown; bytes?: string };
  const channelIds: number[] = [];
  if (args instanceof Uint8Array || args instanceof ArrayBuffer) {
    const bytes = args instanceof Uint8Array ? args : new Uint8Array(args);
    message = { cmd, args: {}, bytes: toBase64(bytes) };
  } else {
    // A JSON round trip turns channels into their references and drops what
    // JSON cannot carry, exactly as the program will read it.
    const text = JSON.stringify(args, (_key, value) => {
      if (value && typeof value === "object" && typeof value.__channel === "number") {
        channelIds.push(value.__channel);
      }
      return value;
    });
    message = { cmd, args: text === undefined ? {} : JSON.parse(text) };
  }

  try {
    const reply = parseReply(await target.postMessage(message));
    if (reply && typeof reply === "object" && "err" in reply) throw reply.err;
    if (reply && typeof reply === "object" && "ok" in reply) return (reply.ok ?? null) as T;
    throw "malformed reply from the shell";
  } finally {
    // The shell delivers every event of a call before it answers the call.
    for (const id of channelIds) registry.channels.delete(id);
  }
}

/**
 * Registers `handler` for the program's global event `event` (e.g.
 * "bridge-state"); returns the function that removes it again.
 */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): () => void {
  let set = registry.listeners.get(event);
  if (!set) registry.listeners.set(event, (set = new Set()));
  const h = handler as (payload: unknown) => void;
  set.add(h);
  return () => {
    const current = registry.listeners.get(event);
    current?.delete(h);
    if (current && current.size === 0) registry.listeners.delete(event);
  };
}

/** Directions of a resize drag, as the shell names them. */
export type ResizeDirection =
  | "North" | "South" | "West" | "East"
  | "NorthWest" | "NorthEast" | "SouthWest" | "SouthEast";

/** The size of the window after a resize, in logical pixels. */
export interface WindowSize {
  width: number;
  height: number;
}

/** Operations on the window that shows the page. */
export const currentWindow = {
  minimize: (): Promise<void> => invoke<void>("window:minimize"),
  toggleMaximize: (): Promise<void> => invoke<void>("window:toggle_maximize"),
  close: (): Promise<void> => invoke<void>("window:close"),
  startDragging: (): Promise<void> => invoke<void>("window:start_dragging"),
  startResizeDragging: (direction: ResizeDirection): Promise<void> =>
    invoke<void>("window:start_resize_dragging", { direction }),
  isMaximized: (): Promise<boolean> => invoke<boolean>("window:is_maximized"),
  /** Called after every resize of the window; returns the remover. */
  onResized: (handler: (size: WindowSize) => void): (() => void) =>
    listen<WindowSize>("window:resized", handler),
};

/** The application's version as the program reports it. */
export function getVersion(): Promise<string> {
  return invoke<string>("app:version");
}

/**
 * The address under which the program serves a manual's file on its "books"
 * scheme: the whole path percent-encoded, "/" included, since the program
 * decodes the request path once.
 */
export function booksUrl(path: string): string {
  return `books://localhost/${encodeURIComponent(path)}`;
}
