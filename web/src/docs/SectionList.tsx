import { cn } from "@/lib/utils";
import type { OutlineEntry } from "./outline";

/** The level-2 headings under the shown chapter; the reader's section stands out. */
export function SectionList({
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
