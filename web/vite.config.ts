/// <reference types="vitest/config" />
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { relative, resolve } from "node:path";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { defineConfig, type Plugin } from "vite";

// The program's build (CMake) passes the version and the debug codes in the
// environment, so C++ and the page read them from the same place. A bare
// `npm run build` or `npm test` in web/ falls back to the defaults written in
// the CMake build settings, never to a second copy of them.
function buildSetting(name: string): string {
  const fromEnv = process.env[name];
  if (fromEnv !== undefined) return fromEnv;
  const settings = readFileSync(resolve(import.meta.dirname, "../cmake/BuildSettings.cmake"), "utf8");
  const m = settings.match(new RegExp(`set\\(${name}\\s+"([^"]*)"`));
  return m ? m[1] : "";
}

// The files of src/assets (the developer diagrams) belong to the page's
// asset table whether or not a screen imports them yet; a screen that
// imports one gets the same content-hashed file.
function keepAssets(): Plugin {
  const dir = resolve(import.meta.dirname, "src/assets");
  return {
    name: "qd-keep-assets",
    apply: "build",
    buildStart() {
      for (const name of readdirSync(dir).sort()) {
        this.emitFile({ type: "asset", name, originalFileName: `src/assets/${name}`, source: readFileSync(resolve(dir, name)) });
      }
    },
  };
}

// The files of outside packages that went into the bundle, for the package's
// copyright file (tools/make_copyright.py): the modules of every chunk, the
// files that asset and style sheet came from (fonts, inlined style sheets),
// and every file the build read, each relative to web/. Written outside the
// page's folder, only when the program's build names the place.
function listBundledFiles(): Plugin {
  const out = process.env.QD_PAGE_MODULES_OUT;
  const root = import.meta.dirname;
  return {
    name: "qd-list-bundled-files",
    apply: "build",
    generateBundle(_options, bundle) {
      if (!out) return;
      const files = new Set<string>();
      const add = (id: string | null | undefined) => {
        if (!id) return;
        const path = id.replace(/^\0/, "").split("?")[0];
        if (path.startsWith("/")) files.add(relative(root, path));
      };
      for (const item of Object.values(bundle)) {
        if (item.type === "chunk") item.moduleIds.forEach(add);
        else item.originalFileNames.forEach((name) => add(resolve(root, name)));
      }
      writeFileSync(out, JSON.stringify([...files].sort(), null, 1) + "\n");
    },
  };
}

export default defineConfig({
  plugins: [react(), tailwindcss(), keepAssets(), listBundledFiles()],
  resolve: { alias: { "@": resolve(import.meta.dirname, "src") } },
  define: {
    __QD_VERSION__: JSON.stringify(buildSetting("QD_VERSION")),
    __QD_DEBUG_CODE_ARCHITECTURE__: JSON.stringify(buildSetting("QD_DEBUG_CODE_ARCHITECTURE")),
    __QD_DEBUG_CODE_BOOKS__: JSON.stringify(buildSetting("QD_DEBUG_CODE_BOOKS")),
    __QD_TAG_MANAGER_CONTAINER__: JSON.stringify(buildSetting("QD_TAG_MANAGER_CONTAINER")),
    __QD_TAG_MANAGER_HOST__: JSON.stringify(process.env.QD_TAG_MANAGER_HOST ?? ""),
  },
  // The development server; the program's development builds know this address.
  server: { host: "localhost", port: 1420, strictPort: true },
  build: {
    // The program's build writes into its own build folder, never the source tree.
    outDir: process.env.QD_PAGE_OUT_DIR ?? "dist",
    emptyOutDir: true,
    // The start page draws after three requests (page, script, style
    // sheet). The pages and dialogs not on the first screen are chunks of
    // their own, fetched from the program when first shown; the engine
    // supports module preloading, so no polyfill.
    modulePreload: { polyfill: false },
    // Small fonts may travel inside the style sheet; the diagrams and logos
    // stay files so the Help page and the icon link can address them.
    assetsInlineLimit: (file) => (file.endsWith(".svg") ? false : undefined),
    chunkSizeWarningLimit: 4096,
    reportCompressedSize: false,
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    // Component tests ask for happy-dom in their first line.
    setupFiles: ["src/test/setup.ts"],
  },
});
