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

/** The last part of a file path after its last "/" or "\". */
export function fileName(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut >= 0 ? path.slice(cut + 1) : path;
}
