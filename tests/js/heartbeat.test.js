"use strict";
// Engine.IO heartbeat with short settings: the server pings, drops a peer that stops answering, and
// keeps a live one connected.

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startTarget } = require("./lib/target");
const { connectedClient, pingBarrier, pollGet, pollPost, pollSession, splitPayload, wsSession } = require("./lib/wire");

const PING_INTERVAL = 500;
const PING_TIMEOUT = 400;
// generous bounds: one interval (plus scheduling slack) until a ping, one time-out until the drop
const PING_WAIT = PING_INTERVAL + 2500;
const DROP_WAIT = PING_TIMEOUT + 2500;

let target;
before(async () => {
  target = await startTarget({
    env: { VELLORIN_SIO_PING_INTERVAL_MS: String(PING_INTERVAL), VELLORIN_SIO_PING_TIMEOUT_MS: String(PING_TIMEOUT) },
  });
});
after(async () => {
  await target.cleanup();
});

// Long-polls until the ping arrives; other packets are allowed before it.
async function awaitPollPing(sid) {
  const deadline = Date.now() + PING_WAIT;
  while (Date.now() < deadline) {
    const res = await pollGet(target.base, sid, { timeout: PING_WAIT });
    assert.equal(res.status, 200, res.text);
    const packets = splitPayload(res.text);
    if (packets.includes("2")) return packets;
    assert.ok(!packets.includes("1"), "session closed before any ping");
  }
  throw new Error("no ping on the held GET");
}

describe("heartbeat", { concurrency: true }, () => {
  describe("heartbeat over polling", { concurrency: true }, () => {
    it("the open packet carries the configured heartbeat", async () => {
      const { open } = await pollSession(target.base);
      assert.equal(open.pingInterval, PING_INTERVAL);
      assert.equal(open.pingTimeout, PING_TIMEOUT);
      assert.equal(open.maxPayload, 1000000);
    });

    it("a client that answers every ping keeps its session", async () => {
      const { sid } = await pollSession(target.base);
      for (let i = 0; i < 3; i++) {
        await awaitPollPing(sid);
        const post = await pollPost(target.base, sid, "3");
        assert.equal(post.status, 200);
      }
      const post = await pollPost(target.base, sid, '42["ping","still here"]');
      assert.equal(post.text, "ok");
      const res = await pollGet(target.base, sid, { timeout: PING_WAIT });
      assert.ok(splitPayload(res.text).includes('42["pong","still here"]'), res.text);
    });

    it("a silent client is closed after the ping time-out and its sid is gone", async () => {
      const { sid } = await pollSession(target.base);
      await awaitPollPing(sid);
      // no `3`: the next long-poll is answered with the close packet (or the session is already gone)
      const res = await pollGet(target.base, sid, { timeout: DROP_WAIT });
      if (res.status === 200) {
        assert.deepEqual(splitPayload(res.text).filter((p) => p !== "6"), ["1"]);
      } else {
        assert.equal(res.status, 400);
        assert.equal(res.json().code, 1);
      }
      const gone = await pollGet(target.base, sid);
      assert.equal(gone.status, 400);
      assert.deepEqual(gone.json(), { code: 1, message: "Session ID unknown" });
      const post = await pollPost(target.base, sid, "3");
      assert.equal(post.status, 400);
      assert.equal(post.json().code, 1);
    });
  });

  describe("heartbeat over WebSocket", { concurrency: true }, () => {
    it("a client that answers every ping stays open", async () => {
      const { ws } = await wsSession(target.base);
      try {
        for (let i = 0; i < 3; i++) {
          await ws.nextMatching((m) => m === "2", PING_WAIT, "server ping");
          ws.send("3");
        }
        ws.send('42["ping",1]');
        await ws.nextMatching((m) => m === '42["pong",1]', PING_WAIT, "pong");
      } finally {
        ws.terminate();
      }
    });

    it("a silent client is closed after the ping time-out", async () => {
      const { ws } = await wsSession(target.base);
      try {
        await ws.nextMatching((m) => m === "2", PING_WAIT, "server ping");
        const info = await ws.waitClosed(DROP_WAIT, "close after unanswered ping");
        assert.ok(info.code > 0);
      } finally {
        ws.terminate();
      }
    });
  });

  describe("heartbeat with socket.io-client", { concurrency: true }, () => {
    for (const transports of [["polling"], ["websocket"]]) {
      it(`an idle ${transports[0]} client stays connected over more than 3 ping intervals`, async () => {
        const c = await connectedClient(target.base, { transports });
        try {
          let pings = 0;
          c.socket.io.engine.on("ping", () => pings++);
          const id = c.socket.id;
          await c.rec.until(() => pings >= 4, PING_INTERVAL * 4 + PING_WAIT, "four server pings");
          assert.deepEqual(c.rec.disconnects, []);
          assert.ok(c.socket.connected);
          assert.equal(c.socket.id, id);
          await pingBarrier(c);
        } finally {
          c.socket.close();
        }
      });
    }
  });
});
