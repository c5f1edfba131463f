import { SearchIcon, XIcon } from "lucide-react";
import { TEXTS } from "./texts";

/** The manuals search field; Escape or the cross empties it. */
export function SearchBox({ value, onChange }: { value: string; onChange: (text: string) => void }) {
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
