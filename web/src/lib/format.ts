// Value formatting shared by several screens.

/** Bytes as whole mebibytes ("15 MB"); 0 or less gives "—". */
export function formatSize(bytes: number): string {
  if (!(bytes > 0)) return "—";
  return `${Math.round(bytes / 1048576)} MB`;
}

/** A date text in the user's locale; empty or unreadable gives "—". */
export function formatDate(text: string | null | undefined): string {
  if (!text) return "—";
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return "—";
  return date.toLocaleString();
}

/** A time in milliseconds since the epoch, in the user's locale. */
export function formatTimestamp(ms: number): string {
  return new Date(ms).toLocaleString();
}

/** Elapsed time as "12s", "3m 05s" or "1h 02m". */
export function formatElapsed(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  if (h > 0) return `${h}h ${String(m).padStart(2, "0")}m`;
  if (m > 0) return `${m}m ${String(s).padStart(2, "0")}s`;
  return `${s}s`;
}

/** The last part of a file path after its last "/" or "\". */
export function fileName(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut >= 0 ? path.slice(cut + 1) : path;
}
