// The Settings page's state and its save timing. The form edits the object
// get_settings answered and always sends that whole object back, so members
// the page does not know travel back unchanged.
import { useCallback, useEffect, useRef, useState } from "react";
import * as commands from "@/lib/commands";
import { errorText } from "@/lib/errors";
import { useMounted } from "@/lib/mounted";
import { notify } from "@/lib/toast";
import type { ConnectionCheck, Installation, Settings } from "@/lib/types";

export const TOAST_LOAD_FAILED = "Could not load settings";
export const TOAST_SAVE_FAILED = "Could not save settings";
export const TOAST_SAVED = "Settings saved";
export const PROXY_SAVE_DELAY_MS = 700;

type Loaded = Awaited<ReturnType<typeof commands.getSettings>>;

interface PendingSave {
  settings: Settings;
  timer: ReturnType<typeof setTimeout>;
}

export interface SettingsForm {
  /** The last get_settings answer; nothing is shown until it is there. */
  loaded: Loaded | null;
  edited: Settings | null;
  installations: Installation[];
  saving: boolean;
  testing: boolean;
  checks: ConnectionCheck[] | null;
  /** Changes the edited settings without saving. */
  edit: (change: (s: Settings) => Settings) => Settings | null;
  /** Changes and saves at once (select, switch). */
  editAndSave: (change: (s: Settings) => Settings) => void;
  /** Changes and saves 700 ms after the last such change (proxy address). */
  editAndSaveLater: (change: (s: Settings) => Settings) => void;
  /** Saves the edited settings as they stand (a field lost focus). */
  saveNow: () => void;
  /** The "Save settings" button. */
  saveWithToast: () => Promise<void>;
  testConnection: () => Promise<void>;
  restartBridge: () => void;
}

export function useSettings(): SettingsForm {
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [edited, setEdited] = useState<Settings | null>(null);
  const [installations, setInstallations] = useState<Installation[]>([]);
  const [saving, setSaving] = useState(false);
  const [testing, setTesting] = useState(false);
  const [checks, setChecks] = useState<ConnectionCheck[] | null>(null);

  // The newest edit, readable at once by a save that follows it in the same
  // event (a keystroke, then a focus loss).
  const editedRef = useRef<Settings | null>(null);
  const pending = useRef<PendingSave | null>(null);
  const mounted = useMounted();

  useEffect(() => {
    commands.getSettings().then(
      (answer) => {
        if (!mounted()) return;
        editedRef.current = answer.settings;
        setEdited(answer.settings);
        setLoaded(answer);
      },
      (error) => {
        if (mounted()) notify.error(TOAST_LOAD_FAILED, errorText(error));
      },
    );
    commands.bridgeInstallations().then(
      (list) => {
        if (mounted()) setInstallations(Array.isArray(list) ? list : []);
      },
      () => {},
    );
    return () => {
      // Leaving the page within the delay must not lose the proxy address.
      const waiting = pending.current;
      pending.current = null;
      if (waiting) {
        clearTimeout(waiting.timer);
        // The toaster outlives the page, so a failure is still reported.
        commands.saveSettings(waiting.settings).catch((error) => notify.error(TOAST_SAVE_FAILED, errorText(error)));
      }
    };
  }, []);

  const cancelPending = () => {
    if (pending.current) clearTimeout(pending.current.timer);
    pending.current = null;
  };

  // The one save routine; the caller reports a failure.
  const save = useCallback(async (settings: Settings) => {
    cancelPending();
    await commands.saveSettings(settings);
    const answer = await commands.getSettings();
    if (mounted()) setLoaded(answer);
  }, []);

  const saveReported = useCallback(
    (settings: Settings) => {
      save(settings).catch((error) => notify.error(TOAST_SAVE_FAILED, errorText(error)));
    },
    [save],
  );

  const edit = useCallback((change: (s: Settings) => Settings) => {
    const current = editedRef.current;
    if (!current) return null;
    const next = change(current);
    editedRef.current = next;
    setEdited(next);
    return next;
  }, []);

  const editAndSave = useCallback(
    (change: (s: Settings) => Settings) => {
      const next = edit(change);
      if (next) saveReported(next);
    },
    [edit, saveReported],
  );

  const editAndSaveLater = useCallback(
    (change: (s: Settings) => Settings) => {
      const next = edit(change);
      if (!next) return;
      cancelPending();
      const timer = setTimeout(() => {
        pending.current = null;
        saveReported(next);
      }, PROXY_SAVE_DELAY_MS);
      pending.current = { settings: next, timer };
    },
    [edit, saveReported],
  );

  const saveNow = useCallback(() => {
    if (editedRef.current) saveReported(editedRef.current);
  }, [saveReported]);

  const saveWithToast = useCallback(async () => {
    const current = editedRef.current;
    if (!current) return;
    setSaving(true);
    try {
      await save(current);
      notify.success(TOAST_SAVED);
    } catch (error) {
      notify.error(TOAST_SAVE_FAILED, errorText(error));
    } finally {
      if (mounted()) setSaving(false);
    }
  }, [save]);

  const testConnection = useCallback(async () => {
    const current = editedRef.current;
    if (!current) return;
    setTesting(true);
    setChecks(null);
    let rows: ConnectionCheck[];
    try {
      const answer = await commands.testConnection(current);
      rows = Array.isArray(answer) ? answer : [];
    } catch (error) {
      rows = [{ name: "Connection", ok: false, detail: errorText(error) }];
    }
    if (!mounted()) return;
    setChecks(rows);
    setTesting(false);
  }, []);

  const restartBridge = useCallback(() => {
    commands.bridgeRestart().catch((error) => notify.error(errorText(error)));
  }, []);

  return {
    loaded, edited, installations, saving, testing, checks,
    edit, editAndSave, editAndSaveLater, saveNow, saveWithToast, testConnection, restartBridge,
  };
}
