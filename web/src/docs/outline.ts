// The outline of a manual chapter: one entry per heading line, with the
// anchor id the chapter view gives that heading and the page that follows it.
// The manuals search counts heading lines by the same rule, so a hit's
// heading index is a position in this list.

export interface OutlineEntry {
  level: number;
  title: string;
  id: string;
  line: number;
  page: number | null;
}

const HEADING = /^(#{1,6}) (.*)$/;
const PAGE_LINE = /^Page: (\d+)\s*$/;

/** Lines between line feeds, each with one trailing carriage return cut. */
export function chapterLines(text: string): string[] {
  return text.split("\n").map((l) => (l.endsWith("\r") ? l.slice(0, -1) : l));
}

export function pageOf(line: string | undefined): number | null {
  if (line === undefined) return null;
  const m = PAGE_LINE.exec(line);
  return m ? Number(m[1]) : null;
}

/** Lower-cased, every run of non-letters/digits one "-", trimmed of "-"; "section" when empty. */
export function headingSlug(title: string): string {
  const s = title
    .toLowerCase()
    .replace(/[^\p{L}\p{N}]+/gu, "-")
    .replace(/^-/, "")
    .replace(/-$/, "");
  return s === "" ? "section" : s;
}

/** Ids for titles in text order; repeats get "-1", "-2", … */
export class HeadingIds {
  private seen = new Map<string, number>();
  next(title: string): string {
    const base = headingSlug(title);
    const n = this.seen.get(base) ?? 0;
    this.seen.set(base, n + 1);
    return n === 0 ? base : `${base}-${n}`;
  }
}

export function chapterOutline(text: string): OutlineEntry[] {
  const lines = chapterLines(text);
  const ids = new HeadingIds();
  const out: OutlineEntry[] = [];
  lines.forEach((line, i) => {
    const m = HEADING.exec(line);
    if (!m) return;
    const title = m[2].trim();
    out.push({
      level: m[1].length,
      title,
      id: ids.next(title),
      line: i + 1,
      page: pageOf(lines[i + 1]) ?? pageOf(lines[i + 2]),
    });
  });
  return out;
}

/** "Page: N" lines are emptied before rendering; the line itself stays. */
export function blankPageLines(text: string): string {
  return text
    .split("\n")
    .map((l) => (/^Page: \d+[ \t]*\r?$/.test(l) ? (l.endsWith("\r") ? "\r" : "") : l))
    .join("\n");
}

/** The count line above the search results. */
export function searchCountText(hits: number, total: number): string {
  if (total === 0) return "No matches";
  if (total > hits) return `First ${hits} of ${total} matches`;
  return `${total} ${total === 1 ? "match" : "matches"}`;
}

/** The snippet cut into plain and marked runs at every case-insensitive occurrence of the query's first word. */
export function highlightRuns(snippet: string, query: string): Array<{ text: string; mark: boolean }> {
  const word = query.trim().split(/\s+/)[0] ?? "";
  if (word === "") return [{ text: snippet, mark: false }];
  const escaped = word.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  const re = new RegExp(escaped, "giu");
  const out: Array<{ text: string; mark: boolean }> = [];
  let at = 0;
  for (const m of snippet.matchAll(re)) {
    const start = m.index ?? 0;
    if (start > at) out.push({ text: snippet.slice(at, start), mark: false });
    out.push({ text: m[0], mark: true });
    at = start + m[0].length;
  }
  if (at < snippet.length || out.length === 0) out.push({ text: snippet.slice(at), mark: false });
  return out;
}

/** A chapter image reference as an address: relative ones resolve against the book's folder on the books scheme. */
export function bookImageAddress(bookId: string, src: string, toSchemeUrl: (path: string) => string): string {
  if (/^[A-Za-z][A-Za-z0-9+.-]*:/.test(src)) return src;
  return toSchemeUrl(`${bookId}/${src}`);
}
