import { readFileSync } from "node:fs";
import { expect, it } from "vitest";
import { APP_VERSION, DEBUG_CODE_ARCHITECTURE, DEBUG_CODE_BOOKS } from "./config";

// The page takes its build-time values from the program's build settings,
// never from a copy of its own.
it("takes the version and the debug codes from the program's build settings", () => {
  const settings = readFileSync(new URL("../../cmake/BuildSettings.cmake", import.meta.url), "utf8");
  const value = (name: string) => settings.match(new RegExp(`set\\(${name}\\s+"([^"]*)"`))?.[1];
  const env = (name: string) => process.env[name] ?? value(name);
  expect(APP_VERSION).toBe(env("QD_VERSION"));
  expect(APP_VERSION).toMatch(/^\d+\.\d+\.\d+$/);
  expect(DEBUG_CODE_ARCHITECTURE).toBe(env("QD_DEBUG_CODE_ARCHITECTURE"));
  expect(DEBUG_CODE_BOOKS).toBe(env("QD_DEBUG_CODE_BOOKS"));
  expect(DEBUG_CODE_ARCHITECTURE).not.toBe(DEBUG_CODE_BOOKS);
});
