// The page root. The screens come in with their own modules; until then the
// frame shows its background.
export function App() {
  return <div className="app-shell h-full bg-background text-foreground" />;
}
