import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import "./styles.css";

declare global {
  interface Window {
    EXCALIDRAW_ASSET_PATH?: string | string[];
    __vellorinReady?: boolean;
  }
}

// The editor's fonts are copied into the build's root; without this it fetches them from a CDN.
window.EXCALIDRAW_ASSET_PATH = "/";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
