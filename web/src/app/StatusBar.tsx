import { FolderIcon, Loader2Icon, PlugIcon, PlugZapIcon, RefreshCwIcon, RotateCcwIcon, TriangleAlertIcon, UnplugIcon } from "lucide-react";
import { useState } from "react";
import { Button } from "@/components/ui/button";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import type { BridgeState } from "@/lib/types";
import { cn } from "@/lib/utils";
import { canReconnect, describeBridge, offersRestart, openDocument, type StatusIcon, type StatusTone } from "./statusText";

export const BRIDGE_TOOLTIP = "QUORIN bridge";
export const RECONNECT_LABEL = "Reconnect to QUORIN";
export const RECONNECT_BUSY_LABEL = "Reconnect is available once the bridge is idle";
export const RESTART_LABEL = "Restart bridge";
export const NO_MODEL = "No model";

const TONES: Record<StatusTone, string> = {
  amber: "text-amber-600 dark:text-amber-400",
  green: "text-green-600 dark:text-green-400",
  sky: "text-sky-600 dark:text-sky-400",
  red: "text-destructive",
};

const ICONS: Record<StatusIcon, typeof PlugIcon> = {
  spinner: Loader2Icon,
  plug: PlugZapIcon,
  warning: TriangleAlertIcon,
  unplugged: UnplugIcon,
};

export interface StatusBarProps {
  bridge: BridgeState;
  onReconnect: () => Promise<unknown>;
  onRestart: () => void;
}

export function StatusBar({ bridge, onReconnect, onRestart }: StatusBarProps) {
  const [reconnecting, setReconnecting] = useState(false);
  const d = describeBridge(bridge);
  const Icon = ICONS[d.icon];
  const idle = canReconnect(bridge.state);
  const reconnectLabel = idle ? RECONNECT_LABEL : RECONNECT_BUSY_LABEL;
  const document = openDocument(bridge);

  const reconnect = () => {
    setReconnecting(true);
    void onReconnect().finally(() => setReconnecting(false));
  };

  return (
    <footer className="flex h-7 shrink-0 items-center gap-1 border-t bg-background px-1.5 text-xs text-muted-foreground" role="status" aria-live="polite">
      <Tooltip>
        <TooltipTrigger asChild>
          <span className={cn("flex shrink-0 items-center gap-1 font-medium", TONES[d.tone])} data-bridge-state={bridge.state}>
            <Icon className={cn("size-3", d.icon === "spinner" && "animate-spin")} />
            {d.label}
          </span>
        </TooltipTrigger>
        <TooltipContent>{BRIDGE_TOOLTIP}</TooltipContent>
      </Tooltip>
      <Tooltip>
        <TooltipTrigger asChild>
          {/* A disabled button takes no pointer events; the wrapper keeps its tooltip. */}
          <span className="inline-flex" tabIndex={idle ? -1 : 0}>
            <Button variant="ghost" size="icon-xs" aria-label={reconnectLabel} disabled={!idle || reconnecting} onClick={reconnect}>
              <RefreshCwIcon className={cn("size-3.5", reconnecting && "animate-spin")} />
            </Button>
          </span>
        </TooltipTrigger>
        <TooltipContent>{reconnectLabel}</TooltipContent>
      </Tooltip>
      {d.detail && (
        <Tooltip>
          <TooltipTrigger asChild>
            <span className="max-w-96 min-w-0 truncate" data-testid="bridge-detail">
              {d.detail}
            </span>
          </TooltipTrigger>
          <TooltipContent>{d.detail}</TooltipContent>
        </Tooltip>
      )}
      {offersRestart(bridge.state) && (
        <Tooltip>
          <TooltipTrigger asChild>
            <Button variant="ghost" size="icon-xs" aria-label={RESTART_LABEL} onClick={onRestart}>
              <RotateCcwIcon className="size-3.5" />
            </Button>
          </TooltipTrigger>
          <TooltipContent>{RESTART_LABEL}</TooltipContent>
        </Tooltip>
      )}
      <div className="ml-auto flex min-w-0 items-center gap-1.5 pl-2">
        <span className="h-3.5 w-px shrink-0 bg-border" aria-hidden="true" />
        <FolderIcon className="size-3 shrink-0" />
        {document ? (
          <Tooltip>
            <TooltipTrigger asChild>
              <span className="app-selectable min-w-0 truncate" data-testid="open-model">
                {document}
              </span>
            </TooltipTrigger>
            <TooltipContent>{document}</TooltipContent>
          </Tooltip>
        ) : (
          <span className="truncate" data-testid="open-model">{NO_MODEL}</span>
        )}
      </div>
    </footer>
  );
}
