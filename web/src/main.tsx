import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./index.css";
// Installs the dispatcher for the shell's events before anything can arrive.
import "./shell";
import { App } from "./App";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
