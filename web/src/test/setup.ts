// Shared by every page test: DOM matchers, and a clean document after each
// component test.
import "@testing-library/jest-dom/vitest";
import { afterEach, beforeAll } from "vitest";

// Pages off the first screen load their code when first shown; on a busy
// machine the first import of such a chunk can take longer than the usual
// one-second wait of findBy queries.
beforeAll(async () => {
  if (typeof document === "undefined") return;
  const { configure } = await import("@testing-library/react");
  configure({ asyncUtilTimeout: 5000 });
});

afterEach(async () => {
  if (typeof document === "undefined") return;
  const { cleanup } = await import("@testing-library/react");
  cleanup();
});
