// The debug key: kept in the page's local storage, never in the settings.
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "@/components/ui/card";
import { Input } from "@/components/ui/input";
import { Label } from "@/components/ui/label";
import { storeDebugKey, useDebugKey, type DebugKeyFlags } from "@/lib/debugKey";

export const DEBUG_DESCRIPTION = "A valid debug key shows hidden pages.";

/** The status line under the key, or null while the field is empty. */
export function debugKeyStatus(flags: DebugKeyFlags): { text: string; valid: boolean } | null {
  if (flags.value === "") return null;
  if (flags.books) return { text: "Docs enabled.", valid: true };
  if (flags.unlocked) return { text: "Developer pages enabled.", valid: true };
  return { text: "Not a valid key.", valid: false };
}

export function DebugCard() {
  const flags = useDebugKey();
  const status = debugKeyStatus(flags);
  return (
    <Card>
      <CardHeader>
        <CardTitle>Debug</CardTitle>
        <CardDescription>{DEBUG_DESCRIPTION}</CardDescription>
      </CardHeader>
      <CardContent className="flex flex-col gap-2">
        <Label htmlFor="settings-debug-key">Debug key</Label>
        <Input
          id="settings-debug-key"
          type="password"
          autoComplete="off"
          value={flags.value}
          onChange={(e) => storeDebugKey(e.target.value)}
        />
        {status && (
          <p className={status.valid ? "text-xs text-green-600 dark:text-green-500" : "text-xs text-muted-foreground"}>
            {status.text}
          </p>
        )}
      </CardContent>
    </Card>
  );
}
