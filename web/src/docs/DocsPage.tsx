// The manuals browser: the book tree and search on the left, the chapter in
// the middle, the chapter's outline on the right.
import { BookOpenIcon, ChevronDownIcon, ChevronLeftIcon, ChevronRightIcon, PanelLeftIcon, SearchIcon, XIcon } from "lucide-react";
import { useCallback, useLayoutEffect, useMemo, useRef, useState, type UIEvent } from "react";
import { Button } from "@/components/ui/button";
import { PageHeader } from "@/components/ui/page-header";
import { WithTooltip } from "@/components/ui/tooltip";
import type { Book, ManualHit, ManualSearchResult } from "@/lib/types";
import { cn } from "@/lib/utils";
import { ChapterView, HEADING_MARKER } from "./ChapterView";
import { highlightRuns, searchCountText, type OutlineEntry } from "./outline";
import type { DocsPosition } from "./position";
import { useDocs, type ShownChapter } from "./useDocs";

export const TEXTS = {
  hide: "Hide contents",
  show: "Show contents",
  searchPlaceholder: "Search the manuals",
  clearSearch: "Clear search",
  loading: "Loading…",
  onThisPage: "On this page",
  unavailable: "The QUORIN manuals are not available.",
  chapterFailed: "Could not load this chapter.",
  tryAgain: "Try again",
} as const;

/** How far below the column's top a heading still counts as the one being read. */
const TRACKING_OFFSET_PX = 80;
/** The space a heading keeps above it when scrolled to (1.5rem). */
const HEADING_MARGIN_PX = 24;

export function DocsPage() {
  const docs = useDocs();
  const [contentsShown, setContentsShown] = useState(true);
  const [active, setActive] = useState<string | null>(null);
  const column = useRef<HTMLDivElement>(null);
  const { books, shown } = docs;

  const outline = shown?.outline ?? null;
  const activeId = useMemo(() => {
    if (!outline || outline.length === 0) return null;
    return active !== null && outline.some((e) => e.id === active) ? active : outline[0].id;
  }, [outline, active]);

  const scrollToHeading = useCallback((id: string): boolean => {
    const col = column.current;
    const el = col?.querySelector<HTMLElement>(`[id="${CSS.escape(id)}"]`);
    if (!col || !el) return false;
    col.scrollTop += el.getBoundingClientRect().top - col.getBoundingClientRect().top - HEADING_MARGIN_PX;
    return true;
  }, []);

  // A new shown position scrolls before it is painted: to its heading, else to the top.
  const position = shown?.position;
  useLayoutEffect(() => {
    if (!position || !column.current) return;
    const entry = position.headingIndex != null ? outline?.[position.headingIndex] : undefined;
    if (!entry || !scrollToHeading(entry.id)) column.current.scrollTop = 0;
  }, [position]); // only a new shown position scrolls; its outline comes with it

  const goToHeading = useCallback(
    (id: string) => {
      scrollToHeading(id);
      setActive(id);
    },
    [scrollToHeading],
  );

  const onScroll = useCallback((e: UIEvent<HTMLDivElement>) => {
    const col = e.currentTarget;
    const threshold = col.getBoundingClientRect().top + TRACKING_OFFSET_PX;
    let found: string | null = null;
    for (const el of col.querySelectorAll<HTMLElement>(`[${HEADING_MARKER}]`)) {
      if (el.getBoundingClientRect().top <= threshold) found = el.id;
      else break;
    }
    setActive(found);
  }, []);

  if (books === null && docs.error !== null) return <Unavailable error={docs.error} />;

  const book = shown ? books?.find((b) => b.id === shown.position.book) : undefined;
  const title = book ? `Docs · ${book.title}` : "Docs";
  const tocEntries = outline?.filter((e) => e.level === 2 || e.level === 3) ?? [];

  return (
    <div className="flex h-full flex-col">
      <PageHeader icon={BookOpenIcon} title={title}>
        <WithTooltip label={contentsShown ? TEXTS.hide : TEXTS.show}>
          <Button
            variant="ghost"
            size="icon-sm"
            aria-label={contentsShown ? TEXTS.hide : TEXTS.show}
            onClick={() => setContentsShown((v) => !v)}
          >
            <PanelLeftIcon />
          </Button>
        </WithTooltip>
      </PageHeader>
      <div className="flex min-h-0 flex-1">
        {contentsShown && (
          <nav
            aria-label="Contents"
            className="flex w-52 shrink-0 flex-col border-r bg-sidebar min-[720px]:w-64"
          >
            <SearchBox value={docs.search} onChange={docs.setSearch} />
            <div className="min-h-0 flex-1 overflow-y-auto px-2 pb-3">
              {docs.results ? (
                <SearchResults result={docs.results} query={docs.search} books={books ?? []} onOpen={docs.open} />
              ) : (
                <BookTree
                  books={books ?? []}
                  expanded={docs.expanded}
                  onToggle={docs.toggleBook}
                  shown={shown}
                  activeId={activeId}
                  onOpen={docs.open}
                  onHeading={goToHeading}
                />
              )}
            </div>
          </nav>
        )}
        <div
          ref={column}
          onScroll={onScroll}
          data-testid="docs-content"
          className="app-selectable min-w-0 flex-1 overflow-y-auto"
        >
          {docs.chapterFailure ? (
            <ChapterFailed error={docs.chapterFailure.error} onRetry={docs.retry} />
          ) : shown && book ? (
            <Article shown={shown} book={book} onOpen={docs.open} />
          ) : (
            <p className="p-6 text-sm text-muted-foreground">{TEXTS.loading}</p>
          )}
        </div>
        {tocEntries.length > 1 && (
          <aside aria-label={TEXTS.onThisPage} className="hidden w-56 shrink-0 overflow-y-auto border-l p-4 min-[1280px]:block">
            <h2 className="mb-2 text-xs font-medium tracking-wide text-muted-foreground uppercase">{TEXTS.onThisPage}</h2>
            <ul className="flex flex-col gap-1 text-sm">
              {tocEntries.map((e) => (
                <li key={e.id} className={e.level === 3 ? "pl-3" : undefined}>
                  <button
                    type="button"
                    onClick={() => goToHeading(e.id)}
                    className={cn(
                      "w-full truncate text-left hover:text-foreground",
                      e.id === activeId ? "font-medium text-foreground" : "text-muted-foreground",
                    )}
                  >
                    {e.title}
                  </button>
                </li>
              ))}
            </ul>
          </aside>
        )}
      </div>
    </div>
  );
}

/** In the reading column when a chapter could not be loaded, with a way to ask again. */
function ChapterFailed({ error, onRetry }: { error: string; onRetry: () => void }) {
  return (
    <div role="alert" className="mx-auto mt-16 flex max-w-md flex-col items-start gap-3 px-6 text-sm text-muted-foreground">
      <p className="font-medium text-foreground">{TEXTS.chapterFailed}</p>
      <p className="app-selectable">{error}</p>
      <Button variant="outline" size="sm" onClick={onRetry}>
        {TEXTS.tryAgain}
      </Button>
    </div>
  );
}

function Unavailable({ error }: { error: string }) {
  return (
    <div className="flex h-full flex-col">
      <PageHeader icon={BookOpenIcon} title="Docs" />
      <div className="mx-auto mt-16 flex max-w-md flex-col gap-2 px-6 text-sm text-muted-foreground">
        <p className="font-medium text-foreground">{TEXTS.unavailable}</p>
        <p className="app-selectable">{error}</p>
        <p>
          Developers: the documentation project's build script converts the PDF manuals and copies them to{" "}
          <code className="rounded bg-muted px-1 py-0.5 font-mono text-xs">runtime/books/</code>.
        </p>
      </div>
    </div>
  );
}

function SearchBox({ value, onChange }: { value: string; onChange: (text: string) => void }) {
  return (
    <div className="relative p-2">
      <SearchIcon className="pointer-events-none absolute top-1/2 left-4 size-4 -translate-y-1/2 text-muted-foreground" />
      <input
        type="text"
        value={value}
        placeholder={TEXTS.searchPlaceholder}
        aria-label={TEXTS.searchPlaceholder}
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Escape") onChange("");
        }}
        className="h-8 w-full rounded-md border border-input bg-background pr-8 pl-8 text-sm outline-none placeholder:text-muted-foreground focus-visible:ring-[3px] focus-visible:ring-ring/50"
      />
      {value !== "" && (
        <button
          type="button"
          aria-label={TEXTS.clearSearch}
          onClick={() => onChange("")}
          className="absolute top-1/2 right-4 -translate-y-1/2 text-muted-foreground hover:text-foreground"
        >
          <XIcon className="size-4" />
        </button>
      )}
    </div>
  );
}

function SearchResults({
  result, query, books, onOpen,
}: { result: ManualSearchResult; query: string; books: Book[]; onOpen: (p: DocsPosition) => void }) {
  const titles = new Map(books.map((b) => [b.id, b.title]));
  return (
    <div className="flex flex-col gap-1">
      <p className="px-2 py-1 text-xs text-muted-foreground">{searchCountText(result.hits.length, result.total)}</p>
      {result.hits.map((hit: ManualHit, i) => {
        const heading = typeof hit.heading === "string" ? hit.heading : String(hit.chapter ?? "");
        const snippet = typeof hit.snippet === "string" ? hit.snippet : "";
        return (
          <button
            key={i}
            type="button"
            onClick={() => onOpen({ book: hit.book, file: hit.file, headingIndex: hit.heading_index ?? null })}
            className="flex flex-col gap-0.5 rounded-md px-2 py-1.5 text-left hover:bg-sidebar-accent"
          >
            <span className="truncate text-xs font-medium">{`${titles.get(hit.book) ?? hit.book} · ${heading}`}</span>
            <span className="line-clamp-3 text-xs text-muted-foreground">
              {highlightRuns(snippet, query).map((run, j) =>
                run.mark ? (
                  <mark key={j} className="rounded-sm bg-yellow-200 text-foreground dark:bg-yellow-500/40">
                    {run.text}
                  </mark>
                ) : (
                  <span key={j}>{run.text}</span>
                ),
              )}
            </span>
          </button>
        );
      })}
    </div>
  );
}

function BookTree({
  books, expanded, onToggle, shown, activeId, onOpen, onHeading,
}: {
  books: Book[];
  expanded: ReadonlySet<string>;
  onToggle: (id: string) => void;
  shown: ShownChapter | null;
  activeId: string | null;
  onOpen: (p: DocsPosition) => void;
  onHeading: (id: string) => void;
}) {
  return (
    <ul className="flex flex-col gap-1">
      {books.map((book) => {
        const open = expanded.has(book.id);
        return (
          <li key={book.id}>
            <button
              type="button"
              aria-expanded={open}
              onClick={() => onToggle(book.id)}
              className="flex w-full items-center gap-1 rounded-md px-1 py-1.5 text-left text-xs font-medium tracking-wide text-muted-foreground uppercase hover:text-foreground"
            >
              <ChevronDownIcon className={cn("size-3.5 shrink-0 transition-transform", !open && "-rotate-90")} />
              <span className="min-w-0 flex-1 truncate">{book.title}</span>
              {typeof book.version === "string" && book.version !== "" && (
                <span className="shrink-0 font-normal normal-case">{book.version}</span>
              )}
            </button>
            {open && (
              <ul className="flex flex-col">
                {book.chapters.map((chapter) => {
                  const isShown = shown?.position.book === book.id && shown.position.file === chapter.file;
                  return (
                    <li key={chapter.file}>
                      <button
                        type="button"
                        aria-current={isShown ? "page" : undefined}
                        onClick={() => onOpen({ book: book.id, file: chapter.file, headingIndex: null })}
                        className={cn(
                          "w-full truncate rounded-md py-1 pr-2 pl-5 text-left text-sm hover:bg-sidebar-accent",
                          isShown && "bg-sidebar-accent font-medium text-sidebar-accent-foreground",
                        )}
                      >
                        {chapter.title}
                      </button>
                      {isShown && <SectionList outline={shown.outline} activeId={activeId} onHeading={onHeading} />}
                    </li>
                  );
                })}
              </ul>
            )}
          </li>
        );
      })}
    </ul>
  );
}

/** The level-2 headings under the shown chapter; the reader's section stands out. */
function SectionList({
  outline, activeId, onHeading,
}: { outline: OutlineEntry[]; activeId: string | null; onHeading: (id: string) => void }) {
  const sections = outline.filter((e) => e.level === 2);
  if (sections.length === 0) return null;
  const activeIndex = outline.findIndex((e) => e.id === activeId);
  const current = outline.slice(0, activeIndex + 1).filter((e) => e.level === 2).at(-1)?.id;
  return (
    <ul aria-label="Sections" className="my-0.5 flex flex-col border-l ml-6">
      {sections.map((e) => (
        <li key={e.id}>
          <button
            type="button"
            onClick={() => onHeading(e.id)}
            className={cn(
              "w-full truncate py-0.5 pl-3 text-left text-xs hover:text-foreground",
              e.id === current ? "text-foreground" : "text-muted-foreground",
            )}
          >
            {e.title}
          </button>
        </li>
      ))}
    </ul>
  );
}

function Article({ shown, book, onOpen }: { shown: ShownChapter; book: Book; onOpen: (p: DocsPosition) => void }) {
  const index = book.chapters.findIndex((c) => c.file === shown.position.file);
  const chapter = book.chapters[index];
  const previous = index > 0 ? book.chapters[index - 1] : undefined;
  const next = index >= 0 ? book.chapters[index + 1] : undefined;
  const first = typeof chapter?.first_page === "number" ? chapter.first_page : null;
  const last = typeof chapter?.last_page === "number" ? chapter.last_page : first;

  let meta = book.title;
  if (typeof book.version === "string" && book.version !== "") meta += ` ${book.version}`;
  if (first !== null) meta += ` · pages ${first}–${last}`;

  return (
    <article className="mx-auto max-w-[48rem] px-5 py-6 min-[720px]:px-10">
      <p className="mb-4 text-sm text-muted-foreground">{meta}</p>
      <ChapterView book={book.id} text={shown.text} outline={shown.outline} />
      <div className="mt-10 grid grid-cols-2 gap-4 border-t pt-6">
        <div>
          {previous && (
            <button
              type="button"
              onClick={() => onOpen({ book: book.id, file: previous.file, headingIndex: null })}
              className="flex w-full flex-col items-start gap-1 rounded-md border p-3 text-left hover:bg-accent"
            >
              <span className="flex items-center gap-1 text-xs text-muted-foreground">
                <ChevronLeftIcon className="size-3.5" />
                Previous
              </span>
              <span className="text-sm font-medium">{previous.title}</span>
            </button>
          )}
        </div>
        <div>
          {next && (
            <button
              type="button"
              onClick={() => onOpen({ book: book.id, file: next.file, headingIndex: null })}
              className="flex w-full flex-col items-end gap-1 rounded-md border p-3 text-right hover:bg-accent"
            >
              <span className="flex items-center gap-1 text-xs text-muted-foreground">
                Next
                <ChevronRightIcon className="size-3.5" />
              </span>
              <span className="text-sm font-medium">{next.title}</span>
            </button>
          )}
        </div>
      </div>
    </article>
  );
}
