// The sidebar panel: its collapsed flag, the toggle (title-bar button and
// Ctrl+B), the narrow-window rule and the stored panel sizes.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useDefaultLayout, usePanelRef, type LayoutStorage, type PanelSize } from "react-resizable-panels";
import { APP_LAYOUT_ID, readStorage, writeStorage } from "@/lib/storage";
import { onShortcut } from "./shortcuts";

export const NARROW_WINDOW_QUERY = "(max-width: 639px)";

// Storage that can be switched off or full must not break the layout.
const layoutStorage: LayoutStorage = {
  getItem: readStorage,
  setItem(key, value) {
    if (!writeStorage(key, value)) console.error("[layout] could not store the panel sizes");
  },
};

export function useSidebarLayout() {
  const panelRef = usePanelRef();
  const [collapsed, setCollapsed] = useState(false);
  // Set while the sidebar is collapsed because the window became narrow.
  const autoCollapsed = useRef(false);
  const { defaultLayout, onLayoutChanged } = useDefaultLayout({ id: APP_LAYOUT_ID, storage: layoutStorage });

  const onResize = useCallback((size: PanelSize) => setCollapsed(size.inPixels < 1), []);

  const toggle = useCallback(() => {
    const panel = panelRef.current;
    if (!panel) return;
    // The user decided: widening the window no longer reopens it by itself.
    autoCollapsed.current = false;
    if (panel.isCollapsed()) panel.expand();
    else panel.collapse();
  }, [panelRef]);

  useEffect(() => {
    const query = window.matchMedia(NARROW_WINDOW_QUERY);
    const apply = () => {
      const panel = panelRef.current;
      if (!panel) return;
      if (query.matches) {
        if (!panel.isCollapsed()) {
          panel.collapse();
          autoCollapsed.current = true;
        }
      } else if (autoCollapsed.current) {
        if (panel.isCollapsed()) panel.expand();
        autoCollapsed.current = false;
      }
    };
    const frame = requestAnimationFrame(apply);
    query.addEventListener("change", apply);
    const stopShortcut = onShortcut("toggle-sidebar", toggle);
    return () => {
      cancelAnimationFrame(frame);
      query.removeEventListener("change", apply);
      stopShortcut();
    };
  }, [panelRef, toggle]);

  return useMemo(
    () => ({ panelRef, collapsed, onResize, toggle, defaultLayout, onLayoutChanged }),
    [panelRef, collapsed, onResize, toggle, defaultLayout, onLayoutChanged],
  );
}
