#!/usr/bin/env node
// Socket.IO ping/pong load: N raw Engine.IO clients (WebSocket or long-polling), each keeping exactly
// one `42["ping",…]` in flight and answering server heartbeats, spread over several processes so the
// client side is not what limits the figure. Prints one JSON line with the round trips per second.
//
//   node pingpong.js --url http://127.0.0.1:PORT --transport websocket|polling --clients 100 \
//        [--procs 4] [--warmup 2] [--duration 8]
"use strict";

const { fork } = require("node:child_process");
const http = require("node:http");
const os = require("node:os");
const WebSocket = require("ws");

function _args(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i++) {
    if (argv[i].startsWith("--")) out[argv[i].slice(2)] = argv[i + 1], i++;
  }
  return out;
}

const SEP = "\x1e";
const PING = (i) => `42["ping",{"i":${i},"p":"vellorin-bench"}]`;
const isPong = (p) => p.startsWith('42["pong"');

// ---------------- worker ----------------
function runWorker(opts) {
  const clients = [];
  let counting = false;
  let count = 0;
  let errors = 0;
  let stopped = false;

  const onPong = (c) => {
    if (stopped) return;
    if (counting) count++;
    c.send(PING(++c.n));
  };

  function wsClient() {
    return new Promise((resolve, reject) => {
      const url = `${opts.url.replace(/^http/, "ws")}/socket.io/?EIO=4&transport=websocket`;
      const ws = new WebSocket(url, { perMessageDeflate: false });
      const c = { n: 0, ready: false, send: (p) => ws.readyState === 1 && ws.send(p), close: () => ws.terminate() };
      ws.on("message", (data) => {
        const m = data.toString();
        if (m === "2") return ws.send("3");
        if (m[0] === "0") return ws.send("40");
        if (!c.ready && m.startsWith('42["connected"')) {
          c.ready = true;
          return resolve(c);
        }
        if (isPong(m)) onPong(c);
      });
      ws.on("error", (e) => (c.ready ? errors++ : reject(e)));
      ws.on("close", () => {
        if (!stopped) errors++;
      });
    });
  }

  function pollClient() {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 2 });
    const base = new URL(opts.url);
    const req = (method, path, body) =>
      new Promise((resolve, reject) => {
        const r = http.request(
          { host: base.hostname, port: base.port, method, path, agent, headers: body ? { "Content-Type": "text/plain;charset=UTF-8", "Content-Length": Buffer.byteLength(body) } : {} },
          (res) => {
            let text = "";
            res.setEncoding("utf8");
            res.on("data", (d) => (text += d));
            res.on("end", () => (res.statusCode === 200 ? resolve(text) : reject(new Error(`${method} ${res.statusCode} ${text}`))));
          },
        );
        r.setTimeout(60000, () => r.destroy(new Error("timeout")));
        r.on("error", reject);
        r.end(body);
      });
    return (async () => {
      const hs = await req("GET", "/socket.io/?EIO=4&transport=polling");
      const sid = JSON.parse(hs.slice(1)).sid;
      const path = `/socket.io/?EIO=4&transport=polling&sid=${sid}`;
      // one POST at a time per session: queued packets go out together in the next POST
      const pending = [];
      let posting = false;
      const flush = async () => {
        if (posting || pending.length === 0 || stopped) return;
        posting = true;
        const body = pending.splice(0).join(SEP);
        try {
          await req("POST", path, body);
        } catch {
          if (!stopped) errors++;
        }
        posting = false;
        flush();
      };
      const c = { n: 0, ready: false, send: (p) => (pending.push(p), flush()), close: () => agent.destroy() };
      let resolveReady;
      const ready = new Promise((r) => (resolveReady = r));
      (async () => {
        while (!stopped) {
          let text;
          try {
            text = await req("GET", path);
          } catch {
            if (!stopped) errors++;
            return;
          }
          for (const p of text.split(SEP)) {
            if (p === "2") c.send("3");
            else if (p === "1") return;
            else if (!c.ready && p.startsWith('42["connected"')) {
              c.ready = true;
              resolveReady();
            } else if (isPong(p)) onPong(c);
          }
        }
      })();
      c.send("40");
      await ready;
      return c;
    })();
  }

  process.on("message", async (msg) => {
    if (msg.cmd === "connect") {
      try {
        for (let i = 0; i < opts.clients; i++) clients.push(await (opts.transport === "polling" ? pollClient() : wsClient()));
        process.send({ ready: true });
      } catch (e) {
        process.send({ fatal: String(e) });
      }
    } else if (msg.cmd === "run") {
      for (const c of clients) c.send(PING(++c.n));
      setTimeout(() => {
        counting = true;
      }, opts.warmup * 1000);
      setTimeout(() => {
        counting = false;
        stopped = true;
        for (const c of clients) c.close();
        process.send({ done: true, count, errors });
        setTimeout(() => process.exit(0), 100);
      }, (opts.warmup + opts.duration) * 1000);
    }
  });
}

// ---------------- master ----------------
async function runMaster(a) {
  const clients = Number(a.clients || 100);
  const procs = Math.max(1, Math.min(Number(a.procs || Math.min(4, os.cpus().length)), clients));
  const warmup = Number(a.warmup || 2);
  const duration = Number(a.duration || 8);
  const transport = a.transport || "websocket";
  const hardLimit = setTimeout(() => {
    console.error("pingpong: hard time limit reached");
    for (const w of workers) w.kill("SIGKILL");
    process.exit(2);
  }, (warmup + duration + 60) * 1000);
  const workers = [];
  const share = (i) => Math.floor(clients / procs) + (i < clients % procs ? 1 : 0);
  const wait = (w, key) =>
    new Promise((resolve, reject) => {
      const on = (m) => {
        if (m.fatal) reject(new Error(m.fatal));
        else if (m[key]) {
          w.off("message", on);
          resolve(m);
        }
      };
      w.on("message", on);
      w.once("exit", (code) => reject(new Error(`worker exited ${code}`)));
    });
  try {
    for (let i = 0; i < procs; i++) {
      const w = fork(__filename, ["--worker", JSON.stringify({ url: a.url, transport, clients: share(i), warmup, duration })]);
      workers.push(w);
    }
    await Promise.all(workers.map((w) => (w.send({ cmd: "connect" }), wait(w, "ready"))));
    const results = await Promise.all(workers.map((w) => (w.send({ cmd: "run" }), wait(w, "done"))));
    const count = results.reduce((s, r) => s + r.count, 0);
    const errors = results.reduce((s, r) => s + r.errors, 0);
    console.log(JSON.stringify({ transport, clients, procs, duration, roundTrips: count, perSec: count / duration, errors }));
  } finally {
    clearTimeout(hardLimit);
    for (const w of workers) if (w.exitCode === null) w.kill();
  }
}

if (process.argv[2] === "--worker") runWorker(JSON.parse(process.argv[3]));
else
  runMaster(_args(process.argv.slice(2))).catch((e) => {
    console.error(`pingpong: ${e.message}`);
    process.exit(1);
  });
