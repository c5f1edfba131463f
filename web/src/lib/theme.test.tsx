// @vitest-environment happy-dom
import { act, render, renderHook, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ThemeProvider, resolveTheme, useTheme } from "./theme";

describe("resolveTheme", () => {
  it.each([
    ["dark", false, "dark"],
    ["light", true, "light"],
    ["system", true, "dark"],
    ["system", false, "light"],
    ["blue", true, "light"],
    [null, true, "light"],
  ] as const)("stored %j with a dark system %s gives %s", (stored, dark, theme) => {
    expect(resolveTheme(stored, () => dark)).toBe(theme);
  });
});

function Probe() {
  const { theme, toggleTheme } = useTheme();
  return <button onClick={toggleTheme}>{theme}</button>;
}

describe("ThemeProvider", () => {
  afterEach(() => localStorage.clear());

  it.each([
    ["system", true, "dark", "light"],
    ["whatever", false, "light", "dark"],
    [null, false, "light", "dark"],
  ] as const)("starts from %j (system dark %s) as %s; a toggle stores %s", async (stored, dark, first, next) => {
    if (stored !== null) localStorage.setItem("theme", stored);
    window.matchMedia = ((q: string) => ({ matches: dark && q.includes("dark"), media: q, addEventListener() {}, removeEventListener() {} })) as never;
    render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    expect(screen.getByRole("button")).toHaveTextContent(first);
    expect(document.documentElement.classList.contains(first)).toBe(true);
    expect(document.documentElement.style.colorScheme).toBe(first);
    await userEvent.click(screen.getByRole("button"));
    expect(localStorage.getItem("theme")).toBe(next);
    expect(document.documentElement.classList.contains(next)).toBe(true);
    expect(document.documentElement.classList.contains(first)).toBe(false);
  });

  it("follows a change made by another document", () => {
    render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    act(() => {
      window.dispatchEvent(new StorageEvent("storage", { key: "theme", newValue: "dark" }));
    });
    expect(screen.getByRole("button")).toHaveTextContent("dark");
  });

  it("puts the first theme on an untouched document without the transition guard; a switch brings the guard", async () => {
    const root = document.documentElement;
    root.classList.remove("light", "dark");
    root.style.colorScheme = "";
    localStorage.setItem("theme", "dark");
    const added = vi.spyOn(document.head, "appendChild");
    const guards = () => added.mock.calls.filter(([node]) => node.textContent?.includes("transition:none")).length;
    render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    expect(root.classList.contains("dark")).toBe(true);
    expect(root.style.colorScheme).toBe("dark");
    expect(guards()).toBe(0);

    await userEvent.click(screen.getByRole("button"));
    expect(root.classList.contains("light")).toBe(true);
    expect(root.classList.contains("dark")).toBe(false);
    expect(guards()).toBe(1);
    added.mockRestore();
  });

  it("refuses to work outside the provider", () => {
    expect(() => renderHook(() => useTheme())).toThrow("useTheme must be used inside <ThemeProvider>");
  });
});
