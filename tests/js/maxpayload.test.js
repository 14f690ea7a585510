"use strict";
// maxPayload is 1,000,000 bytes per polling body and per WebSocket message: exactly that is accepted,
// one byte more is refused.

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startTarget } = require("./lib/target");
const { connectedClient, pollGet, pollPost, pollSession, splitPayload, wsSession } = require("./lib/wire");

const MAX = 1000000;

// `42["ping","xxx…"]` of exactly `size` bytes, with a multi-byte character so bytes, not characters,
// are what counts.
function pingPacket(size) {
  const head = '42["ping","\u00e9';
  const tail = '"]';
  const fill = size - Buffer.byteLength(head) - Buffer.byteLength(tail);
  const packet = head + "x".repeat(fill) + tail;
  assert.equal(Buffer.byteLength(packet), size);
  return packet;
}

const pongFor = (ping) => `42["pong"${ping.slice('42["ping"'.length)}`;

let target;
before(async () => {
  target = await startTarget();
});
after(async () => {
  await target.cleanup();
});

describe("max payload", { concurrency: true }, () => {
  it("polling: a body of exactly maxPayload bytes is accepted and answered", async () => {
    const { sid, open } = await pollSession(target.base);
    assert.equal(open.maxPayload, MAX);
    const packet = pingPacket(MAX);
    const post = await pollPost(target.base, sid, packet, { timeout: 10000 });
    assert.equal(post.status, 200);
    assert.equal(post.text, "ok");
    const res = await pollGet(target.base, sid, { timeout: 10000 });
    const packets = splitPayload(res.text);
    assert.equal(packets.length, 1);
    assert.ok(packets[0] === pongFor(packet), "pong carries the whole payload");
  });

  it("polling: one byte more is refused with 413", async () => {
    const { sid } = await pollSession(target.base);
    const post = await pollPost(target.base, sid, pingPacket(MAX + 1), { timeout: 10000 });
    assert.equal(post.status, 413);
  });

  it("polling: several packets adding up to more than maxPayload are refused with 413", async () => {
    const { sid } = await pollSession(target.base);
    const half = pingPacket(MAX / 2);
    const post = await pollPost(target.base, sid, `${half}\x1e${half}`, { timeout: 10000 });
    assert.equal(post.status, 413);
  });

  it("WebSocket: a message of exactly maxPayload bytes is accepted and answered", async () => {
    const { ws } = await wsSession(target.base);
    try {
      const packet = pingPacket(MAX);
      ws.send(packet);
      const m = await ws.nextMatching((x) => x.startsWith("42"), 10000, "big pong");
      assert.ok(m === pongFor(packet), "pong carries the whole payload");
    } finally {
      ws.terminate();
    }
  });

  it("WebSocket: one byte more closes the socket with 1009", async () => {
    const { ws } = await wsSession(target.base);
    try {
      ws.send(pingPacket(MAX + 1));
      const info = await ws.waitClosed(10000, "close after an oversized message");
      assert.equal(info.code, 1009);
    } finally {
      ws.terminate();
    }
  });

  it("socket.io-client: server→client traffic beyond maxPayload (two 0.9 MB pongs back to back) arrives on both transports", async () => {
    // the cap binds what clients send, not what the server sends back: over polling both pongs may
    // share one GET body of 1.8 MB
    for (const transports of [["websocket"], ["polling"]]) {
      const c = await connectedClient(target.base, { transports });
      try {
        const big = "y".repeat(900000);
        const before = c.rec.events.length;
        c.socket.emit("ping", big);
        c.socket.emit("ping", big);
        await c.rec.until(() => c.rec.events.length - before >= 2, 15000, "two big pongs");
        for (const e of c.rec.events.slice(before)) assert.ok(e.name === "pong" && e.args.length === 1 && e.args[0] === big);
        assert.deepEqual(c.rec.disconnects, []);
      } finally {
        c.socket.close();
      }
    }
  });
});
