"use strict";
// socket.io-client on each transport: the first event is `connected`, the upgrade completes, and the
// application-level ping is echoed as pong to its sender only.

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startTarget } = require("./lib/target");
const { client, connectedClient, pingBarrier, withTimeout } = require("./lib/wire");

let target;
before(async () => {
  target = await startTarget();
});
after(async () => {
  await target.cleanup();
});

describe("transports", () => {
  const cases = [
    { name: "polling only", opts: { transports: ["polling"] }, final: "polling" },
    { name: "WebSocket only", opts: { transports: ["websocket"] }, final: "websocket" },
    { name: "default upgrade", opts: {}, final: "websocket", upgrades: true },
  ];
  for (const tc of cases) {
    it(`${tc.name}: connected first, ping answered, final transport ${tc.final}`, async () => {
      const { socket, rec } = client(target.base, tc.opts);
      try {
        let upgraded = null;
        socket.io.on("open", () => {
          socket.io.engine.on("upgrade", (t) => {
            upgraded = t.name;
          });
        });
        socket.connect();
        await rec.until(() => rec.events.length > 0, 5000, "first event");
        assert.equal(rec.events[0].name, "connected");
        assert.deepEqual(rec.events[0].args, [{ status: "connected" }]);
        if (tc.upgrades) {
          await rec.until(() => upgraded !== null, 5000, "engine upgrade event");
          assert.equal(upgraded, "websocket");
        }
        await pingBarrier({ socket, rec });
        assert.equal(socket.io.engine.transport.name, tc.final);
        assert.deepEqual(rec.disconnects, []);
        assert.ok(socket.connected);
      } finally {
        socket.close();
      }
    });
  }
});

describe("application ping", () => {
  const payloads = [
    ["object", { a: 1, nested: { list: [1, "two", null], flag: true } }],
    ["string", "hello \u00fc \u4f60\u597d \u{1f600}"],
    ["empty string", ""],
    ["number", 42.5],
    ["negative integer", -7],
    ["array", [1, "x", { y: [] }, null]],
    ["empty object", {}],
    ["null", null],
    ["boolean", false],
  ];

  for (const transports of [["websocket"], ["polling"]]) {
    it(`pong echoes each payload to the sender only (${transports[0]})`, async () => {
      const a = await connectedClient(target.base, { transports });
      const b = await connectedClient(target.base, { transports });
      try {
        for (const [label, payload] of payloads) {
          const before = a.rec.events.length;
          a.socket.emit("ping", payload);
          await a.rec.until(() => a.rec.events.length > before, 5000, `pong for ${label}`);
          const got = a.rec.events[before];
          assert.equal(got.name, "pong", label);
          assert.deepEqual(got.args, [payload], label);
        }
        await pingBarrier(b);
        // b saw its own `connected` and its barrier pong, nothing of a's
        const bNames = b.rec.events.map((e) => e.name);
        assert.deepEqual(bNames, ["connected", "pong"]);
      } finally {
        a.socket.close();
        b.socket.close();
      }
    });
  }

  it("ping with an acknowledgement callback still answers with pong", async () => {
    const a = await connectedClient(target.base, { transports: ["websocket"] });
    try {
      const before = a.rec.events.length;
      // the server has no ack for ping; a ping carrying an ack id must still produce the pong event
      a.socket.emit("ping", { withAck: true }, () => {});
      await withTimeout(
        a.rec.until(() => a.rec.events.length > before, 5000, "pong"),
        6000,
        "pong with ack",
      );
      assert.deepEqual(a.rec.events[before], { name: "pong", args: [{ withAck: true }] });
    } finally {
      a.socket.close();
    }
  });
});
