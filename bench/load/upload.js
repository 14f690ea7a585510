#!/usr/bin/env node
// A large multipart upload against a running server: its resident memory while the upload
// streams, and the Socket.IO ping latency of N WebSocket clients first without the upload, then
// during it. Needs the upload route of the test hooks (VELLORIN_TEST_HOOKS=1). Prints one JSON line.
//
//   node upload.js --url http://127.0.0.1:PORT --pid PID [--clients 20] [--mib 200] [--quiet 5]
"use strict";

const fs = require("node:fs");
const http = require("node:http");
const { parseArgs } = require("node:util");
const WebSocket = require("ws");

const { values: args } = parseArgs({
  options: { url: { type: "string" }, pid: { type: "string" }, clients: { type: "string" }, mib: { type: "string" }, quiet: { type: "string" } },
});
const url = args.url;
const pid = Number(args.pid);
const clients = Number(args.clients ?? 20);
const mib = Number(args.mib ?? 200);
const quietSeconds = Number(args.quiet ?? 5);
const PING_GAP_MS = 10; // each client keeps one ping in flight, this long apart

function rssKiB() {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
  return m ? Number(m[1]) : 0;
}

function percentile(sorted, p) {
  if (sorted.length === 0) return null;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// One Engine.IO/Socket.IO client over WebSocket that pings, records each round trip into the
// current sample, and pings again after a short gap.
function pinger(state) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`${url.replace(/^http/, "ws")}/socket.io/?EIO=4&transport=websocket`, { perMessageDeflate: false });
    let ready = false;
    let sentAt = 0;
    let n = 0;
    const ping = () => {
      if (state.stopped || ws.readyState !== 1) return;
      sentAt = performance.now();
      ws.send(`42["ping",{"i":${++n}}]`);
    };
    ws.on("message", (data) => {
      const m = data.toString();
      if (m === "2") return ws.send("3");
      if (m[0] === "0") return ws.send("40");
      if (!ready && m.startsWith('42["connected"')) {
        ready = true;
        resolve(ws);
        return ping();
      }
      if (m.startsWith('42["pong"')) {
        state.sample.push(performance.now() - sentAt);
        setTimeout(ping, PING_GAP_MS);
      }
    });
    ws.on("error", (e) => (ready ? state.errors++ : reject(e)));
  });
}

function upload(bytes) {
  const boundary = "----vellorinBench7MA4YWxkTrZu0gW";
  const head = Buffer.from(
    `--${boundary}\r\nContent-Disposition: form-data; name="note"\r\n\r\nbench\r\n` +
      `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="big.bin"\r\nContent-Type: application/octet-stream\r\n\r\n`,
  );
  const tail = Buffer.from(`\r\n--${boundary}--\r\n`);
  const chunk = Buffer.alloc(1024 * 1024);
  for (let i = 0; i < chunk.length; i++) chunk[i] = (i * 2654435761) >>> 24;
  return new Promise((resolve, reject) => {
    const req = http.request(
      `${url}/api/__test/upload`,
      {
        method: "POST",
        agent: false,
        headers: { "Content-Type": `multipart/form-data; boundary=${boundary}`, "Content-Length": head.length + bytes + tail.length },
      },
      (res) => {
        let body = "";
        res.on("data", (d) => (body += d));
        res.on("end", () => resolve({ status: res.statusCode, body }));
      },
    );
    req.on("error", reject);
    req.write(head);
    let left = bytes;
    const pump = () => {
      while (left > 0) {
        const piece = left >= chunk.length ? chunk : chunk.subarray(0, left);
        left -= piece.length;
        if (!req.write(piece)) return req.once("drain", pump);
      }
      req.end(tail);
    };
    pump();
  });
}

async function main() {
  const state = { sample: [], errors: 0, stopped: false };
  const sockets = await Promise.all(Array.from({ length: clients }, () => pinger(state)));
  await new Promise((r) => setTimeout(r, 1000)); // warm-up
  state.sample = [];
  await new Promise((r) => setTimeout(r, quietSeconds * 1000));
  const quiet = state.sample.sort((a, b) => a - b);

  const rssBefore = rssKiB();
  let rssPeak = rssBefore;
  const sampler = setInterval(() => (rssPeak = Math.max(rssPeak, rssKiB())), 20);
  state.sample = [];
  const started = performance.now();
  const result = await upload(mib * 1024 * 1024);
  const uploadMs = performance.now() - started;
  clearInterval(sampler);
  const during = state.sample.sort((a, b) => a - b);
  state.stopped = true;
  for (const ws of sockets) ws.terminate();

  const round = (v) => (v === null ? null : Number(v.toFixed(2)));
  console.log(
    JSON.stringify({
      status: result.status,
      clients,
      upload_mib: mib,
      upload_ms: Math.round(uploadMs),
      rss_before_mib: round(rssBefore / 1024),
      rss_peak_mib: round(rssPeak / 1024),
      ping_p50_quiet_ms: round(percentile(quiet, 50)),
      ping_p99_quiet_ms: round(percentile(quiet, 99)),
      ping_p50_upload_ms: round(percentile(during, 50)),
      ping_p99_upload_ms: round(percentile(during, 99)),
      pings_quiet: quiet.length,
      pings_upload: during.length,
      errors: state.errors,
    }),
  );
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
