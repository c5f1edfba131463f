// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { startAnalytics, trackPageView } from "./analytics";

describe("usage statistics", () => {
  it("starts once per window and reports pages with the three parameters", () => {
    const w = window as unknown as { dataLayer?: unknown[] };
    delete w.dataLayer;
    startAnalytics();
    const layer = w.dataLayer!;
    expect(layer).toContainEqual({ event: "app_open" });
    expect(layer).toContainEqual(expect.objectContaining({ event: "gtm.js" }));
    const length = layer.length;
    // A second load of the page script into the same window.
    startAnalytics();
    expect(w.dataLayer).toBe(layer);
    expect(layer.length).toBe(length);
    expect(layer.filter((e) => (e as { event?: string }).event === "app_open")).toHaveLength(1);

    trackPageView("changes");
    expect(layer.at(-1)).toEqual({
      event: "page_view",
      page_title: "changes",
      page_location: "app://quorin-desk/changes",
      page_path: "/changes",
    });
  });
});
