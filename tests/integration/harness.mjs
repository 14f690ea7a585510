// Boots the real server binary on a free loopback port with a fresh user-data directory.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const BIN = process.env.VELLORIN_BIN ?? path.resolve(here, "../../build-asan/vellorin-server");

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// A small UI build: index.html, root files of the forced types, an assets folder.
export function makeUiDir() {
  const dir = tempDir("vellorin-ui-");
  fs.writeFileSync(path.join(dir, "index.html"), "<!doctype html><title>vellorin</title>");
  fs.writeFileSync(path.join(dir, "app.mjs"), "export const x = 1;");
  fs.writeFileSync(path.join(dir, "APP.JS"), "console.log(1);");
  fs.writeFileSync(path.join(dir, "mod.WASM"), Buffer.from([0, 97, 115, 109]));
  fs.writeFileSync(path.join(dir, "favicon.svg"), "<svg/>");
  fs.writeFileSync(path.join(dir, "clip.mp4"), Buffer.alloc(10000, 7));
  // Large enough to leave the small-file path: bytes i % 251, so any misplaced byte shows.
  fs.writeFileSync(path.join(dir, "big.bin"), Buffer.from(Array.from({ length: 3 * 1024 * 1024 + 17 }, (_, i) => i % 251)));
  fs.mkdirSync(path.join(dir, "assets"));
  fs.writeFileSync(path.join(dir, "assets", "index-abc.js"), "console.log(2);");
  fs.writeFileSync(path.join(dir, "assets", "style.CSS"), "body{}");
  fs.writeFileSync(path.join(dir, "assets", "logo.png"), Buffer.from([137, 80, 78, 71]));
  return dir;
}

export async function startServer({ env = {}, args = [], uiDir, userDataDir } = {}) {
  const port = await freePort();
  const dataDir = userDataDir ?? tempDir("vellorin-data-");
  const ui = uiDir ?? makeUiDir();
  const childEnv = { ...process.env, USER_DATA_DIR: dataDir, UI_DIST_DIR: ui, ...env };
  for (const [k, v] of Object.entries(childEnv)) if (v === undefined) delete childEnv[k];
  const proc = spawn(BIN, ["--port", String(port), ...args], { env: childEnv, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  proc.stdout.on("data", (d) => (output += d));
  proc.stderr.on("data", (d) => (output += d));
  const exited = new Promise((resolve) => proc.once("exit", (code, signal) => resolve({ code, signal })));
  const deadline = Date.now() + 20000;
  for (;;) {
    if (proc.exitCode !== null) throw new Error(`server exited early (${proc.exitCode}):\n${output}`);
    try {
      const r = await fetch(`http://127.0.0.1:${port}/api/health`);
      if (r.ok) break;
    } catch {}
    if (Date.now() > deadline) {
      proc.kill("SIGKILL");
      throw new Error(`server did not become healthy:\n${output}`);
    }
    await new Promise((r) => setTimeout(r, 25));
  }
  return {
    port,
    proc,
    dataDir,
    uiDir: ui,
    base: `http://127.0.0.1:${port}`,
    output: () => output,
    async stop() {
      if (proc.exitCode === null) proc.kill("SIGTERM");
      const t = setTimeout(() => proc.kill("SIGKILL"), 5000);
      const result = await exited;
      clearTimeout(t);
      return result;
    },
    async kill9() {
      proc.kill("SIGKILL");
      return exited;
    },
  };
}

// Sends raw bytes and collects the whole answer until the server closes or `ms` passes.
export function rawRequest(port, text, { ms = 3000, host = "127.0.0.1" } = {}) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, host);
    let data = Buffer.alloc(0);
    const timer = setTimeout(() => sock.destroy(), ms);
    sock.on("connect", () => sock.write(text));
    sock.on("data", (d) => (data = Buffer.concat([data, d])));
    sock.on("error", (e) => {
      clearTimeout(timer);
      reject(e);
    });
    sock.on("close", () => {
      clearTimeout(timer);
      resolve(data.toString("latin1"));
    });
  });
}

export function parseRaw(text) {
  const [head, ...rest] = text.split("\r\n\r\n");
  const [statusLine, ...lines] = head.split("\r\n");
  const headers = {};
  for (const l of lines) {
    const i = l.indexOf(":");
    headers[l.slice(0, i).trim().toLowerCase()] = l.slice(i + 1).trim();
  }
  return { status: Number(statusLine.split(" ")[1]), headers, body: rest.join("\r\n\r\n") };
}
