import { afterEach, expect, it, vi } from "vitest";
import { APP_VERSION, DEBUG_CODE_ARCHITECTURE, DEBUG_CODE_BOOKS } from "./config";

afterEach(() => {
  vi.unstubAllEnvs();
  vi.resetModules();
});

// The page takes its build-time values from the program's build settings,
// never from a copy of its own: these are the defaults written there.
it("takes the version and the debug codes from the program's build settings", () => {
  expect(APP_VERSION).toBe("0.6.0");
  expect(DEBUG_CODE_ARCHITECTURE).toBe("7315");
  expect(DEBUG_CODE_BOOKS).toBe("2048");
});

// The program's build passes its own values in the environment; they win
// over the written defaults.
it("takes the values the program's build passes", async () => {
  vi.stubEnv("QD_VERSION", "9.8.7");
  vi.stubEnv("QD_DEBUG_CODE_ARCHITECTURE", "1111");
  vi.stubEnv("QD_DEBUG_CODE_BOOKS", "");
  const { default: config } = await import("../vite.config");
  expect(config).toMatchObject({
    define: {
      __QD_VERSION__: '"9.8.7"',
      __QD_DEBUG_CODE_ARCHITECTURE__: '"1111"',
      __QD_DEBUG_CODE_BOOKS__: '""',
    },
  });
  // Loads the build's plugins.
}, 30_000);
