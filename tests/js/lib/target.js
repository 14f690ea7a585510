"use strict";
// Boots the server under test (our binary, or the Node reference peer with VELLORIN_TARGET=peer) on a
// free loopback port with a fresh user-data directory and a fixture UI build, and stops it again.

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { freePort, makeUiDir, waitFor, waitHealthy } = require("../../support/boot.cjs");

const REPO = path.resolve(__dirname, "..", "..", "..");
const PEER_SCRIPT = path.join(REPO, "bench", "peers", "node-socketio", "server.js");
const BOOT_TIMEOUT_MS = Number(process.env.VELLORIN_BOOT_TIMEOUT_MS || 30000);
const LOG_CAP = 256 * 1024;
const SANITIZER_REPORT = /==\d+==ERROR: (AddressSanitizer|LeakSanitizer)|runtime error: |WARNING: ThreadSanitizer/;

function targetKind() {
  return process.env.VELLORIN_TARGET === "peer" ? "peer" : "bin";
}

function binaryPath() {
  return path.resolve(__dirname, "..", process.env.VELLORIN_BIN || "../../build-asan/vellorin-server");
}

class Target {
  constructor({ env = {}, uiFiles = {} } = {}) {
    this.kind = targetKind();
    this.extraEnv = env;
    this.tmp = fs.mkdtempSync(path.join(os.tmpdir(), "vellorin-rt-"));
    this.userDataDir = path.join(this.tmp, "user_data");
    this.uiDir = path.join(this.tmp, "ui");
    fs.mkdirSync(this.userDataDir);
    makeUiDir(this.uiDir, uiFiles);
    this.proc = null;
    this.port = 0;
    this.log = "";
    this.crashed = null;
  }

  get base() {
    return `http://127.0.0.1:${this.port}`;
  }

  get wsBase() {
    return `ws://127.0.0.1:${this.port}`;
  }

  _command() {
    if (this.kind === "peer") return [process.execPath, [PEER_SCRIPT, "--port", String(this.port)]];
    const bin = binaryPath();
    if (!fs.existsSync(bin)) {
      throw new Error(`server binary not found at ${bin} (set VELLORIN_BIN, or VELLORIN_TARGET=peer)`);
    }
    return [bin, ["--port", String(this.port)]];
  }

  async start(port) {
    this.port = port || this.port || (await freePort());
    const [cmd, args] = this._command();
    const env = {
      ...process.env,
      USER_DATA_DIR: this.userDataDir,
      UI_DIST_DIR: this.uiDir,
      VELLORIN_TEST_HOOKS: "1",
      ...this.extraEnv,
    };
    const proc = spawn(cmd, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    this.proc = proc;
    this.crashed = null;
    const append = (chunk) => {
      this.log += chunk.toString("utf8");
      if (this.log.length > LOG_CAP) this.log = this.log.slice(-LOG_CAP);
      if (process.env.VELLORIN_TEST_VERBOSE === "1") process.stderr.write(chunk);
    };
    proc.stdout.on("data", append);
    proc.stderr.on("data", append);
    proc.exitInfo = null;
    proc.exited = new Promise((resolve) => {
      proc.on("exit", (code, signal) => {
        proc.exitInfo = { code, signal };
        if (!proc.stopping) this.crashed = proc.exitInfo;
        resolve(proc.exitInfo);
      });
    });
    if (await waitHealthy(this.port, { timeoutMs: BOOT_TIMEOUT_MS, gone: () => proc.exitInfo !== null })) return this;
    await this._kill();
    throw new Error(`server did not become healthy on port ${this.port} (${JSON.stringify(proc.exitInfo)})\n${this.tailLog()}`);
  }

  async _kill() {
    const proc = this.proc;
    if (!proc || proc.exitInfo) return;
    proc.stopping = true;
    proc.kill("SIGTERM");
    const t = setTimeout(() => proc.kill("SIGKILL"), 3000);
    await proc.exited;
    clearTimeout(t);
  }

  // Stops the process; fails when it had died on its own meanwhile (a crash), or when a sanitizer
  // reported a fault while the suite was talking to it.
  async stop() {
    const crashed = this.crashed;
    await this._kill();
    if (crashed) throw new Error(`server exited unexpectedly: ${JSON.stringify(crashed)}\n${this.tailLog()}`);
    const report = SANITIZER_REPORT.exec(this.log);
    if (report) {
      throw new Error(`sanitizer report in the server log:\n${this.log.slice(Math.max(0, report.index - 200), report.index + 6000)}`);
    }
  }

  async restart() {
    await this.stop();
    await this.start(this.port);
  }

  assertAlive() {
    if (this.crashed || !this.proc || this.proc.exitInfo) {
      throw new Error(`server is not running: ${JSON.stringify(this.proc && this.proc.exitInfo)}\n${this.tailLog()}`);
    }
  }

  tailLog(n = 60) {
    return this.log.split("\n").slice(-n).join("\n");
  }

  async cleanup() {
    try {
      await this.stop();
    } finally {
      fs.rmSync(this.tmp, { recursive: true, force: true });
    }
  }
}

async function startTarget(opts) {
  const t = new Target(opts);
  try {
    await t.start();
  } catch (e) {
    fs.rmSync(t.tmp, { recursive: true, force: true });
    throw e;
  }
  return t;
}

module.exports = { startTarget, Target, freePort, waitFor, targetKind, binaryPath, REPO };
