import type { Book, ManualHit, ManualSearchResult } from "@/lib/types";
import { highlightRuns, searchCountText } from "./outline";
import type { DocsPosition } from "./position";

/** The hits in place of the book tree: book and heading, the snippet with the query's first word marked. */
export function SearchResults({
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
