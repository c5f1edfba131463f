// The bridge state for a component: bridge_status once, then every
// "bridge-state" event.
import { useState } from "react";
import { listen } from "../shell";
import { bridgeStatus } from "./commands";
import { useLiveEffect } from "./mounted";
import type { BridgeState } from "./types";

export const INITIAL_BRIDGE_STATE: BridgeState = { state: "starting" };

export function useBridgeState(): BridgeState {
  const [state, setState] = useState<BridgeState>(INITIAL_BRIDGE_STATE);
  useLiveEffect((live) => {
    // An event is newer than any answer still on its way: once one has
    // arrived, the answer of bridge_status would only put an old state back.
    let eventSeen = false;
    const unlisten = listen<BridgeState>("bridge-state", (payload) => {
      eventSeen = true;
      if (live()) setState(payload);
    });
    bridgeStatus().then(
      (answer) => {
        if (live() && !eventSeen && answer) setState(answer);
      },
      () => {},
    );
    return () => {
      unlisten();
    };
  }, []);
  return state;
}
