// The page root: the frame, page switching, the start-up calls and the
// frame's actions.
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { ResizableHandle, ResizablePanel, ResizablePanelGroup } from "@/components/ui/resizable";
import { Toaster } from "@/components/ui/sonner";
import { TooltipProvider } from "@/components/ui/tooltip";
import { trackPageView, type PageId } from "@/lib/analytics";
import * as commands from "@/lib/commands";
import { reportDebugKey, useDebugKey } from "@/lib/debugKey";
import { errorText } from "@/lib/errors";
import { fileName } from "@/lib/format";
import type { HelpPageId } from "@/lib/helpPages";
import { useBridgeState } from "@/lib/bridgeState";
import { notify, runDocumentAction, runWithErrorToast } from "@/lib/toast";
import type { SessionSummary } from "@/lib/types";
import { useWindowControls } from "@/lib/windowControls";
import { ChatPage } from "../chat/ChatPage";
import { useUpdateNotice } from "../update/useUpdateNotice";
import type { MenuActions } from "./menus";
import { ResizeBands } from "./ResizeBands";
import { onShortcut } from "./shortcuts";
import { Sidebar } from "./Sidebar";
import { StatusBar } from "./StatusBar";
import { canReconnect, openDocument } from "./statusText";
import { TitleBar } from "./TitleBar";
import { useNoContextMenu } from "./useNoContextMenu";
import { useSidebarLayout } from "./useSidebarLayout";

export const TOAST_DELETE_FAILED = "Could not delete the conversation";
export const TOAST_CONNECTED = "Connected to QUORIN";
export const TOAST_NO_MODEL = "No model is open";
export const TOAST_CONNECT_FAILED = "Could not connect to QUORIN";
export const TOAST_RESTART_FAILED = "Could not restart the bridge";

export const DOCUMENT_ACTIONS = {
  open: { success: "Model opened", failure: "Could not open the model" },
  save: { success: "Model saved", failure: "Could not save the model" },
  saveAs: { success: "Model saved", failure: "Could not save the model" },
  close: { success: "Model closed", failure: "Could not close the model" },
} as const;

// The first screen is the frame and the chat; every other page and the
// dialogs load their code the first time they are shown, so the start-up
// reads and runs only what it draws.
const ChangesPage = lazy(() => import("../changes/ChangesPage").then((m) => ({ default: m.ChangesPage })));
const DocsPage = lazy(() => import("../docs/DocsPage").then((m) => ({ default: m.DocsPage })));
const HelpPage = lazy(() => import("../help/HelpPage").then((m) => ({ default: m.HelpPage })));
const SettingsPage = lazy(() => import("../settings/SettingsPage").then((m) => ({ default: m.SettingsPage })));
const AboutDialog = lazy(() => import("../update/AboutDialog").then((m) => ({ default: m.AboutDialog })));
const UpdateDialog = lazy(() => import("../update/UpdateDialog").then((m) => ({ default: m.UpdateDialog })));

/** Shows nothing while the code of `children` loads (a few milliseconds: it is part of the program). */
function Deferred({ children }: { children: ReactNode }) {
  return <Suspense fallback={null}>{children}</Suspense>;
}

/** True from the first time `open` is true on: a dialog stays mounted after that so it can close with its animation. */
function useOpenedOnce(open: boolean): boolean {
  const [opened, setOpened] = useState(open);
  if (open && !opened) setOpened(true);
  return opened || open;
}

/** A new conversation id: a random version 4 UUID in lower case. */
export function newConversationId(): string {
  return crypto.randomUUID().toLowerCase();
}

/** The Reconnect toast's description: model file name and project, or that none is open. */
export function connectedDescription(answer: { document?: unknown; active_project?: unknown } | null): string {
  const doc = typeof answer?.document === "string" ? fileName(answer.document) : "";
  if (!doc) return TOAST_NO_MODEL;
  const project = typeof answer?.active_project === "string" ? answer.active_project : "";
  return [doc, project].filter((s) => s !== "").join(" · ");
}

/** Shown when an attach that did not connect gives no reason of its own: the status bar's words. */
export const NOT_CONNECTED = "Not connected";

/**
 * What an attach answer means for the Reconnect toast. An answer that says
 * `connected: false` (no QUORIN found) is a failure with the reason's text,
 * never a success: the status bar says "Not connected" then, and the toast
 * must agree with it.
 */
export function attachOutcome(
  answer: { connected?: unknown; reason?: unknown; document?: unknown; active_project?: unknown } | null,
): { ok: true; description: string } | { ok: false; error: string } {
  if (answer !== null && typeof answer === "object" && answer.connected === false) {
    const reason = answer.reason;
    return { ok: false, error: reason === undefined || reason === null ? NOT_CONNECTED : errorText(reason) };
  }
  return { ok: true, description: connectedDescription(answer) };
}

export function App() {
  const [page, setPage] = useState<PageId>("chat");
  const [conversationId, setConversationId] = useState(newConversationId);
  const [sessions, setSessions] = useState<SessionSummary[]>([]);
  const [docsCreated, setDocsCreated] = useState(false);
  const [helpPage, setHelpPage] = useState<HelpPageId>("usage");
  const [aboutOpen, setAboutOpen] = useState(false);
  const [updateOpen, setUpdateOpen] = useState(false);

  const controls = useWindowControls();
  const sidebar = useSidebarLayout();
  const bridge = useBridgeState();
  const openUpdateDialog = useCallback(() => setUpdateOpen(true), []);
  useUpdateNotice(openUpdateDialog);
  useNoContextMenu(controls.available);
  const { books } = useDebugKey();
  const aboutMounted = useOpenedOnce(aboutOpen);
  const updateMounted = useOpenedOnce(updateOpen);

  // The Docs page exists only while the manuals code is entered.
  if (page === "docs" && !books) setPage("chat");
  if (!books && docsCreated) setDocsCreated(false);
  if (books && page === "docs" && !docsCreated) setDocsCreated(true);

  const refreshSessions = useCallback(() => {
    commands.sessionList().then(
      (list) => setSessions(Array.isArray(list) ? list : []),
      () => {},
    );
  }, []);

  useEffect(() => {
    refreshSessions();
    reportDebugKey();
  }, [refreshSessions]);

  useEffect(() => {
    trackPageView(page);
  }, [page]);

  const navigate = useCallback((next: PageId) => setPage(next), []);

  // The actions read the current id here; state updaters must stay free of calls.
  const conversationRef = useRef(conversationId);
  conversationRef.current = conversationId;

  const newChat = useCallback(() => {
    const current = conversationRef.current;
    commands.chatCancel(current).catch(() => {});
    commands.chatReset(current).catch(() => {});
    const next = newConversationId();
    conversationRef.current = next;
    setConversationId(next);
    setPage("chat");
  }, []);

  useEffect(() => onShortcut("new-chat", newChat), [newChat]);

  const openConversation = useCallback((id: string) => {
    setConversationId(id);
    setPage("chat");
  }, []);

  const deleteConversation = useCallback(
    (id: string) => {
      commands.sessionDelete(id).then(
        () => {
          setConversationId((current) => (current === id ? newConversationId() : current));
          refreshSessions();
        },
        (error) => notify.error(TOAST_DELETE_FAILED, errorText(error)),
      );
    },
    [refreshSessions],
  );

  const reconnect = useCallback(async () => {
    try {
      const outcome = attachOutcome(await commands.bridgeAttach());
      if (outcome.ok) notify.success(TOAST_CONNECTED, outcome.description);
      else notify.error(TOAST_CONNECT_FAILED, outcome.error);
    } catch (error) {
      notify.error(TOAST_CONNECT_FAILED, errorText(error));
    }
  }, []);

  const restartBridge = useCallback(() => {
    void runWithErrorToast(commands.bridgeRestart, TOAST_RESTART_FAILED);
  }, []);

  const openHelp = useCallback((id: HelpPageId) => {
    setHelpPage(id);
    setPage("help");
  }, []);

  const menu: MenuActions = useMemo(
    () => ({
      newChat,
      navigate,
      reconnect: () => void reconnect(),
      restartBridge,
      canReconnect: canReconnect(bridge.state),
      openModel: () => void runDocumentAction(commands.documentOpen, DOCUMENT_ACTIONS.open.success, DOCUMENT_ACTIONS.open.failure),
      saveModel: () => void runDocumentAction(commands.documentSave, DOCUMENT_ACTIONS.save.success, DOCUMENT_ACTIONS.save.failure),
      saveModelAs: () =>
        void runDocumentAction(commands.documentSaveAs, DOCUMENT_ACTIONS.saveAs.success, DOCUMENT_ACTIONS.saveAs.failure),
      closeModel: () => void runDocumentAction(commands.documentClose, DOCUMENT_ACTIONS.close.success, DOCUMENT_ACTIONS.close.failure),
      openHelp,
      checkUpdates: openUpdateDialog,
      showAbout: () => setAboutOpen(true),
    }),
    [newChat, navigate, reconnect, restartBridge, bridge.state, openHelp, openUpdateDialog],
  );

  const doc = openDocument(bridge);
  const subtitle = doc ? fileName(doc) : null;

  return (
    <TooltipProvider delayDuration={0}>
      <div className="app-shell flex h-full flex-col overflow-hidden bg-background text-foreground">
        <TitleBar
          controls={controls}
          menu={menu}
          subtitle={subtitle}
          sidebarCollapsed={sidebar.collapsed}
          onToggleSidebar={sidebar.toggle}
        />
        <Deferred>
          {aboutMounted && <AboutDialog open={aboutOpen} onOpenChange={setAboutOpen} />}
          {updateMounted && <UpdateDialog open={updateOpen} onOpenChange={setUpdateOpen} />}
        </Deferred>
        <ResizablePanelGroup
          orientation="horizontal"
          className="min-h-0 flex-1"
          defaultLayout={sidebar.defaultLayout}
          onLayoutChanged={sidebar.onLayoutChanged}
        >
          <ResizablePanel
            id="sidebar"
            panelRef={sidebar.panelRef}
            defaultSize={240}
            minSize={200}
            maxSize={420}
            collapsible
            collapsedSize={0}
            groupResizeBehavior="preserve-pixel-size"
            onResize={sidebar.onResize}
            className="border-r border-sidebar-border"
          >
            <Sidebar
              page={page}
              onNavigate={navigate}
              sessions={sessions}
              activeConversation={conversationId}
              onOpenConversation={openConversation}
              onDeleteConversation={deleteConversation}
            />
          </ResizablePanel>
          <ResizableHandle />
          <ResizablePanel id="main" minSize={320}>
            <div className="relative h-full min-w-0">
              <div className="h-full" hidden={page !== "chat"}>
                <ChatPage
                  key={conversationId}
                  conversationId={conversationId}
                  onNewChat={newChat}
                  onTurnFinished={refreshSessions}
                />
              </div>
              {page === "changes" && (
                <Deferred>
                  <ChangesPage onOpenConversation={openConversation} />
                </Deferred>
              )}
              {docsCreated && (
                <div className="h-full" hidden={page !== "docs"}>
                  <Deferred>
                    <DocsPage />
                  </Deferred>
                </div>
              )}
              {page === "settings" && (
                <Deferred>
                  <SettingsPage />
                </Deferred>
              )}
              {page === "help" && (
                <Deferred>
                  <HelpPage page={helpPage} onOpenHelp={openHelp} />
                </Deferred>
              )}
            </div>
          </ResizablePanel>
        </ResizablePanelGroup>
        <StatusBar bridge={bridge} onReconnect={reconnect} onRestart={restartBridge} />
      </div>
      <ResizeBands controls={controls} />
      <Toaster />
    </TooltipProvider>
  );
}
