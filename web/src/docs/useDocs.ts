// The Docs page's state: the books, the requested and the shown chapter, the
// search. Only the latest chapter request counts; only the answer to the
// current search text is shown.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import * as commands from "@/lib/commands";
import { errorText } from "@/lib/errors";
import { useMounted } from "@/lib/mounted";
import { DOCS_POSITION_KEY, readStorage, writeStorage } from "@/lib/storage";
import type { Book, ManualSearchResult } from "@/lib/types";
import { chapterOutline, type OutlineEntry } from "./outline";
import { startPosition, type DocsPosition } from "./position";

export const SEARCH_DELAY_MS = 250;
export const SEARCH_MIN_CHARS = 2;

export interface ShownChapter {
  position: DocsPosition;
  text: string;
  outline: OutlineEntry[];
}

/** A chapter that could not be loaded, with the reason. */
export interface ChapterFailure {
  position: DocsPosition;
  error: string;
}

export interface DocsState {
  books: Book[] | null;
  error: string | null;
  shown: ShownChapter | null;
  /** The last chapter request failed; the reading column shows why, in place of a chapter. */
  chapterFailure: ChapterFailure | null;
  /** Asks for the failed chapter again. */
  retry: () => void;
  expanded: ReadonlySet<string>;
  toggleBook: (id: string) => void;
  open: (position: DocsPosition) => void;
  search: string;
  setSearch: (text: string) => void;
  /** The answer to the current search text, or null while the tree is shown. */
  results: ManualSearchResult | null;
}

export function useDocs(): DocsState {
  const [books, setBooks] = useState<Book[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [shown, setShown] = useState<ShownChapter | null>(null);
  const [chapterFailure, setChapterFailure] = useState<ChapterFailure | null>(null);
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(new Set());
  const [search, setSearch] = useState("");
  const [answer, setAnswer] = useState<{ query: string; result: ManualSearchResult } | null>(null);

  const requested = useRef<DocsPosition | null>(null);
  const shownRef = useRef<ShownChapter | null>(null);
  shownRef.current = shown;
  const mounted = useMounted();

  const request = useCallback((position: DocsPosition) => {
    requested.current = position;
    // A new request takes the column back from an earlier failure: the shown
    // chapter (or "Loading…") stays until the answer is there.
    setChapterFailure(null);
    commands.booksChapter(position.book, position.file).then(
      (text) => {
        if (!mounted() || requested.current !== position) return;
        const body = typeof text === "string" ? text : "";
        setShown({ position, text: body, outline: chapterOutline(body) });
        writeStorage(DOCS_POSITION_KEY, JSON.stringify({ book: position.book, file: position.file }));
      },
      (e) => {
        if (mounted() && requested.current === position) {
          setError(errorText(e));
          setChapterFailure({ position, error: errorText(e) });
        }
      },
    );
  }, []);

  const retry = useCallback(() => {
    const failed = requested.current;
    if (failed) request(failed);
  }, [request]);

  useEffect(() => {
    commands.booksList().then(
      (list) => {
        if (!mounted()) return;
        const listed = Array.isArray(list) ? list : [];
        setBooks(listed);
        const start = startPosition(listed, readStorage(DOCS_POSITION_KEY));
        if (start) {
          setExpanded(new Set([start.book]));
          request(start);
        }
      },
      (e) => {
        if (mounted()) setError(errorText(e));
      },
    );
  }, [request]);

  const open = useCallback(
    (position: DocsPosition) => {
      setExpanded((prev) => (prev.has(position.book) ? prev : new Set([...prev, position.book])));
      const current = shownRef.current;
      if (current && current.position.book === position.book && current.position.file === position.file) {
        // The chapter is here already: move within it, and let no older request replace it.
        requested.current = position;
        setChapterFailure(null);
        setShown({ ...current, position });
        return;
      }
      request(position);
    },
    [request],
  );

  const toggleBook = useCallback((id: string) => {
    setExpanded((prev) => {
      const next = new Set(prev);
      if (!next.delete(id)) next.add(id);
      return next;
    });
  }, []);

  const query = search.trim();
  useEffect(() => {
    if (query.length < SEARCH_MIN_CHARS) return;
    const timer = setTimeout(() => {
      commands.booksSearch(query).then(
        (result) => {
          if (mounted()) setAnswer({ query, result });
        },
        () => {
          if (mounted()) setAnswer(null);
        },
      );
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [query]);

  const results = useMemo(
    () => (answer && query.length >= SEARCH_MIN_CHARS && answer.query === query ? answer.result : null),
    [answer, query],
  );

  return { books, error, shown, chapterFailure, retry, expanded, toggleBook, open, search, setSearch, results };
}
