// The browser suite drives Debian's chromium (found on PATH; no browser is ever downloaded) against
// the real server binary, which the global set-up boots with the fakes on loopback.
import { execFileSync } from "node:child_process";
import { defineConfig } from "@playwright/test";

function chromium() {
  try {
    return execFileSync("which", ["chromium"], { encoding: "utf8" }).trim();
  } catch {
    throw new Error("chromium is not on PATH (scripts/install-deps.sh installs Debian's chromium)");
  }
}

export default defineConfig({
  testDir: "specs",
  outputDir: "artifacts/results",
  globalSetup: "./support/stack.mjs",
  workers: 2,
  fullyParallel: false,
  retries: 0,
  timeout: 60_000,
  expect: { timeout: 15_000 },
  reporter: [["list"], ["html", { outputFolder: "artifacts/report", open: "never" }]],
  // The load measurement runs alone, after the rest, so that no other test shares the machine.
  projects: [
    { name: "client", testIgnore: /load\.spec/ },
    { name: "load", testMatch: /load\.spec/, dependencies: ["client"] },
  ],
  use: {
    browserName: "chromium",
    viewport: { width: 1440, height: 900 },
    screenshot: "on",
    trace: "retain-on-failure",
    launchOptions: {
      executablePath: chromium(),
      args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    },
  },
});
