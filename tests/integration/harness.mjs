// Boots the real server binary on a free loopback port with a fresh user-data directory.
import { spawn } from "node:child_process";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";
import boot from "../support/boot.cjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const BIN = process.env.VELLORIN_BIN ?? path.resolve(here, "../../build-asan/vellorin-server");
export const { tempDir, freePort, makeUiDir, waitFor } = boot;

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
  if (!(await boot.waitHealthy(port, { timeoutMs: 20000, gone: () => proc.exitCode !== null }))) {
    if (proc.exitCode !== null) throw new Error(`server exited early (${proc.exitCode}):\n${output}`);
    proc.kill("SIGKILL");
    throw new Error(`server did not become healthy:\n${output}`);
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

const { default: fs } = await import("node:fs");
const { createRequire } = await import("node:module");

// The npm socket.io-client of the realtime suite (tests/js), which `make integration` installs.
let _ioClient = null;
function _io() {
  if (!_ioClient) {
    const require = createRequire(path.resolve(here, "../js/package.json"));
    try {
      _ioClient = require("socket.io-client").io;
    } catch (e) {
      throw new Error(`socket.io-client is not installed in tests/js (make integration runs npm ci there): ${e.message}`);
    }
  }
  return _ioClient;
}

// A Socket.IO client on the server that keeps every `session_update` payload in arrival order.
// Resolves once the server greeted it with `connected`, so nothing sent after that is missed.
export async function connectEvents(base, { timeoutMs = 10000 } = {}) {
  const socket = _io()(base, { transports: ["websocket"], reconnection: false, forceNew: true });
  const events = [];
  socket.on("session_update", (p) => events.push(p));
  await new Promise((resolve, reject) => {
    const fail = (e) => {
      clearTimeout(t);
      socket.close();
      reject(e);
    };
    const t = setTimeout(() => fail(new Error(`no "connected" from ${base} within ${timeoutMs} ms`)), timeoutMs);
    socket.once("connected", () => (clearTimeout(t), resolve()));
    socket.once("connect_error", fail);
  });
  const of = (sessionId) => events.filter((e) => e.session_id === sessionId);
  return {
    socket,
    events,
    of,
    // The session's events from its `from`-th on, once one of them is a "done"; fails after
    // `timeoutMs` without one. `from` skips the events of the session's earlier runs.
    async untilDone(sessionId, timeoutMs = 15000, from = 0) {
      await waitFor(() => of(sessionId).slice(from).some((e) => e.type === "done"), timeoutMs, `"done" of session ${sessionId}`);
      return of(sessionId).slice(from);
    },
    close: () => socket.close(),
  };
}

// config.toml with one OpenAI-compatible provider, written before the server starts.
export function writeOpenAiConfig(dataDir, url, apiKey = "sk-test-1234567890") {
  fs.writeFileSync(path.join(dataDir, "config.toml"), `[openai]\nurl = "${url}"\napi_key = "${apiKey}"\n`);
}
