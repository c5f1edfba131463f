// Usage statistics: events collect in `dataLayer`, which the tag-manager
// script reads once it has loaded. The script is requested only when the
// build names a container; the program's security policy admits the host
// only then.
import { TAG_MANAGER_CONTAINER, TAG_MANAGER_HOST } from "../config";

type DataLayerWindow = Window & {
  dataLayer?: unknown[];
  gtag?: (...args: unknown[]) => void;
};

const win = (): DataLayerWindow => window as DataLayerWindow;

/** The page ids that page_view reports. */
export type PageId = "chat" | "changes" | "docs" | "settings" | "help";

/** Starts the statistics once per window; a second load of the script does nothing. */
export function startAnalytics(): void {
  const w = win();
  if (w.dataLayer) return;
  w.dataLayer = [];
  w.gtag = function gtag(...args: unknown[]) {
    w.dataLayer!.push(args);
  };
  w.gtag("js", new Date());
  w.dataLayer.push({ "gtm.start": Date.now(), event: "gtm.js" });
  if (TAG_MANAGER_CONTAINER && TAG_MANAGER_HOST) {
    const script = document.createElement("script");
    script.async = true;
    script.src = `${TAG_MANAGER_HOST}/gtm.js?id=${encodeURIComponent(TAG_MANAGER_CONTAINER)}`;
    document.head.appendChild(script);
  }
  trackEvent("app_open");
}

/** Pushes one usage event with its parameters beside the name. */
export function trackEvent(name: string, params: Record<string, unknown> = {}): void {
  const layer = win().dataLayer;
  if (!layer) return;
  layer.push({ event: name, ...params });
}

export function trackPageView(page: PageId): void {
  trackEvent("page_view", {
    page_title: page,
    page_location: `app://quorin-desk/${page}`,
    page_path: `/${page}`,
  });
}
