// The elapsed-time counter: nothing while off; counting whole seconds from
// the moment it turns on, refreshed every second, reset when it turns off.
import { useEffect, useState } from "react";
import { formatClock } from "./format";

export function useElapsed(on: boolean): string | undefined {
  const [seconds, setSeconds] = useState(0);
  useEffect(() => {
    if (!on) {
      setSeconds(0);
      return;
    }
    const start = Date.now();
    setSeconds(0);
    const timer = setInterval(() => setSeconds(Math.floor((Date.now() - start) / 1000)), 1000);
    return () => clearInterval(timer);
  }, [on]);
  return on ? formatClock(seconds) : undefined;
}
