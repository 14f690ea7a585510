import { cpSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

const here = dirname(fileURLToPath(import.meta.url));
const editorDist = resolve(here, "node_modules/@excalidraw/excalidraw/dist/prod");
const stubs = resolve(here, "src/stubs");

// The editor ships every locale, the diagram-to-drawing converter (several MB) and a font
// subsetting WebAssembly module as lazy chunks. The client offers none of them, and together they
// would triple the JavaScript in the build, so their imports are pointed at small stand-ins. The
// interface is in English, the editor's built-in language.
const KEPT_LOCALES = /\/locales\/en-[A-Z0-9]+\.js$/;

function trimEditor(): Plugin {
  return {
    name: "vellorin-trim-editor",
    enforce: "pre",
    resolveId(source, importer) {
      if (source === "@excalidraw/mermaid-to-excalidraw") {
        return resolve(stubs, "mermaid.ts");
      }
      if (!importer || !importer.startsWith(editorDist)) {
        return null;
      }
      if (source.startsWith("./locales/") && !KEPT_LOCALES.test(source)) {
        return resolve(stubs, "locale.ts");
      }
      if (source === "./subset-shared.chunk.js") {
        return resolve(stubs, "subset_shared.ts");
      }
      if (source === "./subset-worker.chunk.js") {
        return resolve(stubs, "subset_worker.ts");
      }
      return null;
    },
  };
}

// The editor fetches its fonts from EXCALIDRAW_ASSET_PATH + "fonts/..."; the client sets that
// path to the server's root, so the fonts are copied next to index.html.
function copyEditorFonts(): Plugin {
  return {
    name: "vellorin-editor-fonts",
    apply: "build",
    writeBundle(options) {
      const out = options.dir ?? resolve(here, "dist");
      cpSync(resolve(editorDist, "fonts"), resolve(out, "fonts"), { recursive: true });
    },
  };
}

export default defineConfig({
  plugins: [react(), trimEditor(), copyEditorFonts()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    chunkSizeWarningLimit: 1500,
  },
  server: {
    proxy: {
      "/api": "http://127.0.0.1:57988",
      "/socket.io": { target: "ws://127.0.0.1:57988", ws: true },
    },
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
  },
});
