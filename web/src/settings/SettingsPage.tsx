// The Settings page: which Quorin the bridge attaches to, the proxy, the
// connection test and the debug key. It saves by itself as the user edits.
import { CircleCheckIcon, CircleXIcon, SettingsIcon } from "lucide-react";
import { Button } from "@/components/ui/button";
import { Card, CardContent, CardDescription, CardFooter, CardHeader, CardTitle } from "@/components/ui/card";
import { Input } from "@/components/ui/input";
import { Label } from "@/components/ui/label";
import { PageHeader } from "@/components/ui/page-header";
import { ScrollArea } from "@/components/ui/scroll-area";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "@/components/ui/select";
import { Switch } from "@/components/ui/switch";
import type { ConnectionCheck } from "@/lib/types";
import { DebugCard } from "./DebugCard";
import { parsePid } from "./pid";
import { useSettings } from "./useSettings";

export const AUTO_INSTALLATION = "auto";
export const TEXTS = {
  quorinDescription: "Which QUORIN installation the bridge attaches to.",
  automatic: "Automatic (standalone installation)",
  pidHelp: "0 attaches to the only running QUORIN instance.",
  pythonHelp: "Leave empty to use the bridge shipped with the app. Set a Python path only to run the bridge from source.",
  connectionDescription:
    "The assistant and the update check reach the maker's online service. Test the connection, or set a proxy, here.",
  proxyOnHelp:
    "Leave empty to use the proxy environment variables (such as HTTPS_PROXY). Include user:password@ if the proxy needs a login.",
  proxyOffHelp: "Off: always connect directly; the proxy environment variables (such as HTTPS_PROXY) are ignored.",
  proxyPlaceholder: "http://proxy.example.com:8080",
  autoSaved: "Changes are saved automatically.",
} as const;

export function SettingsPage() {
  const form = useSettings();
  const { loaded, edited } = form;
  if (!loaded || !edited) return null;

  const progid = edited.bridge.progid ?? "";
  const useProxy = edited.ai.use_proxy;

  return (
    <div className="flex h-full flex-col">
      <PageHeader icon={SettingsIcon} title="Settings" />
      <ScrollArea className="min-h-0 flex-1">
        <div className="mx-auto flex max-w-[42rem] flex-col gap-6 p-6">
          <Card>
            <CardHeader>
              <CardTitle>QUORIN</CardTitle>
              <CardDescription>{TEXTS.quorinDescription}</CardDescription>
            </CardHeader>
            <CardContent className="flex flex-col gap-5">
              <div className="flex flex-col gap-2">
                <Label htmlFor="settings-installation">Installation</Label>
                <Select
                  value={progid === "" ? AUTO_INSTALLATION : progid}
                  onValueChange={(value) =>
                    form.editAndSave((s) => ({
                      ...s,
                      bridge: { ...s.bridge, progid: value === AUTO_INSTALLATION ? "" : value },
                    }))
                  }
                >
                  <SelectTrigger id="settings-installation" className="w-full">
                    <SelectValue placeholder="Automatic" />
                  </SelectTrigger>
                  <SelectContent>
                    <SelectItem value={AUTO_INSTALLATION}>{TEXTS.automatic}</SelectItem>
                    {form.installations
                      .filter((i) => i.progid !== "" && i.progid !== AUTO_INSTALLATION)
                      .map((i) => (
                        <SelectItem key={i.progid} value={i.progid}>
                          {`${i.label} — ${i.progid}`}
                        </SelectItem>
                      ))}
                  </SelectContent>
                </Select>
              </div>
              <div className="flex flex-col gap-2">
                <Label htmlFor="settings-pid">Process ID</Label>
                <Input
                  id="settings-pid"
                  inputMode="numeric"
                  value={String(edited.bridge.pid ?? 0)}
                  onChange={(e) => {
                    const pid = parsePid(e.target.value);
                    form.edit((s) => ({ ...s, bridge: { ...s.bridge, pid } }));
                  }}
                  onBlur={form.saveNow}
                />
                <p className="text-xs text-muted-foreground">{TEXTS.pidHelp}</p>
              </div>
              <div className="flex flex-col gap-2">
                <Label htmlFor="settings-python">Python interpreter</Label>
                <Input
                  id="settings-python"
                  placeholder="Built-in"
                  value={edited.bridge.python ?? ""}
                  onChange={(e) => {
                    const python = e.target.value;
                    form.edit((s) => ({ ...s, bridge: { ...s.bridge, python } }));
                  }}
                  onBlur={form.saveNow}
                />
                <p className="text-xs text-muted-foreground">{TEXTS.pythonHelp}</p>
              </div>
            </CardContent>
            <CardFooter>
              <Button variant="outline" onClick={form.restartBridge}>
                Restart bridge
              </Button>
            </CardFooter>
          </Card>

          <Card>
            <CardHeader>
              <CardTitle>Connection</CardTitle>
              <CardDescription>{TEXTS.connectionDescription}</CardDescription>
            </CardHeader>
            <CardContent className="flex flex-col gap-2">
              <div className="flex items-center justify-between">
                <Label htmlFor="settings-proxy">Proxy</Label>
                <div className="flex items-center gap-2">
                  <span className="text-xs text-muted-foreground">{useProxy ? "On" : "Off"}</span>
                  <Switch
                    aria-label="Use a proxy"
                    checked={useProxy}
                    onCheckedChange={(on) => form.editAndSave((s) => ({ ...s, ai: { ...s.ai, use_proxy: on } }))}
                  />
                </div>
              </div>
              <Input
                id="settings-proxy"
                placeholder={TEXTS.proxyPlaceholder}
                value={edited.ai.proxy ?? ""}
                disabled={!useProxy}
                onChange={(e) => {
                  const proxy = e.target.value;
                  form.editAndSaveLater((s) => ({ ...s, ai: { ...s.ai, proxy } }));
                }}
              />
              <p className="text-xs text-muted-foreground">{useProxy ? TEXTS.proxyOnHelp : TEXTS.proxyOffHelp}</p>
            </CardContent>
            <CardFooter className="flex-col items-start gap-3">
              <Button variant="outline" disabled={form.testing} onClick={() => void form.testConnection()}>
                {form.testing ? "Testing…" : "Test connection"}
              </Button>
              {form.checks && form.checks.length > 0 && <CheckRows rows={form.checks} />}
            </CardFooter>
          </Card>

          <DebugCard />

          <div className="flex items-center gap-3">
            <Button disabled={form.saving} onClick={() => void form.saveWithToast()}>
              {form.saving ? "Saving…" : "Save settings"}
            </Button>
            <span className="text-sm text-muted-foreground">{TEXTS.autoSaved}</span>
          </div>
        </div>
      </ScrollArea>
    </div>
  );
}

function CheckRows({ rows }: { rows: ConnectionCheck[] }) {
  return (
    <ul className="app-selectable flex flex-col gap-1 text-sm" aria-label="Connection checks">
      {rows.map((row, i) => {
        const Icon = row.ok ? CircleCheckIcon : CircleXIcon;
        return (
          <li key={i} className={row.ok ? "flex items-start gap-2 text-green-600 dark:text-green-500" : "flex items-start gap-2 text-destructive"}>
            <Icon className="mt-0.5 size-4 shrink-0" aria-label={row.ok ? "passed" : "failed"} />
            <span className="min-w-0 break-words">
              <span className="font-medium">{row.name}:</span> {row.detail}
            </span>
          </li>
        );
      })}
    </ul>
  );
}
