// The manuals browser: the book tree and search on the left, the chapter in
// the middle, the chapter's outline on the right. This file lays out the
// columns and follows the reader's heading; each part has its own file.
import { BookOpenIcon, PanelLeftIcon } from "lucide-react";
import { useCallback, useLayoutEffect, useMemo, useRef, useState, type UIEvent } from "react";
import { Button } from "@/components/ui/button";
import { PageHeader } from "@/components/ui/page-header";
import { WithTooltip } from "@/components/ui/tooltip";
import { Article } from "./Article";
import { BookTree } from "./BookTree";
import { ChapterFailed } from "./ChapterFailed";
import { HEADING_MARKER } from "./ChapterView";
import { DocsUnavailable } from "./DocsUnavailable";
import { OnThisPage } from "./OnThisPage";
import { SearchBox } from "./SearchBox";
import { SearchResults } from "./SearchResults";
import { TEXTS } from "./texts";
import { useDocs } from "./useDocs";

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

  if (books === null && docs.error !== null) return <DocsUnavailable error={docs.error} />;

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
        {tocEntries.length > 1 && <OnThisPage entries={tocEntries} activeId={activeId} onHeading={goToHeading} />}
      </div>
    </div>
  );
}
