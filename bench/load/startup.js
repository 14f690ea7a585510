#!/usr/bin/env node
// Start-up time and idle memory of a server process.
//   node startup.js --mode startup --runs 20 --ui DIR -- CMD ARGS...   (median ms to the first healthy answer)
//   node startup.js --mode rss --ui DIR -- CMD ARGS...                 (VmRSS in KiB after start and a few requests)
// `{port}` in the command is replaced by a free loopback port; every run gets a fresh USER_DATA_DIR.
"use strict";

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

const dd = process.argv.indexOf("--");
const opts = {};
const flags = process.argv.slice(2, dd < 0 ? undefined : dd);
for (let i = 0; i < flags.length; i += 2) opts[flags[i].replace(/^--/, "")] = flags[i + 1];
const cmd = dd < 0 ? [] : process.argv.slice(dd + 1);
if (cmd.length === 0) {
  console.error("usage: startup.js --mode startup|rss [--runs N] --ui DIR -- CMD ARGS...");
  process.exit(2);
}

const freePort = () =>
  new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });

const get = (port, p) =>
  new Promise((resolve) => {
    const r = http.get({ host: "127.0.0.1", port, path: p, agent: false, timeout: 2000 }, (res) => {
      res.resume();
      res.on("end", () => resolve(res.statusCode));
    });
    r.on("timeout", () => r.destroy());
    r.on("error", () => resolve(0));
  });

async function boot() {
  const port = await freePort();
  const userData = fs.mkdtempSync(path.join(os.tmpdir(), "vellorin-bench-ud-"));
  const argv = cmd.map((a) => a.replace("{port}", String(port)));
  const t0 = process.hrtime.bigint();
  const proc = spawn(argv[0], argv.slice(1), {
    env: { ...process.env, USER_DATA_DIR: userData, UI_DIST_DIR: opts.ui },
    stdio: "ignore",
  });
  let exited = false;
  const exit = new Promise((r) => proc.on("exit", () => ((exited = true), r())));
  const deadline = Date.now() + 30000;
  while (!exited && Date.now() < deadline) {
    if ((await get(port, "/api/health")) === 200) {
      const ms = Number(process.hrtime.bigint() - t0) / 1e6;
      return { proc, port, ms, exit, userData };
    }
    await new Promise((r) => setTimeout(r, 2));
  }
  proc.kill("SIGKILL");
  await exit;
  throw new Error(`server did not become healthy: ${argv.join(" ")}`);
}

async function stop(b) {
  b.proc.kill("SIGTERM");
  const t = setTimeout(() => b.proc.kill("SIGKILL"), 3000);
  await b.exit;
  clearTimeout(t);
  fs.rmSync(b.userData, { recursive: true, force: true });
}

async function main() {
  if (opts.mode === "rss") {
    const b = await boot();
    try {
      for (let i = 0; i < 20; i++) await get(b.port, "/api/health");
      for (let i = 0; i < 5; i++) await get(b.port, "/");
      await get(b.port, "/socket.io/?EIO=4&transport=polling");
      await new Promise((r) => setTimeout(r, 500));
      const status = fs.readFileSync(`/proc/${b.proc.pid}/status`, "utf8");
      const kib = Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
      console.log(JSON.stringify({ rssKiB: kib }));
    } finally {
      await stop(b);
    }
    return;
  }
  const runs = Number(opts.runs || 20);
  const times = [];
  for (let i = 0; i < runs; i++) {
    const b = await boot();
    times.push(b.ms);
    await stop(b);
  }
  times.sort((x, y) => x - y);
  const median = runs % 2 ? times[(runs - 1) / 2] : (times[runs / 2 - 1] + times[runs / 2]) / 2;
  console.log(JSON.stringify({ runs, medianMs: median, minMs: times[0], maxMs: times[runs - 1] }));
}

main().catch((e) => {
  console.error(`startup: ${e.message}`);
  process.exit(1);
});
