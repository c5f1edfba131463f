// The Process ID field: the whole number its text begins with, after any
// leading blanks, with an optional sign; 0 when it begins with none.
export function parsePid(text: string): number {
  const m = /^\s*([+-]?\d+)/.exec(text);
  if (!m) return 0;
  const n = Number(m[1]);
  return Number.isSafeInteger(n) ? n : Number(m[1].replace(/^\+/, ""));
}
