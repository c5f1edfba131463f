// Release figures as the update dialog shows them.

/** Whole mebibytes and " MB"; "—" for no size. */
export function formatSize(bytes: number): string {
  if (!(bytes > 0)) return "—";
  return `${Math.round(bytes / 1048576)} MB`;
}

/** The date and time in the user's locale; "—" when absent or unreadable. */
export function formatDate(text: string | null | undefined, locale?: string): string {
  if (!text) return "—";
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return "—";
  return d.toLocaleString(locale);
}
