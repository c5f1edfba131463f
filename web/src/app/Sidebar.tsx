import { BookOpenIcon, ChevronDownIcon, HistoryIcon, MessageSquareIcon, SettingsIcon, Trash2Icon } from "lucide-react";
import { useEffect, useState, type ComponentType } from "react";
import { Button } from "@/components/ui/button";
import { Collapsible, CollapsibleContent, CollapsibleTrigger } from "@/components/ui/collapsible";
import { ScrollArea } from "@/components/ui/scroll-area";
import { Separator } from "@/components/ui/separator";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import type { PageId } from "@/lib/analytics";
import { useDebugKey } from "@/lib/debugKey";
import type { SessionSummary } from "@/lib/types";
import { cn } from "@/lib/utils";

export const RECENT_CHATS = "RECENT CHATS";
export const UNTITLED_CHAT = "Untitled chat";
export const DELETE_CONVERSATION = "Delete conversation";

export interface NavEntry {
  id: PageId;
  label: string;
  icon: ComponentType<{ className?: string }>;
  /** Shown only while the manuals code is entered. */
  books?: boolean;
}

export const navEntries: readonly NavEntry[] = [
  { id: "chat", label: "Chat", icon: MessageSquareIcon },
  { id: "changes", label: "Changes", icon: HistoryIcon },
  { id: "docs", label: "Docs", icon: BookOpenIcon, books: true },
  { id: "settings", label: "Settings", icon: SettingsIcon },
];

export function visibleNavEntries(books: boolean): NavEntry[] {
  return navEntries.filter((e) => books || !e.books);
}

export interface SidebarProps {
  page: PageId;
  onNavigate: (page: PageId) => void;
  sessions: SessionSummary[];
  activeConversation: string;
  onOpenConversation: (id: string) => void;
  onDeleteConversation: (id: string) => void;
}

const entryClass =
  "flex h-8 w-full min-w-0 items-center gap-2 rounded-md px-2 text-left text-sm font-normal text-sidebar-foreground/80 outline-none transition-colors hover:bg-sidebar-accent hover:text-sidebar-accent-foreground focus-visible:ring-2 focus-visible:ring-sidebar-ring data-[active=true]:bg-sidebar-accent data-[active=true]:font-medium data-[active=true]:text-sidebar-accent-foreground";

export function Sidebar({ page, onNavigate, sessions, activeConversation, onOpenConversation, onDeleteConversation }: SidebarProps) {
  const { books } = useDebugKey();
  const [recentOpen, setRecentOpen] = useState(true);
  const hasSessions = sessions.length > 0;
  // The section opens afresh when the list fills again after being empty.
  useEffect(() => {
    if (!hasSessions) setRecentOpen(true);
  }, [hasSessions]);

  return (
    <ScrollArea className="h-full bg-sidebar text-sidebar-foreground">
      <nav className="flex flex-col gap-1 p-2" aria-label="Sidebar">
        {visibleNavEntries(books).map((entry) => (
          <button
            key={entry.id}
            type="button"
            data-active={page === entry.id}
            aria-current={page === entry.id ? "page" : undefined}
            className={entryClass}
            onClick={() => onNavigate(entry.id)}
          >
            <entry.icon className="size-4 shrink-0 text-muted-foreground" />
            <span className="truncate">{entry.label}</span>
          </button>
        ))}
        {hasSessions && (
          <>
            <Separator className="my-2 bg-sidebar-border" />
            <Collapsible open={recentOpen} onOpenChange={setRecentOpen}>
              <CollapsibleTrigger className="group flex h-7 w-full items-center gap-1.5 rounded-md px-2 text-[11px] font-medium tracking-wider text-muted-foreground outline-none hover:text-sidebar-foreground focus-visible:ring-2 focus-visible:ring-sidebar-ring">
                <ChevronDownIcon className="size-3.5 transition-transform group-data-[state=closed]:-rotate-90" />
                {RECENT_CHATS}
              </CollapsibleTrigger>
              <CollapsibleContent>
                <ul className="mt-1 flex flex-col gap-0.5">
                  {sessions.map((s) => (
                    <SessionRow
                      key={s.id}
                      session={s}
                      active={page === "chat" && s.id === activeConversation}
                      onOpen={onOpenConversation}
                      onDelete={onDeleteConversation}
                    />
                  ))}
                </ul>
              </CollapsibleContent>
            </Collapsible>
          </>
        )}
      </nav>
    </ScrollArea>
  );
}

function SessionRow({
  session,
  active,
  onOpen,
  onDelete,
}: {
  session: SessionSummary;
  active: boolean;
  onOpen: (id: string) => void;
  onDelete: (id: string) => void;
}) {
  const title = session.title || UNTITLED_CHAT;
  return (
    <li className="group/row relative">
      <Tooltip>
        <TooltipTrigger asChild>
          <button
            type="button"
            data-active={active}
            aria-current={active ? "true" : undefined}
            className={cn(entryClass, "pr-7")}
            onClick={() => onOpen(session.id)}
          >
            <span className="truncate">{title}</span>
          </button>
        </TooltipTrigger>
        <TooltipContent side="right">{title}</TooltipContent>
      </Tooltip>
      <Tooltip>
        <TooltipTrigger asChild>
          <Button
            variant="ghost"
            size="icon-xs"
            aria-label={DELETE_CONVERSATION}
            className="absolute top-1 right-1 text-muted-foreground opacity-0 group-hover/row:opacity-100 hover:text-destructive focus-visible:opacity-100"
            onClick={() => onDelete(session.id)}
          >
            <Trash2Icon />
          </Button>
        </TooltipTrigger>
        <TooltipContent side="right">{DELETE_CONVERSATION}</TooltipContent>
      </Tooltip>
    </li>
  );
}
