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

/** Read-back values: lists joined, integers whole, other numbers to 6 significant digits. */
export function formatValue(v: unknown): string {
  if (v === undefined || v === null) return "—";
  if (Array.isArray(v)) return v.map(formatValue).join(", ");
  if (typeof v === "number") {
    if (Number.isInteger(v)) return String(v);
    if (!Number.isFinite(v)) return String(v);
    const rounded = Number(v.toPrecision(6));
    const mag = Math.abs(rounded);
    if (mag >= 1e-6 && mag < 1e6) return trimZeros(plain(rounded));
    return exponent(v);
  }
  if (typeof v === "string") return v;
  if (typeof v === "object") return JSON.stringify(v);
  return String(v);
}

// Plain notation of an already rounded number (toPrecision may itself answer
// in exponent form for small magnitudes, so write the digits out).
function plain(x: number): string {
  const s = x.toPrecision(6);
  if (!/e/i.test(s)) return s;
  // Magnitudes down to 1e-6 need at most 6 + 6 decimals.
  return x.toFixed(12);
}

function trimZeros(s: string): string {
  if (!s.includes(".")) return s;
  return s.replace(/0+$/, "").replace(/\.$/, "");
}

// 6 significant digits in exponent form: 1.23457e+6, 1.50000e-7.
function exponent(x: number): string {
  return x.toExponential(5);
}

/** Elapsed whole seconds: 0:00, 9:59, 59:59, 1:00:00. */
export function formatClock(totalSeconds: number): string {
  const s = Math.max(0, Math.floor(totalSeconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = String(s % 60).padStart(2, "0");
  if (h > 0) return `${h}:${String(m).padStart(2, "0")}:${sec}`;
  return `${m}:${sec}`;
}
