import type { CSSProperties } from "react";
import { CircleCheckIcon, InfoIcon, Loader2Icon, OctagonXIcon, TriangleAlertIcon } from "lucide-react";
import { Toaster as Sonner, type ToasterProps } from "sonner";
import { useTheme } from "@/lib/theme";
import { TOAST_BOTTOM } from "@/lib/toastClearance";

/**
 * The toast area: bottom right, clear of the status bar and of the chat
 * composer's controls, three at a time, 4 s each. It lies outside the frame,
 * so it carries the frame's rule that its texts cannot be selected.
 */
export function Toaster(props: ToasterProps) {
  const { theme } = useTheme();
  return (
    <Sonner
      theme={theme}
      className="toaster group app-shell"
      position="bottom-right"
      offset={{ bottom: TOAST_BOTTOM, right: 16 }}
      // Narrow windows (up to 600 px) use these: the same place, not the window's edge.
      mobileOffset={{ bottom: TOAST_BOTTOM, right: 16, left: 16 }}
      visibleToasts={3}
      duration={4000}
      hotkey={["altKey", "KeyT"]}
      icons={{
        success: <CircleCheckIcon className="size-4" />,
        info: <InfoIcon className="size-4" />,
        warning: <TriangleAlertIcon className="size-4" />,
        error: <OctagonXIcon className="size-4" />,
        loading: <Loader2Icon className="size-4 animate-spin" />,
      }}
      style={
        {
          "--normal-bg": "var(--popover)",
          "--normal-text": "var(--popover-foreground)",
          "--normal-border": "var(--border)",
          "--border-radius": "var(--radius)",
        } as CSSProperties
      }
      {...props}
    />
  );
}
