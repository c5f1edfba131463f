import { CopyIcon, MinusIcon, SquareIcon, XIcon } from "lucide-react";
import type { ComponentType, MouseEvent } from "react";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import type { WindowControls as Controls } from "@/lib/windowControls";
import { cn } from "@/lib/utils";

export const MINIMIZE_LABEL = "Minimize";
export const MAXIMIZE_LABEL = "Maximize";
export const RESTORE_LABEL = "Restore";
export const CLOSE_LABEL = "Close";

function WindowButton({
  label,
  icon: Icon,
  onClick,
  destructive = false,
  iconClassName,
}: {
  label: string;
  icon: ComponentType<{ className?: string }>;
  onClick: () => void;
  destructive?: boolean;
  iconClassName?: string;
}) {
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <button
          type="button"
          aria-label={label}
          data-drag-region="false"
          data-window-control=""
          // Presses on a window button never reach the title bar's drag region.
          onMouseDown={(e: MouseEvent) => e.stopPropagation()}
          onClick={onClick}
          className={cn(
            "window-control inline-flex h-full w-11 items-center justify-center text-muted-foreground transition-colors outline-none focus-visible:bg-muted",
            destructive ? "hover:bg-destructive hover:text-white" : "hover:bg-muted hover:text-foreground",
          )}
        >
          <Icon className={cn("size-4", iconClassName)} />
        </button>
      </TooltipTrigger>
      <TooltipContent side="bottom">{label}</TooltipContent>
    </Tooltip>
  );
}

export function WindowControls({ controls }: { controls: Controls }) {
  if (!controls.available) return null;
  return (
    <div className="flex h-full items-stretch" data-no-drag="">
      <WindowButton label={MINIMIZE_LABEL} icon={MinusIcon} onClick={controls.minimize} />
      {controls.maximized ? (
        <WindowButton label={RESTORE_LABEL} icon={CopyIcon} iconClassName="size-3.5 -scale-x-100" onClick={controls.toggleMaximize} />
      ) : (
        <WindowButton label={MAXIMIZE_LABEL} icon={SquareIcon} iconClassName="size-3.5" onClick={controls.toggleMaximize} />
      )}
      <WindowButton label={CLOSE_LABEL} icon={XIcon} destructive onClick={controls.close} />
    </div>
  );
}
