import type { ComponentType, ReactNode } from "react";

export interface PageHeaderProps {
  icon: ComponentType<{ className?: string }>;
  title: ReactNode;
  children?: ReactNode;
}

/** The header bar every page starts with. */
export function PageHeader({ icon: Icon, title, children }: PageHeaderProps) {
  return (
    <header className="flex h-10 shrink-0 items-center gap-2 border-b px-3">
      <Icon className="size-4 shrink-0 text-muted-foreground" />
      <h1 className="min-w-0 truncate text-sm font-medium">{title}</h1>
      {children !== undefined && <div className="ml-auto flex items-center gap-1">{children}</div>}
    </header>
  );
}
