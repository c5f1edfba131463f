import { ChevronLeftIcon, ChevronRightIcon } from "lucide-react";
import type { Book } from "@/lib/types";
import { ChapterView } from "./ChapterView";
import type { DocsPosition } from "./position";
import type { ShownChapter } from "./useDocs";

/** The shown chapter with its book, version and pages above it and the neighbouring chapters below. */
export function Article({ shown, book, onOpen }: { shown: ShownChapter; book: Book; onOpen: (p: DocsPosition) => void }) {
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
