import type { ComponentProps } from "react";
import { Group, Panel, Separator } from "react-resizable-panels";
import { cn } from "@/lib/utils";

export function ResizablePanelGroup({ className, ...props }: ComponentProps<typeof Group>) {
  return (
    <Group
      data-slot="resizable-panel-group"
      className={cn("flex h-full w-full data-[orientation=vertical]:flex-col", className)}
      {...props}
    />
  );
}

export function ResizablePanel(props: ComponentProps<typeof Panel>) {
  return <Panel data-slot="resizable-panel" {...props} />;
}

/** A zero-width handle whose 4 px hit line shows the border colour on hover. */
export function ResizableHandle({ className, ...props }: ComponentProps<typeof Separator>) {
  return (
    <Separator
      data-slot="resizable-handle"
      className={cn(
        "relative w-0 shrink-0 outline-none after:absolute after:inset-y-0 after:left-1/2 after:z-10 after:w-1 after:-translate-x-1/2 after:transition-colors hover:after:bg-border focus-visible:after:bg-ring data-[separator=active]:after:bg-ring",
        className,
      )}
      {...props}
    />
  );
}
