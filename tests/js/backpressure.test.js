"use strict";
// A client that sends but never reads must not make the server buffer without bound: each session's
// send queue has a byte cap, the session is closed when it is exceeded, and everyone else is still
// served. The server's resident memory is read from /proc while the client floods it with 1 MB pings,
// each of which the server answers with a 1 MB pong nobody collects.

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const net = require("node:net");
const { startTarget, targetKind } = require("./lib/target");
const { RawWs, connectedClient, pingBarrier, pollHandshake, pollPost, request, withTimeout, wsUrl } = require("./lib/wire");

const CEILING_BYTES = 64 * 1024 * 1024;  // growth allowed over the RSS before the flood
const FLOOD_MS = 20000;  // how long a flood may run before the server must have closed the session
const PING = `42["ping","${"x".repeat(999000)}"]`;

let target;
let observer;
before(async () => {
  // The sanitizer keeps freed blocks in a quarantine of 256 MB by default, which would read as growth.
  const asan = [process.env.ASAN_OPTIONS, "quarantine_size_mb=8"].filter(Boolean).join(":");
  target = await startTarget({ env: { ASAN_OPTIONS: asan } });
  observer = await connectedClient(target.base, { transports: ["websocket"] });
});
after(async () => {
  observer.socket.close();
  await target.cleanup();
});

// The reference peer queues without a bound, so there is nothing to compare it with here.
const SKIP_PEER = targetKind() === "peer" ? "the reference peer has no send-queue cap" : false;

function rssBytes() {
  const status = fs.readFileSync(`/proc/${target.proc.pid}/status`, "utf8");
  return Number(/^VmRSS:\s+(\d+) kB/m.exec(status)[1]) * 1024;
}

// One masked client text frame; the all-zero mask leaves the payload as it is.
function wsFrame(text) {
  const payload = Buffer.from(text);
  const n = payload.length;
  let head;
  if (n < 126) {
    head = Buffer.from([0x81, 0x80 | n]);
  } else if (n < 65536) {
    head = Buffer.alloc(4);
    head[1] = 0x80 | 126;
    head.writeUInt16BE(n, 2);
  } else {
    head = Buffer.alloc(10);
    head[1] = 0x80 | 127;
    head.writeBigUInt64BE(BigInt(n), 2);
  }
  head[0] = 0x81;
  return Buffer.concat([head, Buffer.alloc(4), payload]);
}

function writeAll(socket, data) {
  return new Promise((resolve, reject) => {
    socket.write(data, (err) => (err ? reject(err) : resolve()));
  });
}

// A WebSocket spoken over a bare TCP socket that reads the 101 and then never reads again.
async function rawSocketFlood(shouldStop) {
  const url = new URL(target.base);
  const socket = net.connect({ host: url.hostname, port: Number(url.port) });
  // A paused socket learns of the server's close from a failing write, not from a read.
  let gone = false;
  const closed = new Promise((resolve) => {
    socket.once("close", resolve);
    socket.on("error", resolve);
  }).then(() => (gone = true));
  await new Promise((resolve, reject) => {
    let head = "";
    socket.once("connect", () => {
      socket.write(
        `GET /socket.io/?EIO=4&transport=websocket HTTP/1.1\r\nHost: ${url.host}\r\nUpgrade: websocket\r\n` +
          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      );
    });
    const onData = (d) => {
      head += d.toString("latin1");
      if (head.includes("\r\n\r\n")) {
        socket.off("data", onData);
        socket.pause();
        if (!head.startsWith("HTTP/1.1 101")) reject(new Error(`upgrade refused: ${head.split("\r\n")[0]}`));
        else resolve();
      }
    };
    socket.on("data", onData);
    socket.once("error", reject);
  });
  const frame = wsFrame(PING);
  let writing = writeAll(socket, wsFrame("40"));
  while (!gone && !shouldStop()) {
    await Promise.race([writing.catch(() => {}), closed]);
    if (gone) break;
    writing = writeAll(socket, frame);
  }
  socket.destroy();
  return gone;
}

// The `ws` client with its socket paused after the handshake: it still writes, it no longer reads.
async function webSocketFlood(shouldStop) {
  const ws = new RawWs(wsUrl(target.base));
  await withTimeout(ws.opened, 5000, "WebSocket open");
  ws.ws._socket.pause();
  ws.send("40");
  let failed = false;
  while (!ws.closeInfo && !failed && !shouldStop()) {
    await Promise.race([new Promise((resolve) => ws.ws.send(PING, (err) => resolve((failed ||= !!err)))), ws.closed]);
  }
  const gone = failed || ws.closeInfo !== null;
  ws.terminate();
  return gone;
}

// Long-polling: one GET on a socket that is never read holds the first answer, and POSTs keep adding
// pongs behind it. The session is gone once a POST is refused.
async function pollingFlood(shouldStop) {
  const { open } = await pollHandshake(target.base);
  const sid = open.sid;
  assert.equal((await pollPost(target.base, sid, "40")).text, "ok");
  const url = new URL(target.base);
  const getter = net.connect({ host: url.hostname, port: Number(url.port) });
  getter.on("error", () => {});
  getter.pause();
  getter.write(`GET /socket.io/?EIO=4&transport=polling&sid=${sid} HTTP/1.1\r\nHost: ${url.host}\r\n\r\n`);
  let gone = false;
  try {
    while (!shouldStop()) {
      let res;
      try {
        res = await pollPost(target.base, sid, PING, { timeout: 10000 });
      } catch {
        gone = true;  // the server dropped the connection of a POST to a closed session
        break;
      }
      if (res.status !== 200) {
        gone = true;
        break;
      }
    }
  } finally {
    getter.destroy();
  }
  return gone;
}

describe("a client that never reads", () => {
  const cases = [
    ["raw socket", rawSocketFlood],
    ["WebSocket", webSocketFlood],
    ["polling", pollingFlood],
  ];
  for (const [label, flood] of cases) {
    it(`${label}: stays under the memory ceiling and is closed`, { skip: SKIP_PEER }, async (t) => {
      const base = rssBytes();
      let peak = base;
      const started = Date.now();
      const sampler = setInterval(() => (peak = Math.max(peak, rssBytes())), 20);
      let gone;
      try {
        gone = await flood(() => peak - base > CEILING_BYTES || Date.now() - started > FLOOD_MS);
      } finally {
        clearInterval(sampler);
      }
      peak = Math.max(peak, rssBytes());
      t.diagnostic(`RSS grew by ${((peak - base) / 1048576).toFixed(1)} MiB in ${Date.now() - started} ms`);
      assert.ok(peak - base <= CEILING_BYTES, `${label}: RSS grew by ${((peak - base) / 1048576).toFixed(1)} MiB`);
      assert.ok(gone, `${label}: the session was still open after ${FLOOD_MS} ms`);
      target.assertAlive();
      assert.equal((await request(target.base, { path: "/api/health" })).status, 200);
      await pingBarrier(observer);
      assert.deepEqual(observer.rec.disconnects, []);
    });
  }
});
