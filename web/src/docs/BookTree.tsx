import { ChevronDownIcon } from "lucide-react";
import type { Book } from "@/lib/types";
import { cn } from "@/lib/utils";
import type { DocsPosition } from "./position";
import { SectionList } from "./SectionList";
import type { ShownChapter } from "./useDocs";

/** The books, each opening to its chapters; the shown chapter lists its sections. */
export function BookTree({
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
