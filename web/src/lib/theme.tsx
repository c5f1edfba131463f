// The light and dark themes: stored under "theme", applied as a class and a
// colour scheme on the root element, switched without transitions.
import { createContext, useCallback, useContext, useEffect, useLayoutEffect, useMemo, useState, type ReactNode } from "react";
import { THEME_KEY, readStorage, writeStorage } from "./storage";

export type Theme = "light" | "dark";

/** What a stored theme value means now; "system" asks the system once. */
export function resolveTheme(stored: string | null, prefersDark: () => boolean): Theme {
  if (stored === "dark" || stored === "light") return stored;
  if (stored === "system") return prefersDark() ? "dark" : "light";
  return "light";
}

export function nextTheme(theme: string): Theme {
  return theme === "dark" ? "light" : "dark";
}

function systemPrefersDark(): boolean {
  try {
    return window.matchMedia("(prefers-color-scheme: dark)").matches;
  } catch {
    return false;
  }
}

const NO_TRANSITIONS = "*,*::before,*::after{-webkit-transition:none!important;transition:none!important}";

/** True when the root element already shows `theme`. */
function showsTheme(root: HTMLElement, theme: Theme): boolean {
  return root.classList.contains(theme) && !root.classList.contains(nextTheme(theme)) && root.style.colorScheme === theme;
}

/** Puts the theme on the root element at once, without any transition running. */
export function applyTheme(theme: Theme, disableTransition = true): void {
  const root = document.documentElement;
  // Nothing changes: no style sheet to add and take away, no styles to recompute.
  if (showsTheme(root, theme)) return;
  let style: HTMLStyleElement | null = null;
  if (disableTransition) {
    style = document.createElement("style");
    style.appendChild(document.createTextNode(NO_TRANSITIONS));
    document.head.appendChild(style);
  }
  root.classList.remove("light", "dark");
  root.classList.add(theme);
  root.style.colorScheme = theme;
  if (style) {
    // Force the styles to apply before the transitions come back.
    void window.getComputedStyle(document.body).opacity;
    const s = style;
    requestAnimationFrame(() => requestAnimationFrame(() => s.remove()));
  }
}

interface ThemeState {
  theme: Theme;
  toggleTheme: () => void;
}

const ThemeContext = createContext<ThemeState | null>(null);

export interface ThemeProviderProps {
  children: ReactNode;
  defaultTheme?: Theme;
  storageKey?: string;
  disableTransitionOnChange?: boolean;
}

export function ThemeProvider({
  children,
  defaultTheme = "light",
  storageKey = THEME_KEY,
  disableTransitionOnChange = true,
}: ThemeProviderProps) {
  const [theme, setTheme] = useState<Theme>(() => {
    const stored = readStorage(storageKey);
    const first = stored === null ? defaultTheme : resolveTheme(stored, systemPrefersDark);
    // A document that shows no theme yet has drawn nothing with one: its
    // first styles are then computed with the theme in place, and no
    // transition can run, so the guard sheet and its recomputation are spared.
    const root = document.documentElement;
    if (!root.classList.contains("light") && !root.classList.contains("dark")) applyTheme(first, false);
    return first;
  });

  // Before the first paint, so a stored dark theme never flashes light.
  useLayoutEffect(() => {
    applyTheme(theme, disableTransitionOnChange);
  }, [theme, disableTransitionOnChange]);

  // Another document of the same origin changed the theme.
  useEffect(() => {
    const onStorage = (e: StorageEvent) => {
      if (e.key !== storageKey) return;
      setTheme(e.newValue === null ? defaultTheme : resolveTheme(e.newValue, systemPrefersDark));
    };
    window.addEventListener("storage", onStorage);
    return () => window.removeEventListener("storage", onStorage);
  }, [storageKey, defaultTheme]);

  const toggleTheme = useCallback(() => {
    setTheme((current) => {
      const next = nextTheme(current);
      writeStorage(storageKey, next);
      return next;
    });
  }, [storageKey]);

  const value = useMemo(() => ({ theme, toggleTheme }), [theme, toggleTheme]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeState {
  const state = useContext(ThemeContext);
  if (!state) throw new Error("useTheme must be used inside <ThemeProvider>");
  return state;
}

/** The product logo that matches the theme. */
export function Logo({ className, size = 17 }: { className?: string; size?: number }) {
  const { theme } = useTheme();
  return (
    <img
      src={theme === "dark" ? "/logo-dark.svg" : "/logo.svg"}
      width={size}
      height={size}
      alt=""
      aria-hidden="true"
      draggable={false}
      className={className}
    />
  );
}
