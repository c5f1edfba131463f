// The automatic update check: once, shortly after the page has started.
import { useRef } from "react";
import { trackEvent } from "@/lib/analytics";
import { updateCheck } from "@/lib/commands";
import { useLiveEffect } from "@/lib/mounted";
import { notify } from "@/lib/toast";
import type { UpdateInfo } from "@/lib/types";

export const UPDATE_CHECK_DELAY_MS = 8000;
export const UPDATE_TOAST_MS = 15000;
export const UNSUPPORTED_DESCRIPTION = "This version is no longer supported; please update.";

export const availableTitle = (version: string) => `Quorin Desk ${version} is available`;

/** Called once by the page root with the action that opens the update dialog. */
export function useUpdateNotice(openDialog: () => void): void {
  // The toast's "View" opens whatever dialog action is current when pressed.
  const open = useRef(openDialog);
  open.current = openDialog;

  useLiveEffect((live) => {
    const timer = setTimeout(() => {
      updateCheck().then(
        (info: UpdateInfo) => {
          if (!live() || !info?.updateAvailable) return;
          trackEvent("update_available", { version: info.latestVersion });
          notify.info(availableTitle(info.latestVersion), {
            description: info.upgradeRequired ? UNSUPPORTED_DESCRIPTION : undefined,
            duration: UPDATE_TOAST_MS,
            action: { label: "View", onClick: () => open.current() },
          });
        },
        () => {},
      );
    }, UPDATE_CHECK_DELAY_MS);
    return () => {
      clearTimeout(timer);
    };
  }, []);
}
