"use strict";
// The server ending sessions: clients see `transport close` and come back through a fresh handshake,
// both when the server closes them and when the server process is restarted on the same port.

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startTarget } = require("./lib/target");
const { client, closeAll, pingBarrier, pollSession, pollGet, reachedServer, splitPayload, wsSession } = require("./lib/wire");

const TRANSPORTS = [
  ["polling only", { transports: ["polling"] }],
  ["WebSocket only", { transports: ["websocket"] }],
  ["default upgrade", {}],
];

let target;
before(async () => {
  target = await startTarget();
});
after(async () => {
  await target.cleanup();
});

describe("server-side close", () => {
  for (const [name, opts] of TRANSPORTS) {
    it(`${name}: close_all gives transport close, then a new connection and \`connected\` again`, async () => {
      const c = client(target.base, opts);
      try {
        c.socket.connect();
        await c.rec.until(() => c.rec.named("connected").length === 1, 5000, "first connected");
        if (!opts.transports) {
          await c.rec.until(() => c.socket.io.engine.transport.name === "websocket", 5000, "upgrade");
        }
        const firstEngineId = c.socket.io.engine.id;
        await closeAll(target.base);
        await c.rec.until(() => c.rec.disconnects.length === 1, 5000, "disconnect");
        assert.equal(c.rec.disconnects[0], "transport close");
        await c.rec.until(() => c.rec.named("connected").length === 2, 8000, "connected after reconnect");
        assert.ok(c.socket.connected);
        assert.notEqual(c.socket.io.engine.id, firstEngineId, "a reconnect is a fresh Engine.IO session");
        await pingBarrier(c);
      } finally {
        c.socket.close();
      }
    });
  }

  it("a WebSocket session is ended by closing the socket itself", async () => {
    const { ws } = await wsSession(target.base);
    try {
      await closeAll(target.base);
      // a `1` text frame alone would leave a real client connected; the socket has to go
      const info = await ws.waitClosed(5000, "server closes the WebSocket");
      assert.ok(info.code !== 1006, `expected a close frame, got abnormal closure ${info.code}`);
    } finally {
      ws.terminate();
    }
  });

  it("a polling session is ended with a close packet on the held GET, then the sid is unknown", async () => {
    const { sid } = await pollSession(target.base);
    const held = pollGet(target.base, sid);
    // the GET has to be parked on the server before the close, or it would find the sid gone
    await reachedServer(target.base, held);
    await closeAll(target.base);
    const res = await held;
    assert.equal(res.status, 200);
    assert.ok(splitPayload(res.text).includes("1"), `held GET should carry the close packet, got ${JSON.stringify(res.text)}`);
    const after = await pollGet(target.base, sid);
    assert.equal(after.status, 400);
    assert.equal(after.json().code, 1);
  });
});

// runs after the cases above: it restarts the shared server
describe("server restart", () => {
  for (const [name, opts] of [TRANSPORTS[0], TRANSPORTS[2]]) {
    it(`${name}: the client comes back after the process restarts on the same port`, async () => {
      const c = client(target.base, opts);
      try {
        c.socket.connect();
        await c.rec.until(() => c.rec.named("connected").length === 1, 5000, "first connected");
        await target.restart();
        await c.rec.until(() => c.rec.disconnects.length >= 1, 5000, "disconnect on restart");
        assert.ok(
          ["transport close", "transport error", "ping timeout"].includes(c.rec.disconnects[0]),
          `unexpected reason ${c.rec.disconnects[0]}`,
        );
        await c.rec.until(() => c.rec.named("connected").length === 2, 10000, "connected after restart");
        assert.deepEqual(c.rec.named("connected")[1].args, [{ status: "connected" }]);
        await pingBarrier(c);
      } finally {
        c.socket.close();
      }
    });
  }
});
