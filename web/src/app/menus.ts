// The title bar's menus as data: File, QUORIN and Help.
import { visibleHelpPages, type HelpPageId } from "@/lib/helpPages";
import type { PageId } from "@/lib/analytics";

export interface MenuActions {
  newChat: () => void;
  navigate: (page: PageId) => void;
  reconnect: () => void;
  restartBridge: () => void;
  canReconnect: boolean;
  openModel: () => void;
  saveModel: () => void;
  saveModelAs: () => void;
  closeModel: () => void;
  openHelp: (id: HelpPageId) => void;
  checkUpdates: () => void;
  showAbout: () => void;
}

export type MenuEntry =
  | { separator: true }
  | { separator?: false; label: string; shortcut?: string; action: () => void; disabled?: boolean };

export interface Menu {
  label: string;
  entries: MenuEntry[];
}

const SEPARATOR: MenuEntry = { separator: true };

export function buildMenus(actions: MenuActions, close: () => void, unlocked: boolean): Menu[] {
  return [
    {
      label: "File",
      entries: [
        { label: "New chat", shortcut: "Ctrl+N", action: actions.newChat },
        SEPARATOR,
        { label: "Open model…", action: actions.openModel },
        { label: "Save", action: actions.saveModel },
        { label: "Save as…", action: actions.saveModelAs },
        { label: "Close model", action: actions.closeModel },
        SEPARATOR,
        { label: "Settings", action: () => actions.navigate("settings") },
        SEPARATOR,
        { label: "Exit", shortcut: "Alt+F4", action: close },
      ],
    },
    {
      label: "QUORIN",
      entries: [
        { label: "Reconnect", action: actions.reconnect, disabled: !actions.canReconnect },
        { label: "Restart bridge", action: actions.restartBridge },
      ],
    },
    {
      label: "Help",
      entries: [
        ...visibleHelpPages(unlocked).map((p): MenuEntry => ({ label: p.label, action: () => actions.openHelp(p.id) })),
        SEPARATOR,
        { label: "Check for updates…", action: actions.checkUpdates },
        SEPARATOR,
        { label: "About Quorin Desk", action: actions.showAbout },
      ],
    },
  ];
}
