"use strict";
// socket.io-client's browser bundle in headless Chromium, loaded from a page the server itself serves
// out of the UI build directory.

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { startTarget } = require("./lib/target");
const { withTimeout } = require("./lib/wire");

function findChromium() {
  try {
    return execFileSync("which", ["chromium"], { encoding: "utf8" }).trim() || null;
  } catch {
    return null;
  }
}

const CHROMIUM = findChromium();

const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>realtime check</title>
<script src="/socket.io.min.js"></script>
<script>
window.runCase = (opts) => new Promise((resolve) => {
  const out = { events: [] };
  const socket = io(Object.assign({ reconnection: false, timeout: 8000 }, opts));
  const finish = () => {
    out.transport = socket.io.engine ? socket.io.engine.transport.name : null;
    socket.close();
    resolve(out);
  };
  socket.onAny((name, ...args) => out.events.push([name, ...args]));
  socket.on("connect_error", (e) => { out.error = String(e && e.message || e); finish(); });
  socket.on("connected", () => socket.emit("ping", { from: "browser", list: [1, "\\u00fc", null] }));
  socket.on("pong", () => {
    if (!opts.waitUpgrade || socket.io.engine.transport.name === "websocket") return finish();
    socket.io.engine.on("upgrade", finish);
    setTimeout(finish, 5000);
  });
});
</script></head><body>realtime check</body></html>
`;

describe("headless Chromium", () => {
  let target;
  let browser;

  before(async () => {
    if (!CHROMIUM) return;
    const bundle = fs.readFileSync(path.join(__dirname, "node_modules", "socket.io-client", "dist", "socket.io.min.js"));
    target = await startTarget({ uiFiles: { "socket.io.min.js": bundle, "rt.html": PAGE } });
    const { chromium } = require("playwright-core");
    const args = [
      "--headless=new",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ];
    if (process.getuid?.() === 0) args.push("--no-sandbox");
    browser = await withTimeout(
      chromium.launch({ executablePath: CHROMIUM, headless: false, args, timeout: 20000 }),
      25000,
      "chromium launch",
    );
  });

  after(async () => {
    if (browser) await withTimeout(browser.close(), 10000, "chromium close").catch(() => {});
    if (target) await target.cleanup();
  });

  const cases = [
    ["default upgrade", { waitUpgrade: true }, "websocket"],
    ["polling only", { transports: ["polling"] }, "polling"],
    ["WebSocket only", { transports: ["websocket"] }, "websocket"],
  ];
  for (const [label, opts, finalTransport] of cases) {
    it(`${label}: connected, then ping answered by pong`, { skip: CHROMIUM ? false : "chromium not found on PATH" }, async () => {
      const page = await browser.newPage();
      try {
        page.setDefaultTimeout(15000);
        const resp = await page.goto(`${target.base}/rt.html`);
        assert.equal(resp.status(), 200);
        const out = await withTimeout(page.evaluate((o) => window.runCase(o), opts), 20000, "browser case");
        assert.equal(out.error, undefined);
        assert.deepEqual(out.events, [
          ["connected", { status: "connected" }],
          ["pong", { from: "browser", list: [1, "\u00fc", null] }],
        ]);
        assert.equal(out.transport, finalTransport);
      } finally {
        await page.close();
      }
    });
  }
});
