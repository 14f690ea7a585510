"use strict";
// What both JS suites need to boot a server under test: a free loopback port, a fresh directory, a
// fixture UI build, a wait on a condition, and the wait for /api/health. CommonJS, so the realtime
// suite can require() it and the integration suite import it.

const fs = require("node:fs");
const http = require("node:http");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

// Every folder made here goes when the test process ends: each server's user data runs to
// megabytes, and a suite starts hundreds of servers. A test that restarts a server on the same
// folder keeps it until then. Servers still running when the process exits would keep writing,
// so the removal is forced and its failures ignored.
const madeDirs = [];
process.once("exit", () => {
  for (const dir of madeDirs) fs.rmSync(dir, { recursive: true, force: true, maxRetries: 2 });
});

function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  madeDirs.push(dir);
  return dir;
}

// The port is free when this resolves; the server binds it a moment later. Nothing else on the
// machine binds ephemeral loopback ports at that rate, so the window does not matter in practice.
function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `fn` (sync or async) until it returns something truthy, and returns that. The timeout only
// bounds a failing run; a passing one waits exactly as long as the condition takes.
async function waitFor(fn, timeoutMs = 5000, label = "condition") {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${label}`);
    await sleep(10);
  }
}

// Bytes i % 251, large enough to leave the small-file path, so any misplaced byte shows.
let bigFile = null;
function _bigFile() {
  if (!bigFile) {
    bigFile = Buffer.alloc(3 * 1024 * 1024 + 17);
    for (let i = 0; i < bigFile.length; i++) bigFile[i] = i % 251;
  }
  return bigFile;
}

const INDEX_HTML = "<!doctype html><title>vellorin</title>";

// A small UI build: index.html, root files of the forced types in odd cases, media, an assets
// folder, plus whatever extra files a test wants served. Returns the directory.
function makeUiDir(dir = tempDir("vellorin-ui-"), extraFiles = {}) {
  fs.mkdirSync(path.join(dir, "assets"), { recursive: true });
  const files = {
    "index.html": INDEX_HTML,
    "app.mjs": "export const x = 1;",
    "APP.JS": "console.log(1);",
    "mod.WASM": Buffer.from([0, 97, 115, 109]),
    "favicon.svg": "<svg/>",
    "clip.mp4": Buffer.alloc(10000, 7),
    "big.bin": _bigFile(),
    "assets/index-abc.js": "console.log(2);",
    "assets/app.js": "export const fixture = 1;\n",
    "assets/style.CSS": "body{}",
    "assets/logo.png": Buffer.from([137, 80, 78, 71]),
    ...extraFiles,
  };
  for (const [name, content] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), content);
  return dir;
}

function _health(port, timeoutMs) {
  return new Promise((resolve) => {
    const req = http.get({ host: "127.0.0.1", port, path: "/api/health", agent: false, timeout: timeoutMs }, (res) => {
      res.resume();
      res.on("end", () => resolve(res.statusCode === 200));
      res.on("error", () => resolve(false));
    });
    req.on("timeout", () => req.destroy());
    req.on("error", () => resolve(false));
  });
}

// Resolves true once the server on `port` answers /api/health with 200, false when `gone()` says
// the process has exited or `timeoutMs` has passed; the caller words the failure.
async function waitHealthy(port, { timeoutMs = 20000, gone = () => false } = {}) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (gone()) return false;
    if (await _health(port, 1000)) return true;
    await sleep(25);
  }
  return false;
}

module.exports = { tempDir, freePort, waitFor, makeUiDir, waitHealthy };
