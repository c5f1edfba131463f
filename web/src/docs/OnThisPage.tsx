import { cn } from "@/lib/utils";
import type { OutlineEntry } from "./outline";
import { TEXTS } from "./texts";

/** The chapter's level-2 and level-3 headings beside the reading column; the one being read stands out. */
export function OnThisPage({
  entries, activeId, onHeading,
}: { entries: OutlineEntry[]; activeId: string | null; onHeading: (id: string) => void }) {
  return (
    <aside aria-label={TEXTS.onThisPage} className="hidden w-56 shrink-0 overflow-y-auto border-l p-4 min-[1280px]:block">
      <h2 className="mb-2 text-xs font-medium tracking-wide text-muted-foreground uppercase">{TEXTS.onThisPage}</h2>
      <ul className="flex flex-col gap-1 text-sm">
        {entries.map((e) => (
          <li key={e.id} className={e.level === 3 ? "pl-3" : undefined}>
            <button
              type="button"
              onClick={() => onHeading(e.id)}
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
  );
}
