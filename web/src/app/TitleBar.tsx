import { PanelLeftIcon } from "lucide-react";
import type { MouseEvent } from "react";
import { Button } from "@/components/ui/button";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import { Logo } from "@/lib/theme";
import type { WindowControls as Controls } from "@/lib/windowControls";
import { AppMenubar } from "./AppMenubar";
import { dragActionFor } from "./dragRegion";
import type { MenuActions } from "./menus";
import { ThemeToggle } from "./ThemeToggle";
import { WindowControls } from "./WindowControls";

export const PRODUCT_NAME = "Quorin Desk";

export function titleText(subtitle: string | null | undefined): string {
  return subtitle ? `${PRODUCT_NAME} — ${subtitle}` : PRODUCT_NAME;
}

export function sidebarToggleLabel(collapsed: boolean): string {
  return collapsed ? "Show sidebar" : "Hide sidebar";
}

export interface TitleBarProps {
  controls: Controls;
  menu: MenuActions;
  subtitle: string | null;
  sidebarCollapsed: boolean;
  onToggleSidebar: () => void;
}

export function TitleBar({ controls, menu, subtitle, sidebarCollapsed, onToggleSidebar }: TitleBarProps) {
  // Mouse events carry the click count; a double press toggles maximised once.
  const onDragPress = (e: MouseEvent) => {
    if (!controls.available) return;
    const action = dragActionFor({ button: e.button, detail: e.detail, target: e.target });
    if (action === "toggle-maximize") controls.toggleMaximize();
    else if (action === "move") controls.startDragging();
  };
  const toggleLabel = sidebarToggleLabel(sidebarCollapsed);

  return (
    <header className="flex h-10 shrink-0 items-center border-b bg-background">
      <Tooltip>
        <TooltipTrigger asChild>
          <div className="flex h-full shrink-0 items-center pr-1 pl-3" data-drag-region="" onMouseDown={onDragPress}>
            <Logo className="pointer-events-none" />
          </div>
        </TooltipTrigger>
        <TooltipContent side="bottom">{PRODUCT_NAME}</TooltipContent>
      </Tooltip>
      <div className="flex shrink-0 items-center pl-1 min-[560px]:pr-2" data-no-drag="">
        <AppMenubar actions={menu} close={controls.close} />
      </div>
      <div className="flex h-full min-w-0 flex-1 items-center justify-center px-2" data-drag-region="" onMouseDown={onDragPress}>
        <span className="pointer-events-none hidden truncate text-sm text-muted-foreground min-[560px]:block">
          {titleText(subtitle)}
        </span>
      </div>
      <div className="flex h-full shrink-0 items-center" data-no-drag="">
        <ThemeToggle />
        <Tooltip>
          <TooltipTrigger asChild>
            <Button variant="ghost" size="icon-sm" aria-label={toggleLabel} onClick={onToggleSidebar} className="mx-0.5 text-muted-foreground">
              <PanelLeftIcon />
            </Button>
          </TooltipTrigger>
          <TooltipContent side="bottom">{`${toggleLabel} (Ctrl+B)`}</TooltipContent>
        </Tooltip>
      </div>
      <WindowControls controls={controls} />
    </header>
  );
}
