import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./index.css";
// Installs the dispatcher for the shell's events before anything can arrive.
import "./shell";
import { startAnalytics } from "./lib/analytics";
import { ThemeProvider } from "./lib/theme";
import { App } from "./app/App";

startAnalytics();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ThemeProvider defaultTheme="light" storageKey="theme" disableTransitionOnChange>
      <App />
    </ThemeProvider>
  </StrictMode>,
);
