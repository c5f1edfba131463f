// Answers to commands arrive after the screen that asked may have gone or
// asked again. These hooks are the page's one guard against applying such a
// late answer.
import { useCallback, useEffect, useRef, type DependencyList } from "react";

/**
 * `useEffect` for work whose answer comes later: `effect` receives `live()`,
 * true until this run of the effect is cleaned up (the component left or a
 * dependency changed). `effect` may return its own cleanup.
 */
export function useLiveEffect(effect: (live: () => boolean) => void | (() => void), deps: DependencyList): void {
  useEffect(() => {
    let live = true;
    const cleanup = effect(() => live);
    return () => {
      live = false;
      cleanup?.();
    };
    // The caller's dependencies are the effect's.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
}

/**
 * For callbacks outside an effect: a stable `mounted()` that stays true until
 * the component has left.
 */
export function useMounted(): () => boolean {
  const live = useRef<() => boolean>(() => true);
  useLiveEffect((alive) => {
    live.current = alive;
  }, []);
  return useCallback(() => live.current(), []);
}
