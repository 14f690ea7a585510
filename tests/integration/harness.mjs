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
