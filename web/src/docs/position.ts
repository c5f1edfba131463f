// Where the Docs page opens: the chapter last loaded, when it still exists.
import type { Book } from "@/lib/types";

export interface DocsPosition {
  book: string;
  file: string;
  /** A heading position in the chapter's outline (from 0), or null for its top. */
  headingIndex: number | null;
}

/** The stored {book, file}, when it parses and both are non-empty texts. */
export function parseStoredPosition(text: string | null): { book: string; file: string } | null {
  if (text === null) return null;
  try {
    const value: unknown = JSON.parse(text);
    if (value === null || typeof value !== "object") return null;
    const { book, file } = value as { book?: unknown; file?: unknown };
    if (typeof book !== "string" || typeof file !== "string" || book === "" || file === "") return null;
    return { book, file };
  } catch {
    return null;
  }
}

/** The stored position when the books still hold it, else the first chapter of the first book, else null. */
export function startPosition(books: readonly Book[], stored: string | null): DocsPosition | null {
  const saved = parseStoredPosition(stored);
  if (saved) {
    const book = books.find((b) => b.id === saved.book);
    if (book?.chapters.some((c) => c.file === saved.file)) return { ...saved, headingIndex: null };
  }
  const first = books[0];
  const chapter = first?.chapters[0];
  return first && chapter ? { book: first.id, file: chapter.file, headingIndex: null } : null;
}
