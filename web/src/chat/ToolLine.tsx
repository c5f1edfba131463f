// One line per tool call: what the assistant is doing, never its arguments.
import { memo } from "react";
import { CheckIcon, Loader2Icon, WrenchIcon } from "lucide-react";

export interface ToolLineProps {
  label: string;
  status: "running" | "ok" | "error";
  error?: string;
}

function ToolLineImpl({ label, status, error }: ToolLineProps) {
  return (
    <div className="flex min-w-0 items-center gap-2 text-xs text-muted-foreground" data-status={status}>
      {status === "running" && <Loader2Icon className="size-3.5 shrink-0 animate-spin" aria-label="Running" />}
      {status === "ok" && <CheckIcon className="size-3.5 shrink-0 text-green-600 dark:text-green-500" aria-label="Done" />}
      {status === "error" && <WrenchIcon className="size-3.5 shrink-0 text-destructive" aria-label="Failed" />}
      <span className="min-w-0 truncate">{label}</span>
      {error !== undefined && error !== "" && (
        <span className="min-w-0 flex-1 truncate text-destructive" title={error}>
          — {error}
        </span>
      )}
    </div>
  );
}

export const ToolLine = memo(ToolLineImpl);
