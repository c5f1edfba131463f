import { Menubar, MenubarContent, MenubarItem, MenubarMenu, MenubarSeparator, MenubarShortcut, MenubarTrigger } from "@/components/ui/menubar";
import { useDebugKey } from "@/lib/debugKey";
import { buildMenus, type MenuActions } from "./menus";

export function AppMenubar({ actions, close }: { actions: MenuActions; close: () => void }) {
  const { unlocked } = useDebugKey();
  const menus = buildMenus(actions, close, unlocked);
  return (
    <Menubar className="h-8 gap-0 rounded-none border-none bg-transparent p-0 shadow-none">
      {menus.map((menu) => (
        <MenubarMenu key={menu.label}>
          <MenubarTrigger className="h-7 px-1.5 text-[13px] font-normal text-muted-foreground hover:text-foreground data-[state=open]:text-foreground min-[560px]:px-2.5">
            {menu.label}
          </MenubarTrigger>
          <MenubarContent className="min-w-52">
            {menu.entries.map((entry, i) =>
              entry.separator ? (
                <MenubarSeparator key={`sep-${i}`} />
              ) : (
                <MenubarItem key={entry.label} disabled={entry.disabled} onSelect={entry.action}>
                  {entry.label}
                  {entry.shortcut && <MenubarShortcut>{entry.shortcut}</MenubarShortcut>}
                </MenubarItem>
              ),
            )}
          </MenubarContent>
        </MenubarMenu>
      ))}
    </Menubar>
  );
}
