// The command layer: one function per program command. Screens call these
// and never the shell's invoke themselves.
import { Channel, invoke } from "../shell";
import { trackEvent } from "./analytics";
import type {
  AgentEvent, AttachAnswer, Book, BridgeState, ChangeSet, ConnectionCheck, HistoryItem,
  Installation, ManualSearchResult, SessionSummary, Settings, UpdateInfo,
} from "./types";

// Application shell and settings.
/** `website`: whether this build names the maker's web site (the About dialog's link). */
export const getSettings = () => invoke<{ settings: Settings; website?: boolean }>("get_settings");
export const saveSettings = (settings: Settings) => invoke<null>("save_settings", { settings });
export const testConnection = (settings: Settings) =>
  invoke<ConnectionCheck[]>("test_connection", { settings });
export const setDebugKey = (key: string) =>
  invoke<{ architecture: boolean; books: boolean } | null>("set_debug_key", { key });
export const helpArchitecture = (debugKey: string) => invoke<string>("help_architecture", { debugKey });
export const openWebsite = () => invoke<null>("open_website");
export const voiceTyping = () => invoke<null>("voice_typing");
/** Whether this system has voice typing to start; asks only, starts nothing. */
export const voiceTypingCheck = () => invoke<{ available: boolean }>("voice_typing", { check: true });
export const updateCheck = () => invoke<UpdateInfo>("update_check");
export const updateOpenDownload = () => invoke<null>("update_open_download");

// Conversations.
/**
 * Sends one message. The usage event goes out first, whatever the outcome;
 * the turn's events reach `onEvent` in the order the program sent them.
 */
export function chatSend(
  conversationId: string,
  text: string,
  images: string[],
  onEvent: (event: AgentEvent) => void,
): Promise<null> {
  const channel = new Channel<AgentEvent>(onEvent);
  trackEvent("chat_message_sent", { images: images.length });
  return invoke<null>("chat_send", { conversationId, text, images, onEvent: channel });
}
export const chatCancel = (conversationId: string) => invoke<null>("chat_cancel", { conversationId });
export const chatReset = (conversationId: string) => invoke<null>("chat_reset", { conversationId });
export const sessionList = () => invoke<SessionSummary[]>("session_list");
export const sessionHistory = (conversationId: string) =>
  invoke<HistoryItem[]>("session_history", { conversationId });
export const sessionDelete = (conversationId: string) => invoke<null>("session_delete", { conversationId });
export const voiceTranscribe = (wav: Uint8Array) => invoke<string>("voice_transcribe", wav);

// The bridge, documents and the solver.
export const bridgeStatus = () => invoke<BridgeState>("bridge_status");
export const bridgeRestart = () => invoke<null>("bridge_restart");
export const bridgeAttach = () => invoke<AttachAnswer | null>("bridge_attach");
export const bridgeInstallations = () => invoke<Installation[]>("bridge_installations");
export const documentOpen = () => invoke<unknown>("document_open", { path: null });
export const documentSave = () => invoke<unknown>("document_save", { path: null });
export const documentSaveAs = () => invoke<unknown>("document_save_as");
export const documentClose = () => invoke<unknown>("document_close", { save: false });
export const solverStop = () => invoke<unknown>("solver_stop", { save: true });

// Change sets.
export const changesetList = () => invoke<ChangeSet[]>("changeset_list");
/** Applies a set; the usage event goes out first, whatever the outcome. */
export function changesetApply(changeSetId: string, onEvent: (event: AgentEvent) => void): Promise<null> {
  const channel = new Channel<AgentEvent>(onEvent);
  trackEvent("change_set_applied");
  return invoke<null>("changeset_apply", { changeSetId, onEvent: channel });
}
export const changesetReject = (changeSetId: string) => invoke<ChangeSet>("changeset_reject", { changeSetId });
export const changesetVerify = (changeSetId: string) => invoke<ChangeSet>("changeset_verify", { changeSetId });
export const changesetUndo = (changeSetId: string) => invoke<ChangeSet>("changeset_undo", { changeSetId });
export const changesetHighlight = (changeSetId: string, index: number) =>
  invoke<null>("changeset_highlight", { changeSetId, index });

// Manuals.
export const booksList = () => invoke<Book[]>("books_list");
export const booksChapter = (book: string, file: string) => invoke<string>("books_chapter", { book, file });
export const booksSearch = (query: string) => invoke<ManualSearchResult>("books_search", { query, limit: 200 });
